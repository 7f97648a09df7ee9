/*
 * Drives proc::Run with small real shell scripts and checks the output, error text and timing that
 * come back. A shared fixture gives each test that uses it a scratch directory and, once the test
 * is over, checks that no descriptor, child process or running-child entry is left behind. Scripts
 * signal progress by writing files there, so a helper thread can interrupt a run at a known point
 * instead of after a guessed delay. Interrupt flag, hard deadline, environment and observer are
 * process-wide, so whatever a test changes has to be put back before the next one runs.
 */
#include "pkg/proc/proc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "test/support/files.h"
#include "test/support/processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script is a single argv entry that the shell parses, so paths concatenated into it are read
// as shell text, not as separate arguments.
proc::Command Sh(const std::string& script) { return {"sh", {"sh", "-c", script}}; }

// The count includes the descriptor opendir itself holds. That extra one is present in both the
// count before a test and the count after it, so comparing the two still works.
int OpenFdCount() {
  int n = 0;
  // Skips "." and ".."; the remaining names are descriptor numbers.
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// True once the pid is gone or dead (a zombie reparented to an init that has
// not reaped it yet is dead enough).
testing::AssertionResult DeadWithin(int pid, clk::Duration bound) {
  if (test_support::GoneWithin(pid, bound)) return testing::AssertionSuccess();
  // The stat line is read only on failure; its state letter tells a running process from a zombie.
  return testing::AssertionFailure()
         << "pid " << pid
         << " still alive: " << test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
}

class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/proctest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fdsBefore_ = OpenFdCount();
  }
  void TearDown() override {
    // Both settings outlive the test. A leftover interrupt would make the next Run throw before
    // starting anything, and TimePoint::max() is a deadline that does not arrive.
    clk::ClearInterrupt();
    clk::SetHardDeadline(clk::TimePoint::max());
    fs::remove_all(dir_);
    // Every path through Run releases its pipes and reaps its child.
    EXPECT_EQ(OpenFdCount(), fdsBefore_);
    // With WNOHANG this gives 0 for a child still running and a pid for one not yet reaped. Only a
    // process without children gets -1 with ECHILD, so both kinds of leak show up. Grandchildren
    // are not covered, which is why tests that spawn them check their pids separately.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(proc::Running());
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // Interrupts from another thread once `file` exists, i.e. once the child
  // has reached the point the test is about.
  std::thread InterruptWhenExists(const std::string& file) {
    // The path is captured by value so the thread has its own copy. Callers must join the returned
    // thread, since destroying a joinable std::thread ends the program.
    return std::thread([file] {
      clk::TimePoint until = clk::Real().Now() + 30s;
      // The shell creates the file before echo writes to it, so existence alone would be too
      // early: a test could then read an empty pid file.
      while (!fs::exists(file) || fs::file_size(file) == 0) {
        // Giving up still leads to the interrupt below, so a script that does not get that far
        // ends in a failed test and not in a hang.
        if (clk::Real().Now() > until) break;
        std::this_thread::sleep_for(5ms);
      }
      clk::RequestInterrupt();
    });
  }

  fs::path dir_;
  int fdsBefore_ = 0;
};

TEST_F(RunTest, CapturesEachModeKeepingWriteOrderWhenCombined) {
  // The streams alternate, so a combined capture that collected them separately would give o1 o2
  // e1 e2 and fail.
  const std::string script = "echo o1; echo e1 >&2; echo o2; echo e2 >&2";
  struct Case {
    const char* name;
    proc::Capture capture;
    const char* out;
    const char* stderrText;
  } cases[] = {
      {"combined", proc::Capture::kCombined, "o1\ne1\no2\ne2\n", ""},
      {"separate", proc::Capture::kSeparate, "o1\no2\n", "e1\ne2\n"},
      {"stdout only", proc::Capture::kStdoutOnly, "o1\no2\n", ""},
      {"discard", proc::Capture::kDiscard, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Result r = proc::Run(Sh(script), c.capture);
    EXPECT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.stderrText, c.stderrText);
  }
}

