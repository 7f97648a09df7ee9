// The real e2e executable against fake tools: the set-up check before the first
// command, and the exit statuses a CI reads (0, 1, 2, 130, 143).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "test/support/files.h"
#include "test/support/launch.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kResourceDir = "test/testdata/wexel_integration_test_crs";

// Each fake tool logs its name and arguments, hangs on "kubectl create ns"
// when FAKE_HANG is set, and exits with FAKE_STATUS; kubectl prints
// FAKE_KUBECTL_SAYS on stderr first when it is set. Only absolute paths
// inside: the e2e under test may get a PATH that holds nothing else.
constexpr const char* kFakeTool = R"(#!/bin/sh
echo "${0##*/} $*" >>"$FAKE_LOG"
if [ -n "$FAKE_HANG" ] && [ "${0##*/} $1 $2" = "kubectl create ns" ]; then exec /bin/sleep 60; fi
if [ -n "$FAKE_KUBECTL_SAYS" ] && [ "${0##*/}" = kubectl ]; then echo "$FAKE_KUBECTL_SAYS" >&2; fi
exit "${FAKE_STATUS:-0}"
)";

// A kubeconfig whose current context "kind-e2e" names `server`.
std::string Kubeconfig(const std::string& server) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: kind-e2e\nclusters:\n- name: kind-e2e\n"
         "  cluster:\n    server: " +
         server +
         "\ncontexts:\n- name: kind-e2e\n  context:\n    cluster: kind-e2e\n    user: u\n"
         "users:\n- name: u\n  user: {}\n";
}

// A loopback port that takes connections (the backlog answers; nobody accepts).
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A scratch operator repository (resource files linked in), fake tools in
// bin/, and the e2e run as a child with a chosen PATH, directory and environment.
class Executable : public ::testing::Test {
 public:  // the case table's arrange steps reach in
  void SetUp() override {
    char tmpl[] = "/tmp/e2e-preflight.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "repo/test/e2e");
    fs::create_directory_symlink(E2E_TESTDATA, dir_ / "repo/test/testdata");
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"kubectl", "make", "docker", "kind"}) AddTool(tool);
    // Failing tools end a run that gets past the check within a second. HOME
    // is the scratch directory: the caller's ~/.kube/config stays out of it.
    env_ = {{"PATH", Bin()},
            {"FAKE_LOG", Log().string()},
            {"FAKE_STATUS", "1"},
            {"HOME", dir_.string()},
            {"KUBECONFIG", std::nullopt},
            {"KUBERNETES_SERVICE_HOST", std::nullopt}};
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void AddTool(const std::string& name) {
    fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << kFakeTool;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Bin() const { return (dir_ / "bin").string(); }
  fs::path Log() const { return dir_ / "calls.log"; }
  std::string Calls() const { return test_support::ReadFile(Log()); }
  std::string Output() const { return test_support::ReadFile(dir_ / "out"); }
  fs::path Repo() const { return dir_ / "repo"; }

  // Starts e2e in `cwd` with the test's environment changed by env_ (an
  // absent value unsets the variable); standard output and error go to dir_/out.
  void Start(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), {E2E_PATH, "--no-color"});
    std::map<std::string, std::string> set;
    std::vector<std::string> unset = {"RUN_ON_OPENSHIFT_CI", "KIND_CLUSTER", "NO_COLOR"};
    for (const auto& [k, v] : env_) {
      if (v) {
        set[k] = *v;
      } else {
        unset.push_back(k);
      }
    }
    const int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0) << std::strerror(errno);
    pid_ = test_support::Launch({.program = E2E_PATH,
                                 .argv = std::move(args),
                                 .env = test_support::EnvironmentWith(set, unset),
                                 .cwd = cwd.string(),
                                 .stdoutFd = out,
                                 .stderrFd = out});
    close(out);
  }

  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::seconds bound = 60s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The exit status (128 + signal when killed), or -1 after a minute.
  int Wait() {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const fs::path& cwd, std::vector<std::string> args = {}) {
    Start(cwd, std::move(args));
    return Wait();
  }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> env_;
  pid_t pid_ = -1;
  int listener_ = -1;
};

