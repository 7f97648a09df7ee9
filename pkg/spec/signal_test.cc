// Process-level behaviour of the runner: the fixture suite runs as a child, is
// signalled, and its output, marker file and exit status are checked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pkg/clock/clock.h"
#include "test/support/files.h"
#include "test/support/launch.h"
#include "test/support/processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: these only bound how long a broken runner takes to fail the test.
constexpr auto kBound = 30s;

// Polls `pred` every 10 ms and returns at its first success, so a predicate with a side effect,
// such as the reaping in Wait, is not called again once it has succeeded.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

// Runs one fixture process at a time in a temporary directory of its own. `pid_` is positive only
// while there is a child still to be reaped, which is how TearDown knows whether to kill one.
class FixtureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/spec-signal.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Standard output and error both go to dir_/out.
  void Start(const std::string& fixture, std::vector<std::string> args) {
    args.insert(args.begin(), SPEC_FIXTURE_PATH);
    // O_TRUNC lets a test call Start twice: the second run's output replaces the first's.
    const int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0) << std::strerror(errno);
    pid_ = test_support::Launch(
        {.program = SPEC_FIXTURE_PATH,
         .argv = std::move(args),
         .env = {"SPEC_FIXTURE=" + fixture, "MARKER=" + (dir_ / "marker").string(),
                 "PIDFILE=" + (dir_ / "pid").string(), "PATH=/usr/bin:/bin"},
         .stdoutFd = out,
         .stderrFd = out});
    close(out);
  }

  // The exit status, or -1 when the fixture did not end within the bound.
  int Wait() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so only a return equal to `pid_`
    // means that it ended and `status` was filled in.
    bool done = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    // `pid_` stays set here, so TearDown kills and reaps the stuck child.
    if (!done) return -1;
    // Once reaped, the number may be reused by an unrelated process, so it must not be signalled
    // again.
    pid_ = -1;
    // Death by signal is kept apart from a normal exit: an unhandled SIGTERM (15) gives 143, where
    // the tests expect the runner's own 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Also the tests' start gate: they signal only after the pid file exists. On a timeout the -1
  // fails their ASSERT_GT.
  int Grandchild() {
    if (!WaitFor([&] { return fs::exists(dir_ / "pid"); })) return -1;
    return std::stoi(ReadFile(dir_ / "pid"));
  }

  std::string Output() { return ReadFile(dir_ / "out"); }
  std::string Marker() { return ReadFile(dir_ / "marker"); }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(FixtureRun, SigintEndsTheSpecKillsTheGrandchildAndRunsTearDown) {
  std::string junit = (dir_ / "junit.xml").string();
  Start("child", {"--no-color", "--junit-report=" + junit});
  int grandchild = Grandchild();
  ASSERT_GT(grandchild, 0) << Output();
  kill(pid_, SIGINT);
  int status = Wait();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "fixture did not end";
  // Comparing the whole file checks the order of the hooks and that each ran exactly once.
  EXPECT_EQ(Marker(), "before-all\nafter-all\ncleanup\n");
  // The grandchild is not this process's child, so waitpid cannot be used on it; its disappearance
  // is polled for instead.
  EXPECT_TRUE(WaitFor([&] { return test_support::Gone(grandchild); }))
      << "grandchild " << grandchild;
  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("• [INTERRUPTED]"));
  EXPECT_THAT(out, HasSubstr("interrupted by SIGINT"));
  EXPECT_THAT(out, HasSubstr("Spec skipped because the suite was interrupted"));
  // The interrupted spec counts as failed and the one that never ran as skipped.
  EXPECT_THAT(out, HasSubstr("FAIL! -- 0 Passed | 1 Failed | 1 Skipped"));
  std::string xml = ReadFile(junit);
  EXPECT_THAT(xml, HasSubstr("errors=\"1\""));
  EXPECT_THAT(xml, HasSubstr("<error message=\"interrupted by SIGINT\" type=\"interrupted\">"));
  EXPECT_THAT(xml,
              HasSubstr("<skipped message=\"Spec skipped because the suite was interrupted\">"));
}