TEST_F(RunTest, DescribesAnUnsuccessfulEndAsExitFailure) {
  // $$ is the shell's own pid, so in the last two cases the direct child dies by the signal and
  // has no exit status to report.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"echo partial; exit 1", "exit status 1"},
      {"echo partial; exit 255", "exit status 255"},
      {"echo partial; kill -KILL $$", "signal: killed"},
      {"echo partial; kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    proc::Result r = proc::Run(Sh(c.script), proc::Capture::kCombined);
    EXPECT_TRUE(r.error.IsExitFailure());
    EXPECT_EQ(r.error.Message(), c.want);
    EXPECT_EQ(r.out, "partial\n");  // output up to the end is kept
  }
}

TEST_F(RunTest, DescribesAProgramThatCannotStartAsStartFailure) {
  std::string noexec = Path("noexec");
  std::ofstream(noexec) << "#!/bin/sh\necho hi\n";
  // A valid script without any execute bit gives "permission denied"; the next file has the bit
  // but no format the kernel knows, which gives "exec format error".
  chmod(noexec.c_str(), 0644);
  std::string garbage = Path("garbage");
  std::ofstream(garbage) << "\x01\x02 not a program\n";
  chmod(garbage.c_str(), 0755);
  // The scripts that touch this file would create it if they ran, so its absence proves that the
  // failure came before the program started.
  std::string marker = Path("ran");

  struct Case {
    const char* name;
    proc::Command cmd;
    const char* path;  // PATH while running; nullptr: keep
    std::string want;
  } cases[] = {
      {"not on PATH",
       {"wexel-no-such-tool", {"wexel-no-such-tool"}},
       nullptr,
       R"(exec: "wexel-no-such-tool": executable file not found in $PATH)"},
      {"empty PATH", Sh("touch " + marker), "",
       R"(exec: "sh": executable file not found in $PATH)"},
      {"permission denied",
       {noexec, {noexec}},
       nullptr,
       "fork/exec " + noexec + ": permission denied"},
      {"not a program",
       {garbage, {garbage}},
       nullptr,
       "fork/exec " + garbage + ": exec format error"},
      {"missing file",
       {Path("none"), {"x"}},
       nullptr,
       "fork/exec " + Path("none") + ": no such file or directory"},
      {"bad working directory",
       {"sh", {"sh", "-c", "touch " + marker}, "/nonexistent/wexel"},
       nullptr,
       "chdir /nonexistent/wexel: no such file or directory"},
      {"working directory is a file",
       {"sh", {"sh", "-c", "touch " + marker}, noexec},
       nullptr,
       "chdir " + noexec + ": not a directory"},
  };
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  std::string savedPath = getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path != nullptr) setenv("PATH", c.path, 1);
    proc::Result r = proc::Run(c.cmd, proc::Capture::kCombined);
    // Restored before the checks, so the next case can find sh again.
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_TRUE(r.error.IsStartFailure());
    EXPECT_EQ(r.error.Message(), c.want);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(marker));
  }
  // An unset PATH is a separate case from the empty one above: getenv then returns null instead of
  // "".
  unsetenv("PATH");
  proc::Result r = proc::Run(Sh("true"), proc::Capture::kCombined);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(r.error.Message(), R"(exec: "sh": executable file not found in $PATH)");
}

TEST_F(RunTest, ChildGetsDefaultSignalDispositions) {
  // Run itself ignores SIGPIPE; a runner may ignore SIGTERM. Neither leaks.
  struct sigaction ignore {
  }, oldTerm{};
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
  // inherit this unless it is reset before the program starts.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &oldTerm);
  // If TERM were still ignored, the shell would survive its own kill, sleep 5 s and exit normally.
  proc::Result term = proc::Run(Sh("kill -TERM $$; sleep 5"), proc::Capture::kCombined);
  sigaction(SIGTERM, &oldTerm, nullptr);
  EXPECT_EQ(term.error.Message(), "signal: terminated");

  // head leaves after one byte while yes keeps writing to the broken pipe. The shell reports death
  // by signal as 128 plus its number, so SIGPIPE, 13, gives 141.
  proc::Result pipe =
      proc::Run(Sh("(yes; echo $? >&2) | head -c 1 >/dev/null"), proc::Capture::kSeparate);
  EXPECT_EQ(pipe.stderrText, "141\n");  // yes died of SIGPIPE rather than seeing EPIPE
}

