// Child processes without a shell: start a program found on PATH with an
// argument vector, optional working directory and environment, stdin from
// /dev/null, capture its output in one of four modes, and wait. Each child runs
// in its own process group; an interrupt (clk::RequestInterrupt, or the hard
// deadline of pkg/clock) kills the group, TERM then KILL after a short grace,
// reaps it and throws clk::Interrupted.
//
// Example:
//   proc::Result r = proc::Run({"kubectl", {"kubectl", "get", "ns"}}, proc::Capture::kSeparate);
//   if (r.error) fmt::print("{}: {}\n", r.error, r.stderrText);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/text/error.h"

namespace proc {

struct Command {
  // Looked up on this process's PATH (not on `env`'s) unless it contains a '/'.
  std::string program;
  std::vector<std::string> args;  // argv, program name first; empty: {program}
  // Working directory; unset or empty: inherit. Default initialisers let
  // `{"kubectl", {...}}` compile under -Wextra.
  std::optional<std::string> dir{};
  // "NAME=value" entries; unset: inherit. For a repeated name the later entry wins.
  std::optional<std::vector<std::string>> env{};
};

enum class Capture {
  kCombined,    // stdout and stderr into one pipe, in write order -> Result::out
  kSeparate,    // stdout -> Result::out, stderr -> Result::stderrText
  kStdoutOnly,  // stdout -> Result::out, stderr dropped
  kDiscard,     // both dropped
};

struct Result {
  std::string out;         // stdout, or both streams under kCombined
  std::string stderrText;  // stderr under kSeparate, else empty
  // Absent on success. Kind kStart when the program could not start
  //   (`exec: "kubectl": executable file not found in $PATH`,
  //    `fork/exec /x/kubectl: permission denied`, `chdir /nope: no such file or directory`);
  // kind kExit when it ran and ended unsuccessfully (`exit status 1`, `signal: killed`).
  text::Error error;
};

// Runs the command to its end. Output is kept whole in memory; a child writing
// any amount to either stream never deadlocks. Output is read until every
// writer has closed it, so a background grandchild still holding the pipe keeps
// Run waiting (as Go's exec does) until it exits or an interrupt comes. Throws
// clk::Interrupted when the run is interrupted or the hard deadline passes,
// after the child's group got TERM, up to 1 s of real time, KILL, and was reaped;
// with an interrupt already pending nothing is started.
Result Run(const Command& cmd, Capture capture);

// As Run, but a child still running `limit` (real time) after its start has
// its group killed (TERM, then KILL) and the result carries the output so far
// and the kExit error "timed out after <limit>"; nothing is thrown for that.
// An interrupt still throws. A zero or negative limit kills at once.
Result Run(const Command& cmd, Capture capture, clk::Duration limit);

// The argument vector joined with single blanks, unquoted.
std::string CommandLine(const Command& cmd);

// The environment of this process, in order, as "NAME=value" entries.
std::vector<std::string> Environ();
// Looks up a variable, telling absent (nullopt) from present-but-empty.
std::optional<std::string> LookupEnv(const char* name);

// Where Run would find `program` on this process's PATH, or the start error
// Run would return for it (not found, or found only relative to the current
// directory). A program holding a '/' is returned as is.
struct Found {
  std::string path;
  text::Error error;
};
Found LookPath(const std::string& program);

// What runs right now, for the runner's progress report (SIGUSR1).
struct RunningChild {
  std::string commandLine;
  clk::TimePoint started;
  int pid = 0;
};
std::optional<RunningChild> Running();

// Every child Run starts (or fails to start), as an observer sees it when it
// has ended. The references live only for the call.
struct Ended {
  const Command& cmd;
  int pid = 0;  // 0 when it never started
  clk::TimePoint started;
  clk::Duration took{};
  const std::string& out;
  const std::string& stderrText;
  const text::Error& error;  // as in Result
  // The run stopped it (interrupt, hard deadline); the output is what came so
  // far and Run is about to throw.
  bool interrupted = false;
};

// The run's record, the live status line and the stop report watch children
// through this. Called on the thread that runs them; must not throw.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Started(const Command& cmd, int pid) = 0;
  virtual void Finished(const Ended& e) = 0;
};

// Installs `o` (null: none) and returns the one it replaces.
Observer* SetObserver(Observer* o);

}  // namespace proc
