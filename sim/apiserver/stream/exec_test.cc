/*
 * Tests exec serving at three levels: negotiation and status JSON as plain function calls,
 * ServeExec over a loopback connection with a hand-driven client, and ServeExec behind a small API
 * server that real kubectl binaries talk to. In both network setups the server side blocks on its
 * own thread with its own io_context, since ServeExec runs that context itself. Results cross back
 * to the test thread by joining: Finish for Loopback, Stop before Served for KubectlFacingServer.
 * The kubectl cases depend on ResultFor, which supplies both what is served and the stdout
 * expected.
 */
#include "sim/apiserver/stream/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/proc/proc.h"
#include "test/support/kubectl_releases.h"

namespace sim::stream {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Gives failures readable text and forms the first word of the entries that KubectlFacingServer
// records.
const char* ProtocolName(ExecProtocol p) {
  switch (p) {
    case ExecProtocol::kWebSocket:
      return "WebSocket";
    case ExecProtocol::kSpdy:
      return "SPDY";
    default:
      return "none";
  }
}

http::request_header<> Header(http::verb method,
                              std::vector<std::pair<std::string, std::string>> fields) {
  http::request_header<> h;
  h.method(method);
  h.target("/api/v1/namespaces/ns/pods/p/exec?command=x&stdout=true&stderr=true");
  // insert adds a field even when the name is already there, where set would replace it; the cases
  // with a repeated header depend on that.
  for (auto& [k, v] : fields) h.insert(k, v);
  return h;
}

TEST(NegotiateExec, PicksTheProtocolAndSubprotocolOrRefuses) {
  using V = http::verb;
  // status 0 marks a request that is accepted. The POST case offers no subprotocol yet expects 400
  // rather than 403, which pins that the method is checked before the subprotocols.
  struct Case {
    const char* name;
    http::request_header<> req;
    ExecProtocol protocol;
    std::string subprotocol;
    int status;
  } cases[] = {
      {"kubectl 1.30 websocket",
       Header(V::get, {{"Upgrade", "websocket"}, {"Sec-WebSocket-Protocol", "v5.channel.k8s.io"}}),
       ExecProtocol::kWebSocket, "v5.channel.k8s.io", 0},
      {"v5 preferred whatever the order",
       Header(V::get, {{"Upgrade", "WebSocket"},
                       {"Sec-WebSocket-Protocol", "v4.channel.k8s.io, v5.channel.k8s.io"}}),
       ExecProtocol::kWebSocket, "v5.channel.k8s.io", 0},
      {"v4 only, header repeated",
       Header(V::get, {{"Upgrade", "websocket"},
                       {"Sec-WebSocket-Protocol", "base64.channel.k8s.io"},
                       {"Sec-WebSocket-Protocol", "v4.channel.k8s.io"}}),
       ExecProtocol::kWebSocket, "v4.channel.k8s.io", 0},
      {"websocket without a shared subprotocol",
       Header(V::get, {{"Upgrade", "websocket"}, {"Sec-WebSocket-Protocol", "channel.k8s.io"}}),
       ExecProtocol::kNone, "", 403},
      {"websocket by POST", Header(V::post, {{"Upgrade", "websocket"}}), ExecProtocol::kNone, "",
       400},
      {"kubectl 1.27 spdy",
       Header(V::post, {{"Upgrade", "SPDY/3.1"},
                        {"X-Stream-Protocol-Version", "v4.channel.k8s.io"},
                        {"X-Stream-Protocol-Version", "v3.channel.k8s.io"}}),
       ExecProtocol::kSpdy, "v4.channel.k8s.io", 0},
      {"kubectl 1.29 spdy offering v5 first",
       Header(V::post, {{"Upgrade", "spdy/3.1"},
                        {"X-Stream-Protocol-Version", "v5.channel.k8s.io"},
                        {"X-Stream-Protocol-Version", "v4.channel.k8s.io"}}),
       ExecProtocol::kSpdy, "v4.channel.k8s.io", 0},
      {"spdy with old versions only",
       Header(V::post,
              {{"Upgrade", "SPDY/3.1"}, {"X-Stream-Protocol-Version", "v2.channel.k8s.io"}}),
       ExecProtocol::kNone, "", 403},
      {"no upgrade", Header(V::post, {}), ExecProtocol::kNone, "", 400},
      {"another upgrade", Header(V::get, {{"Upgrade", "h2c"}}), ExecProtocol::kNone, "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n = NegotiateExec(c.req);
    // Wrapping one side in std::string compares the text; two const char* would be compared as
    // pointers.
    EXPECT_EQ(ProtocolName(n.protocol), std::string(ProtocolName(c.protocol)));
    EXPECT_EQ(n.subprotocol, c.subprotocol);
    EXPECT_EQ(n.status, c.status);
    // A message has to be present exactly when the request is refused.
    EXPECT_EQ(n.message.empty(), c.status == 0) << n.message;
  }
}

TEST(ErrorChannelJson, SuccessNonZeroExitCodeWithItsCauseOrAStartError) {
  // Both sides are parsed, so key order and spacing in the dump don't matter.
  EXPECT_EQ(json::parse(ErrorChannelJson({})),
            json::parse(R"({"metadata":{},"status":"Success"})"));
  json failure = json::parse(ErrorChannelJson({.exitCode = 3}));
  EXPECT_EQ(failure["status"], "Failure");
  EXPECT_EQ(failure["reason"], "NonZeroExitCode");
  EXPECT_EQ(failure["details"]["causes"], json::parse(R"([{"reason":"ExitCode","message":"3"}])"));
  // Both fields are set on purpose: the start error has to win over exit code 3.
  json start = json::parse(ErrorChannelJson({.exitCode = 3, .startError = "no such file"}));
  EXPECT_EQ(start["reason"], "InternalError");
  EXPECT_EQ(start["message"], "Internal error occurred: no such file");
}

// A loopback connection whose server end is handed to ServeExec on a thread
// of its own, as the API server does; the test drives the client end.
class Loopback {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, so connect
  // completes through its backlog before accept is called, and one thread can do both. The
  // accepted socket belongs to clientIoc_, but ServeExec needs a stream bound to the context it
  // runs, so the descriptor is released and assigned to the stream on serverIoc_.
  Loopback() : acceptor_(clientIoc_, {net::ip::address_v4::loopback(), 0}), client_(clientIoc_) {
    client_.connect(acceptor_.local_endpoint());
    tcp::socket s = acceptor_.accept();
    server_.socket().assign(tcp::v4(), s.release());
  }
  // Covers a test that returns before Finish; destroying a thread that is still joinable would
  // terminate the program.
  ~Loopback() {
    if (thread_.joinable()) thread_.join();
  }
  // Call once per Loopback. The request is moved into the thread, so it outlives the caller's
  // temporary.
  void Serve(http::request_header<> req, std::chrono::steady_clock::time_point deadline) {
    thread_ = std::thread([this, req = std::move(req), deadline] {
      error_ = ServeExec(serverIoc_, server_, req, {"out", "err", 1}, deadline);
      // ServeExec leaves closing to its caller; without this, ReadAll would wait for an end of
      // file that doesn't come.
      server_.socket().close();
    });
  }
  // The join is what makes reading error_ sound, as the server thread writes it without a lock. A
  // second call would throw, because the thread is no longer joinable.
  text::Error Finish() {
    thread_.join();
    return error_;
  }
  tcp::socket& Client() { return client_; }
  // Reads until the server closes. The final read reports the end through ec and returns 0 bytes,
  // so the append that goes with it adds nothing.
  std::string ReadAll() {
    std::string all;
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) all.append(buf, client_.read_some(net::buffer(buf), ec));
    return all;
  }

 private:
  net::io_context clientIoc_;
  net::io_context serverIoc_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  beast::tcp_stream server_{serverIoc_};
  std::thread thread_;
  text::Error error_;
};

TEST(ServeExec, AnswersARequestItCannotServeWithAStatus) {
  Loopback l;
  l.Serve(Header(http::verb::post, {}), std::chrono::steady_clock::now() + 10s);
  std::string answer = l.ReadAll();
  EXPECT_EQ(l.Finish().Message(), "exec: Upgrade request required");
  // rfind with position 0 only tries a match at the start, so this is a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  // The body begins after the blank line that ends the headers; 4 is the length of that separator.
  json status = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(status["reason"], "BadRequest");
  EXPECT_EQ(status["code"], 400);
}

TEST(ServeExec, EndsWithAnErrorWhenTheClientLeavesOrTheDeadlinePasses) {
  {
    SCOPED_TRACE("client closes before opening any stream");
    Loopback l;
    l.Serve(Header(http::verb::post,
                   {{"Upgrade", "SPDY/3.1"}, {"X-Stream-Protocol-Version", "v4.channel.k8s.io"}}),
            std::chrono::steady_clock::now() + 10s);
    char buf[256];
    // Waiting for the answer puts the close after the upgrade, so the error names the wait for
    // streams and not an earlier step.
    l.Client().read_some(net::buffer(buf));  // the 101
    l.Client().close();
    EXPECT_EQ(l.Finish().Message(),
              "exec over SPDY: waiting for the streams (open: []): End of file");
  }
  {
    SCOPED_TRACE("client silent past the deadline");
    Loopback l;
    l.Serve(Header(http::verb::post,
                   {{"Upgrade", "SPDY/3.1"}, {"X-Stream-Protocol-Version", "v4.channel.k8s.io"}}),
            std::chrono::steady_clock::now() + 200ms);
    // The client end stays open inside l until the block ends, so only the 200 ms deadline can
    // finish the call.
    EXPECT_EQ(l.Finish().Message(),
              "exec over SPDY: waiting for the streams (open: []): The socket was closed due to "
              "a timeout");
  }
  {
    SCOPED_TRACE("deadline already past");
    Loopback l;
    // The handshake fields are all present, so the request is accepted and the failure comes from
    // the first wait after it, not from a 400.
    l.Serve(Header(http::verb::get, {{"Host", "127.0.0.1"},
                                     {"Connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Key", "izYucAGXzMVcbmBATv2iaw=="},
                                     {"Sec-WebSocket-Version", "13"},
                                     {"Sec-WebSocket-Protocol", "v5.channel.k8s.io"}}),
            std::chrono::steady_clock::now() - 1s);
    // Writes that need no wait still go out; the first wait on the client fails.
    EXPECT_EQ(l.Finish().Message(),
              "exec over WebSocket: waiting for the pong: The socket was closed due to a timeout");
  }
}

// A minimal API server for the real kubectl: discovery, one Pod, and exec
// through ServeExec. The command's first word picks the result.
class KubectlFacingServer {
 public:
  // The thread starts in the constructor's body, when all members, including those declared after
  // thread_, are already initialized.
  KubectlFacingServer() : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~KubectlFacingServer() { Stop(); }
  // Ends the accept loop and waits for every session to end (its client left).
  void Stop() {
    // exchange makes a second call return at once; the destructor calls Stop again after the test
    // has done so.
    if (stopping_.exchange(true)) return;
    net::io_context ioc;
    tcp::socket wake(ioc);
    boost::system::error_code ec;
    // accept blocks and doesn't look at stopping_ by itself. This throwaway connection wakes it,
    // and since the flag is already set, the loop returns instead of starting a session.
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // sessions_ has no lock: only the accept thread adds to it, and that thread has been joined by
    // now.
    for (std::thread& t : sessions_) t.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // "<protocol> <subprotocol>" of each exec served, and its error if any;
  // complete once Stop returned.
  std::vector<std::string> Served() {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }

  // Matches on the query text of the exec request. A command not listed, such as "ok", gets the
  // last result: output on both channels and exit code 0.
  static ExecResult ResultFor(std::string_view target) {
    if (target.find("command=fail") != std::string_view::npos) {
      return {"hello from stdout\n", "oops on stderr\n", 3};
    }
    if (target.find("command=big") != std::string_view::npos) {
      std::string big;
      // At least 307200 bytes, so with kChunk at 32768 the output needs ten pieces. The counting
      // lines make a lost, repeated or swapped piece show up in the comparison.
      for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + "\n";
      return {big, "", 0};
    }
    if (target.find("command=nosuch") != std::string_view::npos) {
      return {"", "", 0, "exec: \"nosuch\": executable file not found in $PATH"};
    }
    return {"all fine\n", "a warning\n", 0};
  }

 private:
  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (stopping_ || ec) return;
      // release hands the descriptor to the session before s goes out of scope, which would
      // otherwise close it.
      sessions_.emplace_back([this, fd = s.release()] { Session(fd); });
    }
  }