TEST_F(FixtureRun, SigtermIsAnInterruptToo) {
  Start("child", {"--no-color"});
  ASSERT_GT(Grandchild(), 0) << Output();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 1);
  EXPECT_THAT(Output(), HasSubstr("interrupted by SIGTERM"));
  EXPECT_EQ(Marker(), "before-all\nafter-all\ncleanup\n");
}

TEST_F(FixtureRun, SuiteTimeoutEndsTheRunningNodeAndTearDownStillRuns) {
  // Long enough for the shell to start under load; the run then ends at it.
  Start("child", {"--no-color", "--timeout=3s"});
  int grandchild = Grandchild();
  ASSERT_GT(grandchild, 0) << Output();
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Marker(), "before-all\nafter-all\ncleanup\n");
  EXPECT_TRUE(WaitFor([&] { return test_support::Gone(grandchild); }));
  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("• [TIMEDOUT]"));
  EXPECT_THAT(out, HasSubstr("timed out: the suite's time limit of 3s has passed"));
  EXPECT_THAT(out, HasSubstr("Spec skipped because the suite timed out"));
}

TEST_F(FixtureRun, GracePeriodBoundsEachTearDownNode) {
  Start("slow-cleanup", {"--no-color", "--timeout=2s", "--grace-period=500ms"});
  // Cleanups run last in, first out, so B comes before A. The body is ended at about 2s and B
  // about 500ms later.
  EXPECT_EQ(Wait(), 1);
  // B overran its grace period; A still got its own turn.
  EXPECT_EQ(Marker(), "body started\ncleanup B started\ncleanup A\n");
  EXPECT_THAT(Output(), HasSubstr("timed out: the grace period of 500ms has passed"));
}

TEST_F(FixtureRun, SecondSigintAbandonsTheCleanup) {
  Start("slow-cleanup", {"--no-color"});
  ASSERT_TRUE(WaitFor([&] { return Marker() == "body started\n"; }));
  kill(pid_, SIGINT);
  // The second SIGINT must wait until B is running: two sent back to back could merge into one
  // pending signal, or arrive before any cleanup began.
  ASSERT_TRUE(WaitFor([&] { return Marker() == "body started\ncleanup B started\n"; }));
  kill(pid_, SIGINT);
  EXPECT_EQ(Wait(), 1);
  // No "cleanup A" line: the second signal drops the cleanups still queued, unlike a grace period
  // running out.
  EXPECT_EQ(Marker(), "body started\ncleanup B started\n");
  EXPECT_THAT(Output(), HasSubstr("FAIL!"));
}

TEST_F(FixtureRun, Sigusr1PrintsAProgressReportAndTheRunGoesOn) {
  Start("child", {"--no-color"});
  ASSERT_GT(Grandchild(), 0) << Output();
  kill(pid_, SIGUSR1);
  // The report comes from the runner's watcher thread, so it must be waited for. The child line is
  // its last, so the lines before it are already in the file.
  EXPECT_TRUE(WaitFor([&] { return Output().find("Running child:") != std::string::npos; }))
      << Output();
  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("Progress report: fixture waits on a grandchild (running for "));
  EXPECT_THAT(out, HasSubstr("In [It] at "));
  EXPECT_THAT(out, HasSubstr("Last step: starting a shell with a background sleep\n"));
  EXPECT_THAT(out, HasSubstr("Running child: sh -c sleep 1000 &"));
  // Tear-down has not begun, so SIGUSR1 did not end the spec.
  EXPECT_THAT(Marker(), Not(HasSubstr("after-all")));
  // The spec is still waiting on its grandchild, so an interrupt is used to finish the run.
  kill(pid_, SIGINT);
  EXPECT_EQ(Wait(), 1);
}

TEST_F(FixtureRun, ExitStatusFollowsTheOutcome) {
  struct Case {
    const char* fixture;
    int status;
  } cases[] = {{"passing", 0}, {"failing", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Start(c.fixture, {"--no-color"});
    EXPECT_EQ(Wait(), c.status) << Output();
  }
}

}  // namespace
