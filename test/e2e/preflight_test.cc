// The real e2e executable against fake tools: the set-up check before the first
// command, and the exit statuses a CI reads (0, 1, 2, 130, 143).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// when FAKE_HANG is set, and exits with FAKE_STATUS. Only absolute paths
// inside: the e2e under test may get a PATH that holds nothing else.
constexpr const char* kFakeTool = R"(#!/bin/sh
echo "${0##*/} $*" >>"$FAKE_LOG"
if [ -n "$FAKE_HANG" ] && [ "${0##*/} $1 $2" = "kubectl create ns" ]; then exec /bin/sleep 60; fi
exit "${FAKE_STATUS:-0}"
)";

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
    // Failing tools end a run that gets past the check within a second.
    env_ = {{"PATH", Bin()}, {"FAKE_LOG", Log().string()}, {"FAKE_STATUS", "1"}};
  }
  void TearDown() override {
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
}

TEST_F(Executable, ExitStatusTellsFailureFromUsage) {
  env_["RUN_ON_OPENSHIFT_CI"] = "";
  EXPECT_EQ(Run(Repo() / "test/e2e"), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("FAIL! -- 0 Passed | 1 Failed | 2 Skipped\n"));
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--timeout=never"}), 2) << Output();
  // A --focus that matches nothing passes unless asked otherwise.
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--focus=TesDefualt"}), 0) << Output();
  EXPECT_EQ(Run(Repo() / "test/e2e", {"--focus=TesDefualt", "--fail-on-empty"}), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("Error: no spec ran, and --fail-on-empty is set\n"));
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
