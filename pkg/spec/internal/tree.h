// The runner's private state: the tree being built or run, the node running
// now, and the exception the failure handler throws. Only pkg/spec includes it.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/spec/runner.h"

namespace spec::internal {

// Thrown by Fail; deliberately not a std::exception so that code catching
// std::exception for its own reasons cannot swallow a failed assertion.
struct FailureException {};

struct Hook {
  std::function<void()> body;
  std::source_location where;
};

struct Node {
  bool isSpec = false;
  std::string text;
  bool ordered = false;
  std::function<void()> body;  // spec body
  std::source_location where;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;  // containers and specs, in order
  std::vector<Hook> beforeAll;
  std::vector<Hook> afterAll;

  // Run bookkeeping of a container.
  bool entered = false;        // its before-all hooks have been attempted
  bool closed = false;         // its after-all hooks have run
  std::vector<Hook> cleanups;  // registered from its hooks; run after its after-all
};

Location ToLocation(const std::source_location& where);

// Who is building or running; the public API reads it. One thread only.
struct Context {
  Node* building = nullptr;                         // container whose body runs
  std::vector<std::string>* buildErrors = nullptr;  // set while a run builds its tree
  SpecReport* spec = nullptr;                       // spec whose nodes run
  bool inNode = false;
  NodeKind node = NodeKind::kIt;
  std::source_location nodeWhere;
  std::vector<Hook>* cleanups = nullptr;  // where DeferCleanup goes now
  std::FILE* out = stdout;
  bool verbose = false;
  bool color = false;
  // Wall time is derived from pkg/clock so a fake clock gives stable timestamps.
  std::chrono::system_clock::time_point wallStart{};
  clk::TimePoint clockStart{};
};
Context& Ctx();

std::chrono::system_clock::time_point WallNow();

// "2026-12-15 03:42:00.123" (UTC).
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// "2026-12-15T03:42:00.123Z" (RFC 3339, UTC), for machine-read reports.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
// "2026-12-15T03:42:00" (UTC, ISO 8601 without zone, as JUnit's schema has it).
std::string FormatIsoTimestamp(std::chrono::system_clock::time_point t);

// What the SIGUSR1 progress report shows; written by the main thread, read by
// the signal-watching thread, hence the mutex.
struct Progress {
  std::mutex mu;
  clk::TimePoint runStart{};
  bool running = false;
  std::string spec;
  NodeKind node = NodeKind::kIt;
  Location nodeLocation;
  std::string lastStep;
  clk::TimePoint specStart{};
  clk::TimePoint nodeStart{};
  std::string wait;  // the announced wait in progress, empty for none
  clk::TimePoint waitUntil{};
  bool waitFixed = false;
};
Progress& CurrentProgress();

// Console colours; empty strings when colour is off.
struct Palette {
  const char* green = "";
  const char* red = "";
  const char* cyan = "";
  const char* yellow = "";
  const char* bold = "";
  const char* reset = "";
};
Palette Colors(bool on);

// A spec's state as the reports tag it: "PASSED", "TIMEDOUT".
std::string_view StateTag(State s);

// Seconds with millisecond precision, as reports show them: "1.234".
std::string Seconds(clk::Duration d);

// Console report pieces (console.cc).
void PrintHeader(std::FILE* out, const SuiteReport& r, int willRun, int total, bool color);
void PrintSpecLine(std::FILE* out, const SpecReport& s, bool dryRun, bool verbose, bool color);
void PrintSummary(std::FILE* out, const SuiteReport& r, bool color);
std::string FailureBlock(const SpecReport& s);

// File reports (reports.cc).
std::string JUnitXml(const SuiteReport& r);
std::string JsonReport(const SuiteReport& r);
// One self-contained page (html.cc); links to diagnostics are made relative
// to `reportDir`, where the page will be written.
std::string HtmlReport(const SuiteReport& r, const std::string& reportDir);

// Signals for the run (signals.cc): installs the handlers and the
// progress-report thread on construction, restores everything on destruction.
class SignalScope {
 public:
  SignalScope(bool enable, std::FILE* out);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  bool enabled_ = false;
};
// SIGINT/SIGTERM received since the scope began, and the last one's number.
int SignalCount();
int LastSignal();
std::string ProgressReport();

}  // namespace spec::internal