// Every failing set-up ends with status 2 before any command and names what is
// missing; a usable one gets past the check (the fake tools then fail the
// set-up, status 1, after the first commands).
TEST_F(Executable, PreflightStopsAWrongSetUpBeforeAnyCommand) {
  struct Case {
    const char* name;
    std::function<void(Executable&)> arrange;
    const char* cwd;  // relative to the scratch directory
    std::vector<std::string> missing;
  } cases[] = {
      {"healthy, from test/e2e", [](Executable&) {}, "repo/test/e2e", {}},
      {"healthy, from the repository root", [](Executable&) {}, "repo", {}},
      {"no kubectl",
       [](Executable& t) { fs::remove(t.dir_ / "bin/kubectl"); },
       "repo/test/e2e",
       {"  - kubectl: exec: \"kubectl\": executable file not found in $PATH\n"}},
      {"kubectl not executable",
       [](Executable& t) {
         fs::permissions(t.dir_ / "bin/kubectl", fs::perms::owner_read | fs::perms::owner_write);
       },
       "repo/test/e2e",
       {"  - kubectl: exec: \"kubectl\""}},
      {"no make, docker or kind",
       [](Executable& t) {
         for (const char* tool : {"make", "docker", "kind"}) fs::remove(t.dir_ / "bin" / tool);
       },
       "repo/test/e2e",
       {"  - make: ", "  - docker: ", "  - kind: "}},
      {"only kubectl, operator pre-deployed",
       [](Executable& t) {
         for (const char* tool : {"make", "docker", "kind"}) fs::remove(t.dir_ / "bin" / tool);
         t.env_["RUN_ON_OPENSHIFT_CI"] = "";
       },
       "repo/test/e2e",
       {}},
      {"PATH empty",
       [](Executable& t) { t.env_["PATH"] = ""; },
       "repo/test/e2e",
       {"  - kubectl: ", "  - make: ", "  - docker: ", "  - kind: "}},
      {"PATH unset",
       [](Executable& t) { t.env_["PATH"] = std::nullopt; },
       "repo/test/e2e",
       {"  - kubectl: ", "  - kind: "}},
      {"kubectl only in the current directory",
       [](Executable& t) {
         fs::rename(t.dir_ / "bin/kubectl", t.Repo() / "test/e2e/kubectl");
         t.env_["PATH"] = t.Bin() + ":.";
       },
       "repo/test/e2e",
       {"  - kubectl: exec: \"kubectl\": cannot run executable found relative to current "
        "directory\n"}},
      {"an unrelated directory",
       [](Executable& t) { fs::create_directories(t.dir_ / "elsewhere"); },
       "elsewhere",
       {"is not an operator repository: it has no test/testdata/wexel_integration_test_crs/ "
        "(start e2e from the repository's test/e2e directory or its root)\n"}},
      {"kubeconfig names a server nobody answers at",
       [](Executable& t) {
         std::ofstream(t.dir_ / "kubeconfig") << Kubeconfig("https://127.0.0.1:1");
         t.env_["KUBECONFIG"] = (t.dir_ / "kubeconfig").string();
       },
       "repo/test/e2e",
       {"  - kubectl cannot reach the cluster: kubeconfig ",
        "/kubeconfig (context kind-e2e), "
        "server https://127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused\n"}},
      {"KUBECONFIG lists a missing file, then ~/.kube/config's dead server",
       [](Executable& t) {
         fs::create_directories(t.dir_ / ".kube");
         std::ofstream(t.dir_ / ".kube/config") << Kubeconfig("http://127.0.0.1:1/base");
         t.env_["KUBECONFIG"] =
             (t.dir_ / "none").string() + ":" + (t.dir_ / ".kube/config").string();
       },
       "repo/test/e2e",
       {"/.kube/config (context kind-e2e), server http://127.0.0.1:1/base: dial tcp "
        "127.0.0.1:1: connect: connection refused\n"}},
      {"kubeconfig names a server that answers",
       [](Executable& t) {
         int port = 0;
         t.listener_ = Listen(&port);
         ASSERT_GE(t.listener_, 0);
         fs::create_directories(t.dir_ / ".kube");
         std::ofstream(t.dir_ / ".kube/config")
             << Kubeconfig("https://127.0.0.1:" + std::to_string(port));
       },
       "repo/test/e2e",
       {}},
      {"kubeconfig that is no YAML",
       [](Executable& t) {
         std::ofstream(t.dir_ / "kubeconfig") << "clusters: [\n";
         t.env_["KUBECONFIG"] = (t.dir_ / "kubeconfig").string();
       },
       "repo/test/e2e",
       {"  - read kubeconfig "}},
      {"a resource file missing",
       [](Executable& t) {
         fs::remove(t.Repo() / "test/testdata");
         fs::create_directories(t.Repo() / kResourceDir);
         for (const char* f :
              {"v1_default_featurestore.yaml", "v1_remote_registry_featurestore.yaml",
               "postgres.yaml", "redis.yaml"}) {
           std::ofstream(t.Repo() / kResourceDir / f) << "{}\n";
         }
       },
       "repo/test/e2e",
       {"  - missing resource file ",
        "/repo/test/testdata/wexel_integration_test_crs/wexel.yaml\n"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    int status = Run(dir_ / c.cwd, {"--fail-fast"});
    std::string out = Output();
    if (c.missing.empty()) {
      EXPECT_EQ(status, 1) << out;
      EXPECT_THAT(Calls(), Not(IsEmpty()));
      EXPECT_THAT(out, HasSubstr("Starting wexel-operator suite\n"));
      continue;
    }
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(Calls(), "") << "a command ran";
    EXPECT_THAT(out, HasSubstr("e2e: this setup cannot run the suite; nothing was run:\n"));
    for (const std::string& m : c.missing) EXPECT_THAT(out, HasSubstr(m));
    EXPECT_THAT(out, HasSubstr("--skip-preflight starts it without this check.\n"));
    EXPECT_THAT(out, Not(HasSubstr("Starting wexel-operator suite")));
  }
}

// Without a kubeconfig a real kubectl goes to localhost:8080, and a client
// that needs no kubeconfig works anyway, so preflight lets it start; its first
// command, failing to connect, ends the run at once as a set-up problem that
// names what was tried. Another failure of that command changes nothing.
TEST_F(Executable, AFirstKubectlCommandThatReachesNoClusterEndsTheRunWithStatus2) {
  struct Case {
    const char* name;
    bool predeployed;
    const char* first;  // the first command, which fails
  } cases[] = {
      {"operator built and deployed", false, "kubectl create ns wexel-operator-system\n"},
      {"operator deployed already", true, "kubectl create ns test-ns-wexel\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Log());
    env_["FAKE_KUBECTL_SAYS"] =
        "The connection to the server localhost:8080 was refused - did you specify the right host "
        "or port?";
    if (c.predeployed) env_["RUN_ON_OPENSHIFT_CI"] = "";
    EXPECT_EQ(Run(Repo() / "test/e2e"), 2) << Output();
    EXPECT_THAT(Calls(), ::testing::StartsWith(c.first));
    EXPECT_THAT(Calls(), Not(HasSubstr("make docker-build")));
    EXPECT_THAT(Output(), HasSubstr("e2e: kubectl cannot reach the cluster: no kubeconfig "
                                    "(KUBECONFIG unset or naming no file, no ~/.kube/config), so "
                                    "kubectl's default server http://localhost:8080: "));
    EXPECT_THAT(Output(), HasSubstr("The suite stopped after its first kubectl command.\n"));
  }
  env_["FAKE_KUBECTL_SAYS"] = "Error from server (Forbidden): namespaces is forbidden";
  EXPECT_EQ(Run(Repo() / "test/e2e"), 1) << Output();
}

TEST_F(Executable, SkipPreflightRunsAsBeforeAndADryRunNeedsNoSetUp) {
  fs::remove(dir_ / "bin/kubectl");
  env_["RUN_ON_OPENSHIFT_CI"] = "";
  // Without kubectl the set-up's first command fails as it always has.
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--skip-preflight"}), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("kubectl create ns test-ns-wexel failed with error: (exec: "
                                  "\"kubectl\": executable file not found in $PATH)"));

  fs::create_directories(dir_ / "elsewhere");
  env_["PATH"] = "";
  EXPECT_EQ(Run(dir_ / "elsewhere", {"--dry-run"}), 0) << Output();
}

TEST_F(Executable, UnwritableReportPathEndsTheRunBeforeAnyCommand) {
  for (const char* arg : {"--junit-report=/nonexistent-dir/junit.xml", "--json-report=/tmp"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(Run(Repo() / "test/e2e", {arg}), 2) << Output();
    EXPECT_EQ(Calls(), "");
    EXPECT_THAT(Output(), Not(HasSubstr("Starting wexel-operator suite")));
  }
  EXPECT_THAT(Output(), HasSubstr("--json-report: report path /tmp is a directory\n"));
  // The diagnostics directory too: at the first failure the evidence would be lost.
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--diagnostics-dir=/proc/nope"}), 2) << Output();
  EXPECT_EQ(Calls(), "");
  EXPECT_THAT(Output(), HasSubstr("--diagnostics-dir: diagnostics directory /proc/nope: /proc "
                                  "takes no new entries: "));
}

TEST_F(Executable, ExitStatusTellsFailureFromUsage) {
  env_["RUN_ON_OPENSHIFT_CI"] = "";
  EXPECT_EQ(Run(Repo() / "test/e2e"), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("FAIL! -- 0 Passed | 1 Failed | 2 Skipped\n"));
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--timeout=never"}), 2) << Output();
  // A --focus that matches nothing passes unless asked otherwise.
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--focus=TesDefualt"}), 0) << Output();
  EXPECT_THAT(Output(), HasSubstr("Warning: no spec matches the filters --focus \"TesDefualt\"; "
                                  "none of the 3 specs ran\n"));
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--focus=TesDefualt", "--fail-on-empty"}), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("Error: no spec ran, and --fail-on-empty is set\n"));
  EXPECT_THAT(Output(), HasSubstr("--focus \"TesDefualt\""));
}

// Stopped while the set-up's command hangs: the after-all hook and the report
// still come, then the status says which signal it was.
TEST_F(Executable, SignalsEndWith128PlusTheSignalAfterCleanUp) {
  for (auto [sig, want] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    fs::remove(Log());
    env_["RUN_ON_OPENSHIFT_CI"] = "";
    env_["FAKE_HANG"] = "1";
    std::string junit = (dir_ / "junit.xml").string();
    Start(Repo() / "test/e2e", {"--junit-report=" + junit});
    ASSERT_TRUE(WaitFor([&] { return Calls().find("kubectl create ns") != std::string::npos; }))
        << Output();
    kill(pid_, sig);
    EXPECT_EQ(Wait(), want) << Output();
    EXPECT_THAT(Calls(), HasSubstr("kubectl delete ns test-ns-wexel --timeout=180s\n"));
    EXPECT_THAT(test_support::ReadFile(junit), HasSubstr("type=\"interrupted\""));
  }
}

}  // namespace
}  // namespace e2e