TEST_F(RunTest, PassesArgumentsWhole) {
  // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
  // each argument, which makes the empty one visible as [].
  proc::Command cmd{"sh", {"sh", "-c", R"(printf '[%s]' "$@")", "sh", "a b", "", "'q'", "*"}};
  proc::Result r = proc::Run(cmd, proc::Capture::kSeparate);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out, "[a b][]['q'][*]");
  // The empty argument leaves two adjacent blanks, so the joined line cannot be split back into
  // the same arguments.
  EXPECT_EQ(proc::CommandLine(cmd), R"(sh -c printf '[%s]' "$@" sh a b  'q' *)");
}

TEST_F(RunTest, GivesTheChildItsEnvironmentDirectoryAndEmptyStdin) {
  // env prints just what it was given, so the exact match also shows that nothing was inherited
  // alongside.
  proc::Result exact =
      proc::Run({"env", {"env"}, {}, {{"A=1", "B=two words", "EMPTY="}}}, proc::Capture::kSeparate);
  EXPECT_EQ(exact.out, "A=1\nB=two words\nEMPTY=\n");

  // The later entry wins, as the command runner's GO111MODULE=on relies on.
  proc::Result dup = proc::Run({"env", {"env"}, {}, {{"GO111MODULE=off", "X=1", "GO111MODULE=on"}}},
                               proc::Capture::kSeparate);
  // The surviving entry stands at the later position, after X=1, not where the name first
  // appeared.
  EXPECT_EQ(dup.out, "X=1\nGO111MODULE=on\n");

  setenv("WEXEL_PROC_INHERITED", "yes", 1);
  proc::Result inherited =
      proc::Run(Sh(R"(printf %s "$WEXEL_PROC_INHERITED")"), proc::Capture::kSeparate);
  unsetenv("WEXEL_PROC_INHERITED");
  EXPECT_EQ(inherited.out, "yes");

  // pwd -P and fs::canonical both resolve symbolic links, so the comparison holds even where /tmp
  // is a link.
  proc::Result wd = proc::Run({"pwd", {"pwd", "-P"}, dir_.string()}, proc::Capture::kSeparate);
  EXPECT_EQ(wd.out, fs::canonical(dir_).string() + "\n");
  proc::Result here = proc::Run({"pwd", {"pwd", "-P"}, ""}, proc::Capture::kSeparate);
  EXPECT_EQ(here.out, fs::canonical(fs::current_path()).string() + "\n");

  // cat ends only at end of input, so returning with no output shows that stdin was empty and not
  // inherited.
  proc::Result in = proc::Run({"cat", {"cat"}}, proc::Capture::kSeparate);
  EXPECT_FALSE(in.error);
  EXPECT_EQ(in.out, "");
}

TEST_F(RunTest, NeverDeadlocksOnLargeOutput) {
  // 64 << 20 is 67108864, the byte count in the script. It is far more than a pipe holds, so the
  // child blocks until someone reads.
  const size_t n = 64 << 20;
  // stderr is filled first: a reader that only drains stdout would hang here.
  std::string script = "head -c 67108864 /dev/zero >&2; head -c 67108864 /dev/zero";
  proc::Result sep = proc::Run(Sh(script), proc::Capture::kSeparate);
  EXPECT_FALSE(sep.error);
  EXPECT_EQ(sep.out.size(), n);
  EXPECT_EQ(sep.stderrText.size(), n);
  proc::Result comb = proc::Run(Sh(script), proc::Capture::kCombined);
  EXPECT_EQ(comb.out.size(), 2 * n);
  EXPECT_EQ(comb.stderrText.size(), 0u);
}

