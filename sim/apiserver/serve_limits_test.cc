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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The server started under `fdLimit` descriptors, its URL read from its first line.
class Served {
 public:
  explicit Served(rlim_t fdLimit) {
    char tmpl[] = "/tmp/serve-limits-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    kubeconfig_ = dir_ + "/kubeconfig";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit lim{fdLimit, fdLimit};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("WEXEL_SIM_HOME", (dir_ + "/home").c_str(), 1);
      ::execl(WEXEL_SIM_SERVE, WEXEL_SIM_SERVE, "--kubeconfig", kubeconfig_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) url_ = line;
    std::fclose(f);
    const std::string prefix = "serving on ";
    if (url_.rfind(prefix, 0) == 0) url_ = url_.substr(prefix.size());
    while (!url_.empty() && url_.back() == '\n') url_.pop_back();
  }
  ~Served() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::string rm = "rm -rf '" + dir_ + "'";
    (void)std::system(rm.c_str());
  }

  const std::string& Url() const { return url_; }
  int Port() const { return std::atoi(url_.c_str() + url_.rfind(':') + 1); }
  // The access token the kubeconfig carries.
  std::string Token() const {
    std::ifstream in(kubeconfig_);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find("token:");
      if (at != std::string::npos) {
        std::string t = line.substr(at + 6);
        t.erase(0, t.find_first_not_of(" \""));
        t.erase(t.find_last_not_of(" \"") + 1);
        return t;
      }
    }
    return "";
  }
  // True while the process runs.
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::string dir_, kubeconfig_, url_;
  pid_t pid_ = -1;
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
