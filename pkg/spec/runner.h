// Running the registered tree: the options a run takes, the reports it returns,
// and the entry points the harness and the runner's own tests call. The test
// seam is Run(): it takes an explicit list of top-level containers, an output
// stream and options, so synthetic trees run in-process under a fake clock.
//
// Example:
//   spec::Options opts;
//   opts.out = tmp;  // any FILE*
//   spec::SuiteReport r = spec::Run("demo", {{"top", true, [] { spec::It("a", [] {}); }}}, opts);
//   bool ok = r.succeeded;
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/spec/record.h"
#include "pkg/text/error.h"

namespace spec {

// Skip reasons, as reports show them.
inline constexpr std::string_view kSkipOrdered =
    "Spec skipped because an earlier spec in an ordered container failed";
inline constexpr std::string_view kSkipFiltered =
    "Spec skipped because it does not match --focus or matches --skip";
inline constexpr std::string_view kSkipFailFast =
    "Spec skipped because an earlier spec failed and --fail-fast is set";
inline constexpr std::string_view kSkipInterrupted =
    "Spec skipped because the suite was interrupted";
inline constexpr std::string_view kSkipTimedOut = "Spec skipped because the suite timed out";

enum class State { kPassed, kFailed, kSkipped, kInterrupted, kTimedOut };
// "passed", "failed", "skipped", "interrupted", "timedout".
std::string_view StateName(State s);

enum class NodeKind { kIt, kBeforeAll, kAfterAll, kCleanup };
// "It", "BeforeAll", "AfterAll", "DeferCleanup".
std::string_view NodeKindName(NodeKind k);

struct Location {
  std::string file;
  int line = 0;
};

struct Failure {
  std::string message;
  Location location;  // of the failing call
  NodeKind node = NodeKind::kIt;
  Location nodeLocation;        // where the failing node was registered
  State kind = State::kFailed;  // kFailed, kInterrupted or kTimedOut
  // For a stop: the announced wait in progress (what, for how long, the
  // last answer), then the command that was running, how long it ran and the
  // tail of its output; empty when neither was.
  std::string stoppedCommand{};
};

struct Step {
  std::string text;
  std::chrono::system_clock::time_point time;
  // How much progress output the spec had captured when the step began, so
  // reports can interleave steps and output in the order they happened.
  std::size_t outputOffset = 0;
};

struct SpecReport {
  std::vector<std::string> containers;  // outermost first
  std::string text;
  Location location;
  State state = State::kSkipped;
  clk::Duration runTime{};
  std::chrono::system_clock::time_point startTime{};
  std::vector<Failure> failures;  // the first one decides the state
  std::string skipReason;
  std::vector<Step> steps;
  std::string output;  // what the progress writer captured
  // Where the diagnostics of its first failure went (empty: none taken), and
  // the files there, relative to that directory, the index first.
  std::string diagnosticsDir;
  std::vector<std::string> diagnosticsFiles;

  // Container texts and the spec text joined with blanks.
  std::string FullText() const;
};

struct SuiteReport {
  std::string description;
  bool succeeded = false;
  std::uint64_t seed = 0;
  bool randomized = false;
  bool dryRun = false;
  std::chrono::system_clock::time_point startTime{};
  clk::Duration runTime{};
  std::vector<SpecReport> specs;    // in the order they were considered
  std::vector<std::string> errors;  // tree-building errors and report-writing errors
  // What may be a mistake but fails nothing alone: "no spec matches the filters ...".
  std::vector<std::string> warnings;
  std::string interruption;  // why the run stopped early, empty otherwise
  int signal = 0;            // SIGINT or SIGTERM when one stopped the run
  // Every child, node and announced wait, in the order they ended.
  std::vector<CommandRecord> commands;
  std::vector<NodeSpan> nodes;
  std::vector<WaitSpan> waits;

  int Count(State s) const;
  // Specs whose nodes ran (passed, failed, interrupted or timed out).
  int Ran() const;
};

struct Options {
  bool verbose = false;
  std::vector<std::string> focus;  // RE2 patterns, any must match the full text
  std::vector<std::string> skip;   // RE2 patterns, none may match
  bool failFast = false;
  bool randomizeAll = false;
  std::optional<std::uint64_t> seed;
  clk::Duration timeout = std::chrono::hours(1);
  clk::Duration gracePeriod = std::chrono::seconds(30);
  std::string junitReport;  // path; empty: none
  std::string jsonReport;   // path; empty: none
  std::string htmlReport;   // path; empty: none
  // Where diagnostics go at a spec's first failure; empty: none are taken.
  std::string diagnosticsDir;
  bool dryRun = false;
  bool noColor = false;
  bool failOnEmpty = false;  // a run in which no spec ran fails

