// The connection's two-step read over a socket pair: the head comes in without
// waiting for the body (so a request can be refused before its body is read),
// the body follows on demand, and bad or missing input ends as the server
// answers it.
#include "sim/apiserver/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace sim::api {
namespace {

TEST(Connection, ReadsTheHeadAloneAndTheBodyOnDemand) {
  using R = Connection::Read;
  struct Case {
    const char* name;
    std::string sent;  // then the client stops writing
    int headStatus;    // 0: the head is in
    R head;
    bool bodyPending;  // a body announced and not yet read
    std::string body;  // what ReadBody yields
  };
  const std::string big(kHeaderLimit + 10, 'a');
  const std::vector<Case> cases = {
      {"get without a body", "GET /api HTTP/1.1\r\n\r\n", 0, R::kComplete, false, ""},
      {"post with its body", "POST /api HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 0, R::kComplete,
       true, "{}"},
      {"nothing at all", "", 0, R::kPeerGone, false, ""},
      {"headers past the limit", "GET /api HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431,
       R::kComplete, false, ""},
      {"not http", "HELLO\r\n\r\n", 400, R::kComplete, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Sent from a thread: a head past the limit is more than the socket holds.
    // The body's bytes are all sent, yet ReadHead must stop at the head.
    std::thread client([&] {
      for (size_t at = 0; at < c.sent.size();) {
        ssize_t n = ::send(pair[1], c.sent.data() + at, c.sent.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server stopped reading and closed
        at += static_cast<size_t>(n);
      }
      ::shutdown(pair[1], SHUT_WR);
    });
    // The server's side, in a function of its own so the client is joined however it ends.
    auto serve = [&] {
      Connection conn(pair[0]);
      ASSERT_TRUE(conn.Open());
      HttpParser parser;
      Bound(parser);
      Result<R> head = conn.ReadHead(parser);
      if (c.headStatus != 0) {
        ASSERT_FALSE(head);
        EXPECT_EQ(head.Error().code, c.headStatus);
      } else {
        ASSERT_TRUE(head) << head.Error().message;
        EXPECT_EQ(*head, c.head);
        if (*head == R::kComplete) {
          EXPECT_EQ(!parser.is_done(), c.bodyPending);
          EXPECT_TRUE(parser.get().body().empty()) << "no body read with the head";
          Result<R> body = conn.ReadBody(parser);
          ASSERT_TRUE(body) << body.Error().message;
          EXPECT_EQ(*body, R::kComplete);
          EXPECT_EQ(parser.get().body(), c.body);
        }
      }
    };
    serve();
    client.join();
    ::close(pair[1]);
  }
}

// A response's warnings go out as the Warning headers kubectl prints.
TEST(Connection, WritesEachWarningAsAHeader) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    Connection conn(pair[0]);
    Response r;
    r.body = "{}";
    r.warnings = {"first thing", "second thing"};
    ASSERT_TRUE(conn.Write(r, false));
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(pair[1]);
  EXPECT_NE(got.find("\r\nWarning: 299 - \"first thing\"\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nWarning: 299 - \"second thing\"\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace sim::api