  void Session(int fd) {
    // One context per session, because ServeExec runs it and allows no other thread to do so.
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.socket().assign(tcp::v4(), fd);
    // Lives outside the loop: a read may take in bytes of the next request on the same connection,
    // and these have to be kept for it.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buf, req, ec);
      // Also the normal end, when the client closes a kept-alive connection; Stop relies on it to
      // join the session.
      if (ec) return;
      std::string_view target(req.target().data(), req.target().size());
      if (target.find("/exec?") != std::string_view::npos) {
        // Negotiated here only to record the choice; ServeExec works it out again from the same
        // request.
        Negotiation n = NegotiateExec(req);
        text::Error err =
            ServeExec(ioc, stream, req, ResultFor(target), std::chrono::steady_clock::now() + 20s);
        std::lock_guard<std::mutex> lock(mu_);
        served_.push_back(fmt::format("{} {}{}{}", ProtocolName(n.protocol), n.subprotocol,
                                      err ? ": " : "", err ? err.Message() : ""));
        // ServeExec finishes the connection, so no further request is read; the stream closes the
        // socket as it goes out of scope.
        return;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = Answer(target.substr(0, target.find('?'))).dump();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec) return;
    }
  }

  static json Answer(std::string_view path) {
    if (path == "/api") return {{"kind", "APIVersions"}, {"versions", {"v1"}}};
    if (path == "/apis")
      return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", json::array()}};
    if (path == "/api/v1") {
      return {{"kind", "APIResourceList"},
              {"groupVersion", "v1"},
              {"resources",
               {{{"name", "pods"},
                 {"singularName", "pod"},
                 {"namespaced", true},
                 {"kind", "Pod"},
                 {"verbs", {"get", "list"}}}}}};
    }
    // Any path not matched above gets the Pod, including the lookup kubectl makes before exec.
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", "p"}, {"namespace", "ns"}}},
            {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}},
            {"status", {{"phase", "Running"}}}};
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::mutex mu_;
  std::vector<std::string> served_;
};

