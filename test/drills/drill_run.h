// One run of the real e2e executable against the simulated cluster, started in
// the background so a drill can watch the sim's journal and send signals at a
// chosen moment, then check what the run left: exit status, reports, cluster
// state and processes. The run sits in a scratch copy of the repository layout
// (test/e2e to start from, test/testdata linked to the repository's), with the
// sim's tool links first on PATH and a state home of its own.
//
// Example:
//   drills::SuiteRun run("deployments: [{name: x, neverAvailable: true}]\n");
//   run.Start({"--focus=TestRemoteRegistryWexelCR"});
//   auto entry = run.WaitForJournal(drills::Invoked("kubectl create ns test-ns-remote-registry"));
//   run.Signal(SIGINT);
//   std::optional<int> status = run.WaitExit(std::chrono::seconds(60));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/testing/sim_process.h"

namespace drills {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One line of the sim's journal.
struct JournalEntry {
  std::size_t index = 0;  // position in the journal, from 0
  std::string tool;
  std::vector<std::string> args;
  std::chrono::system_clock::time_point time;  // when the invocation started (ms)
  int pid = 0;

  // "tool arg arg ...", the way a transcript shows it.
  std::string Line() const;
};

using EntryMatch = std::function<bool(const JournalEntry&)>;
// Matches an entry whose Line() starts with `prefix`.
EntryMatch Invoked(std::string prefix);

class SuiteRun {
 public:
  // `scenario`: the sim's scenario text; empty for a healthy cluster.
  explicit SuiteRun(const std::string& scenario = "");
  // Kills whatever the run left alive (by pid), so a failed drill leaks nothing.
  ~SuiteRun();
  SuiteRun(const SuiteRun&) = delete;
  SuiteRun& operator=(const SuiteRun&) = delete;

  // Starts e2e in a session of its own with --no-color, --junit-report and `args`;
  // stdout and stderr go to files.
  void Start(const std::vector<std::string>& args);

  // The journal as it is now.
  std::vector<JournalEntry> Journal() const;
  // Polls the journal until an entry after `after` (an index; none: from the
  // start) matches, for at most `bound`; nullopt when none came.
  std::optional<JournalEntry> WaitForJournal(const EntryMatch& match,
                                             std::optional<std::size_t> after = std::nullopt,
                                             Seconds bound = std::chrono::seconds(120)) const;
  // Waits until process `pid` is gone or a zombie, at most `bound`.
  static bool WaitProcessGone(int pid, Seconds bound = std::chrono::seconds(30));

  // Sends `sig` to the e2e process alone and notes when.
  void Signal(int sig);
  std::chrono::system_clock::time_point LastSignalWall() const { return signalWall_; }
  Clock::time_point LastSignalSteady() const { return signalSteady_; }

  // Reaps e2e within `bound`; its decoded status (128 + signal when killed), or
  // nullopt when it was still running (it is then killed).
  std::optional<int> WaitExit(Seconds bound);
  Clock::time_point Started() const { return started_; }
  std::chrono::system_clock::time_point StartedWall() const { return startedWall_; }
  Clock::time_point Exited() const { return exited_; }

  std::string Stdout() const;
  std::string Stderr() const;
  std::string JunitPath() const { return home_.Dir() + "/junit.xml"; }
  // Polls the standard-output file until it holds `text`, at most `bound`.
  bool WaitForStdout(std::string_view text, Seconds bound = std::chrono::seconds(30)) const;

  // Whether the cluster holds the object, from the sim's state file.
  bool Exists(const std::string& kind, const std::string& ns, const std::string& name) const;

  // Live (non-zombie) processes this run started: in e2e's process group or
  // session, or carrying this run's state home in their environment or its
  // directory in their command line. "pid cmdline" each.
  std::vector<std::string> Leftovers() const;

  const sim::testing::SimHome& Home() const { return home_; }
  pid_t Pid() const { return pid_; }

 private:
  sim::testing::SimHome home_;
  std::string root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_{};
  std::chrono::system_clock::time_point startedWall_{};
  Clock::time_point exited_{};
  std::chrono::system_clock::time_point signalWall_{};
  Clock::time_point signalSteady_{};
};

}  // namespace drills