  // Not command-line options: where the report goes, whether the run owns
  // SIGINT/SIGTERM/SIGUSR1 (tests running in-process turn it off), and a fixed
  // wall-clock start so golden tests get stable step timestamps.
  std::FILE* out = stdout;
  bool handleSignals = true;
  std::optional<std::chrono::system_clock::time_point> wallStart;
};

// A top-level container as recorded at start-up.
struct TopLevel {
  std::string text;
  bool ordered = false;
  std::function<void()> body;
  std::source_location where = std::source_location::current();
};

// The containers registered at namespace scope, in registration order.
const std::vector<TopLevel>& Registered();

// Builds the tree from `tree` (running the container bodies), runs it and
// writes the console report to options.out and the files the options name.
SuiteReport Run(std::string_view description, const std::vector<TopLevel>& tree,
                const Options& options);

// Writes the HTML report of `r` to `path` (what --html-report does at the
// end of a run, also an interrupted one); links to diagnostics are relative
// to the page's directory.
text::Error WriteHtmlReport(const SuiteReport& r, const std::string& path);

// The options the harness parsed (defaults until SetOptions is called).
const Options& CurrentOptions();
void SetOptions(Options options);

// Runs the registered tree with the current options; true when every spec and
// hook passed. The whole report stays available through LastReport().
bool RunSpecs(std::string_view description);

// The report of the latest RunSpecs in this process; nullptr before the first.
const SuiteReport* LastReport();

// True when NO_COLOR is set to a non-empty value (an empty one does not count).
bool NoColorEnv();

// Exit statuses of a suite executable, so CI can tell the outcomes apart.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;  // a spec or hook failed, or timed out
inline constexpr int kExitUsage = 2;   // bad option or unusable setup; nothing ran
// 128 + the signal (130 for SIGINT, 143 for SIGTERM) once clean-up and reports are done.
int SignalExitStatus(int signal);

// The process's exit status for a run: `harnessStatus` is what the harness
// returned; `report` the run's report, or nullptr when no run happened. A
// signal wins over everything else; otherwise any harness failure is kExitFailed.
int ExitStatus(int harnessStatus, const SuiteReport* report);

// What an executable adds to the runner's command line: its own boolean flags,
// its options that take one word of a fixed set, the environment variables it
// reads and its version, shown by --help and --version. The runner itself
// ignores them.
struct Flag {
  std::string name;  // "--skip-preflight"
  std::string description;
  bool* value = nullptr;  // set to true when the flag is given
};
// "--settle=poll": any other word is a usage error.
struct Choice {
  std::string name;  // "--settle"
  std::string description;
  std::vector<std::string> words;
  std::optional<std::string>* value = nullptr;  // set to the word when the option is given
};
struct EnvironmentVariable {
  std::string name;
  std::string description;
};
struct CommandLine {
  std::vector<Flag> flags;
  std::vector<EnvironmentVariable> environment;
  std::string version;  // printed by --version; empty: no --version option
  std::vector<Choice> choices;
};

// The "Exit status:" section of --help, one line per status above.
std::string ExitStatusHelp();

// Parses the runner's command-line options (the harness has removed its own).
// `exit` is set when the process should end now: after --help or --version
// (status 0, the text in `message`) or on a bad option, an unwritable report
// path or diagnostics directory (kExitUsage, the reason in `message`). Report paths are made
// absolute and checked: the directory exists and is writable, the path is no directory.
struct FlagsResult {
  Options options;
  bool exit = false;
  int status = 0;
  std::string message;
};
FlagsResult ParseFlags(int argc, const char* const argv[], const CommandLine& extra = {});

// Why a report could not be written to `path` (absolute): a missing or
// unwritable directory, or a directory at the path itself; absent when it can.
text::Error CheckReportPath(const std::string& path);

// Why diagnostics could not be gathered under `path` (absolute): a part of it
// that is no directory, or a directory that takes no new entry where the
// first missing one would be made (tried with a probe directory, removed
// again); absent when it can. An existing directory is left as it is.
text::Error CheckDiagnosticsDir(const std::string& path);

}  // namespace spec
