// `wexel-sim serve` as a process, under a descriptor limit a careless client
// can exhaust: idle connections are turned away or give way, and a client
// that asks is still answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/apiserver/testing/serve_process.h"

namespace sim::api {
namespace {

using testing::ServeProcess;

// The server under `fdLimit` descriptors, on a state directory of its own
// removed after it.
class Served {
 public:
  explicit Served(rlim_t fdLimit)
      : dir_(MakeDir()), process_(WEXEL_SIM_SERVE, dir_ + "/home", "", fdLimit) {}
  ~Served() {
    process_.Kill(SIGTERM);
    std::filesystem::remove_all(dir_);
  }

  std::string Url() const { return process_.Url(); }
  int Port() const { return process_.Port(); }
  std::string Token() const { return process_.Token(); }
  bool Alive() const { return process_.Alive(); }

 private:
  static std::string MakeDir() {
    char tmpl[] = "/tmp/serve-limits-XXXXXX";
    return ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp/serve-limits-failed";
  }
  std::string dir_;
  ServeProcess process_;
};

// The HTTP status curl gets for GET `path` (with `extra` options), or its error.
std::string Get(const Served& s, const std::string& path, const std::string& extra = "") {
  std::string cmd =
      "curl -sSk --max-time 120 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
      s.Token() + "' " + extra + " '" + s.Url() + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

TEST(ServeLimits, IdleConnectionsCannotStarveAClientUnderAnFdLimit) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  // The test itself holds the idle sockets.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is below 1200";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  Served server(1024);
  ASSERT_FALSE(server.Url().empty());
  ASSERT_EQ(Get(server, "/api/v1/namespaces"), "200");

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }
  EXPECT_EQ(Get(server, "/api/v1/namespaces"), "200");
  EXPECT_TRUE(server.Alive());
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(Get(server, "/api/v1/namespaces"), "200");
  EXPECT_TRUE(server.Alive());
}

// A body past the limit is answered 413 and the rest of it read away: the
// client gets the answer, not a reset, and the server goes on.
TEST(ServeLimits, OversizedBodiesAreAnsweredNotReset) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Served server(1024);
  ASSERT_FALSE(server.Url().empty());
  std::string body = ::testing::TempDir() + "/serve-limits-body";
  for (size_t mib : {5, 100}) {
    SCOPED_TRACE(mib);
    {
      std::ofstream out(body, std::ios::binary | std::ios::trunc);
      std::string block(1024 * 1024, ' ');
      for (size_t i = 0; i < mib; ++i) out << block;
    }
    EXPECT_EQ(
        Get(server, "/api/v1/namespaces",
            "-X POST -H 'Expect:' -H 'Content-Type: application/json' --data-binary @" + body),
        "413");
    EXPECT_EQ(Get(server, "/api/v1/namespaces"), "200");
  }
  std::remove(body.c_str());
}

}  // namespace
}  // namespace sim::api