// Each release the machine offers; without any, one case that skips and says why.
std::vector<test_support::KubectlRelease> ReleasesOrNone() {
  std::vector<test_support::KubectlRelease> releases = test_support::FindKubectlReleases();
  // The added entry has an empty path, which the test body takes as the sign to skip and the name
  // generator turns into "none".
  if (releases.empty()) releases.push_back({});
  return releases;
}

class RealKubectl : public testing::TestWithParam<test_support::KubectlRelease> {};

// The real client of each release against ServeExec: what it prints, how it
// exits, and which protocol it chose.
TEST_P(RealKubectl, PrintsTheResultAndExitsWithTheCommandsCode) {
  if (GetParam().path.empty()) GTEST_SKIP() << test_support::kNoKubectlRelease;
  const std::string& kubectl = GetParam().path;
  const int minor = GetParam().minor;
  KubectlFacingServer server;
  // A home of its own keeps the user's kubeconfig and cached discovery out of the run; minor and
  // pid keep parallel runs apart.
  std::string home = testing::TempDir() + fmt::format("kubectl-home-{}-{}", minor, getpid());
  std::filesystem::create_directories(home);
  struct Case {
    const char* command;
    std::string err;
    std::string exit;
  } cases[] = {
      {"fail", "oops on stderr\ncommand terminated with exit code 3\n", "exit status 3"},
      {"ok", "a warning\n", "<nil>"},
      {"big", "", "<nil>"},
      {"nosuch",
       "error: Internal error occurred: exec: \"nosuch\": executable file not found in $PATH\n",
       "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    proc::Result r = proc::Run({kubectl,
                                {kubectl, "--server", server.Url(), "--token", "x", "exec", "p",
                                 "-c", "c", "-n", "ns", "--", c.command, "arg"},
                                std::nullopt,
                                std::vector<std::string>{"HOME=" + home}},
                               proc::Capture::kSeparate);
    // stdout has to match what was served byte for byte, which matters most for "big".
    EXPECT_EQ(r.out, KubectlFacingServer::ResultFor(std::string("command=") + c.command).out);
    EXPECT_EQ(r.stderrText, c.err);
    EXPECT_EQ(fmt::format("{}", r.error), c.exit);
  }
  // Has no error suffix, so equality with Served also proves that ServeExec returned no error for
  // any command.
  std::string want = minor <= 29 ? "SPDY v4.channel.k8s.io" : "WebSocket v5.channel.k8s.io";
  // kubectl can exit before its session has recorded the outcome; Stop joins the sessions, so the
  // list is complete when read.
  server.Stop();
  EXPECT_EQ(server.Served(), std::vector<std::string>(std::size(cases), want));
  std::filesystem::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Releases, RealKubectl, testing::ValuesIn(ReleasesOrNone()),
                         [](const testing::TestParamInfo<test_support::KubectlRelease>& i) {
                           return i.param.path.empty() ? std::string("none")
                                                       : fmt::format("kubectl_1_{}", i.param.minor);
                         });

}  // namespace
}  // namespace sim::stream