TEST_F(RunTest, ReportsTheRunningChild) {
  std::optional<proc::RunningChild> seen;
  std::string flag = Path("go");
  // The child loops until the flag file has content, and the watcher writes it only after seeing
  // the child or after 30 s. The child therefore cannot finish before it is observed, and a
  // missing report fails the test without hanging it.
  std::thread watcher([&] {
    clk::TimePoint until = clk::Real().Now() + 30s;
    while (!(seen = proc::Running()) && clk::Real().Now() < until) std::this_thread::sleep_for(1ms);
    std::ofstream(flag) << "x";
  });
  proc::Result r =
      proc::Run(Sh("while [ ! -s " + flag + " ]; do sleep 0.01; done"), proc::Capture::kCombined);
  // The join must come before `seen` is read, as the watcher thread writes it.
  watcher.join();
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->commandLine, "sh -c while [ ! -s " + flag + " ]; do sleep 0.01; done");
  EXPECT_GT(seen->pid, 0);
}

TEST_F(RunTest, InterruptKillsTheWholeGroupAndReapsIt) {
  std::string pidFile = Path("grandchild");
  // The background sleep is a grandchild that would outlive a kill aimed at the shell alone. The
  // cases differ in what Run is waiting on: open pipes, a child that has closed its pipes but
  // still runs, and no captured output at all.
  struct Case {
    const char* name;
    std::string script;
    proc::Capture capture;
  } cases[] = {
      {"while reading output", "sleep 1000 & echo $! > " + pidFile + "; sleep 1000",
       proc::Capture::kCombined},
      {"after the output closed",
       "exec >/dev/null 2>&1; sleep 1000 & echo $! > " + pidFile + "; sleep 1000",
       proc::Capture::kSeparate},
      {"discarding output", "sleep 1000 & echo $! > " + pidFile + "; sleep 1000",
       proc::Capture::kDiscard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid file left by the previous case would set off the interrupter before this child is up.
    fs::remove(pidFile);
    std::thread interrupter = InterruptWhenExists(pidFile);
    clk::TimePoint start = clk::Real().Now();
    try {
      (void)proc::Run(Sh(c.script), c.capture);
      ADD_FAILURE() << "Run returned";
    } catch (const clk::Interrupted& e) {
      EXPECT_STREQ(e.what(), "interrupted by signal");
    }
    interrupter.join();
    EXPECT_LT(clk::Real().Now() - start, 20s);
    int grandchild = std::stoi(test_support::ReadFile(pidFile));
    EXPECT_TRUE(DeadWithin(grandchild, 10s));
    EXPECT_FALSE(proc::Running());
    // Without this, the next case would throw at once and its script would not write the pid file.
    clk::ClearInterrupt();
  }
}

TEST_F(RunTest, ChildIgnoringTermIsKilledAfterTheGrace) {
  std::string ready = Path("ready");
  std::thread interrupter = InterruptWhenExists(ready);
  clk::TimePoint start = clk::Real().Now();
  // The ignored TERM is inherited by sleep, so only KILL ends the group. The trap is set before
  // the ready file is written, so the interrupt cannot come first.
  EXPECT_THROW((void)proc::Run(Sh("trap '' TERM; echo x > " + ready + "; sleep 1000"),
                               proc::Capture::kCombined),
               clk::Interrupted);
  interrupter.join();
  clk::Duration took = clk::Real().Now() - start;
  // Slightly under the 1 s grace, to leave room for timing differences; a KILL sent without
  // waiting would fall well below it.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
}

TEST_F(RunTest, HardDeadlineEndsTheChildWithTimedOut) {
  clk::SetHardDeadline(clk::Real().Now() + 200ms);
  try {
    (void)proc::Run(Sh("sleep 1000"), proc::Capture::kSeparate);
    ADD_FAILURE() << "Run returned";
  } catch (const clk::Interrupted& e) {
    // The exception type is the same as for an interrupt; only the text tells the two apart.
    EXPECT_STREQ(e.what(), "timed out");
  }
}

TEST_F(RunTest, PendingInterruptStartsNothing) {
  std::string marker = Path("ran");
  clk::RequestInterrupt();
  EXPECT_THROW((void)proc::Run(Sh("touch " + marker), proc::Capture::kDiscard), clk::Interrupted);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunTest, OwnLimitKillsTheGroupAndKeepsTheOutputSoFar) {
  std::string pidFile = Path("grandchild");
  clk::TimePoint start = clk::Real().Now();
  // The grandchild holds the output pipe too, so killing only the shell would leave Run reading
  // until that sleep ended.
  proc::Result r = proc::Run(Sh("echo early; sleep 1000 & echo $! > " + pidFile + "; sleep 1000"),
                             proc::Capture::kCombined, 300ms);
  EXPECT_LT(clk::Real().Now() - start, 5s);
  EXPECT_EQ(r.out, "early\n");
  EXPECT_EQ(r.error.Message(), "timed out after 300ms");
  EXPECT_TRUE(r.error.IsExitFailure());
  EXPECT_TRUE(DeadWithin(std::stoi(test_support::ReadFile(pidFile)), 10s));
  // A child done in time is not touched by its limit.
  proc::Result quick = proc::Run(Sh("echo fine"), proc::Capture::kCombined, 30s);
  EXPECT_FALSE(quick.error);
  EXPECT_EQ(quick.out, "fine\n");
}

// Records what the observer is told, as the run's record does.
struct Seen {
  std::string commandLine;
  int pid = 0;
  std::string out, err, error;
  bool interrupted = false;
};
// Installs itself for its own lifetime and puts the previous observer back, so nested recorders
// must be destroyed in reverse order, as scoped locals are.
class Recorder : public proc::Observer {
 public:
  Recorder() : previous_(proc::SetObserver(this)) {}
  ~Recorder() override { proc::SetObserver(previous_); }
  void Started(const proc::Command& cmd, int pid) override {
    started.push_back(proc::CommandLine(cmd) + " " + std::to_string(pid));
  }
  void Finished(const proc::Ended& e) override {
    // Ended holds references valid only during the call, so the strings are copied here.
    seen.push_back(Seen{proc::CommandLine(e.cmd), e.pid, e.out, e.stderrText, e.error.Message(),
                        e.interrupted});
  }
  std::vector<std::string> started;
  std::vector<Seen> seen;

 private:
  // Declared after the vectors, so they are already constructed when the initialiser installs this
  // object as observer.
  proc::Observer* previous_;
};

TEST_F(RunTest, ObserverSeesEveryChildHoweverItEnds) {
  Recorder rec;
  (void)proc::Run(Sh("echo out; echo err >&2; exit 3"), proc::Capture::kSeparate);
  (void)proc::Run({"no-such-program-here", {"no-such-program-here", "x"}},
                  proc::Capture::kCombined);
  std::string ready = Path("ready");
  std::thread interrupter = InterruptWhenExists(ready);
  // "partial" is written before the ready file, so it is already in the pipe when the interrupt
  // comes.
  EXPECT_THROW((void)proc::Run(Sh("echo partial; echo x > " + ready + "; sleep 1000"),
                               proc::Capture::kCombined),
               clk::Interrupted);
  interrupter.join();
  clk::ClearInterrupt();

  // Fatal on mismatch, because the checks below index the entries in the order of the three runs.
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.started.size(), 2u);  // the missing program never started
  EXPECT_EQ(rec.seen[0].commandLine, "sh -c echo out; echo err >&2; exit 3");
  EXPECT_GT(rec.seen[0].pid, 0);
  EXPECT_EQ(rec.seen[0].out, "out\n");
  EXPECT_EQ(rec.seen[0].err, "err\n");
  EXPECT_EQ(rec.seen[0].error, "exit status 3");
  EXPECT_EQ(rec.seen[1].pid, 0);
  EXPECT_EQ(rec.seen[1].error,
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(rec.seen[2].interrupted);
  EXPECT_EQ(rec.seen[2].out, "partial\n");
}

// Starts no child, so it does without the fixture and removes its own variable at the end.
TEST(Env, TellsAbsentFromEmpty) {
  setenv("WEXEL_PROC_EMPTY", "", 1);
  unsetenv("WEXEL_PROC_ABSENT");
  EXPECT_EQ(proc::LookupEnv("WEXEL_PROC_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(proc::LookupEnv("WEXEL_PROC_ABSENT"), std::nullopt);
  std::vector<std::string> env = proc::Environ();
  // A variable that is set but empty appears as its name followed by a bare "=".
  EXPECT_NE(std::find(env.begin(), env.end(), "WEXEL_PROC_EMPTY="), env.end());
  unsetenv("WEXEL_PROC_EMPTY");
}

}  // namespace
