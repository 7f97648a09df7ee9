// The console report: header, one line per spec, failure blocks and the summary.
#include <fmt/format.h>

#include "pkg/spec/internal/tree.h"
#include "pkg/text/text.h"

namespace spec::internal {
namespace {

// Writes the console side of a run to a FILE*, in colour when asked. The header, the spec lines
// and the summary are separate print functions, and each flushes before it returns, so its text is
// not held back in the stream's buffer. FailureBlock only builds a string, which PrintSpecLine
// sets between two rules. No state is kept between calls: each print function makes its own
// Palette from the colour flag and reads the rest from the report it is given.
constexpr std::string_view kRule = "------------------------------";

}  // namespace

// There is no default case, so a compiler's switch warnings can point at a state added later
// without a tag. A value outside the listed ones ends at UNKNOWN.
std::string_view StateTag(State s) {
  switch (s) {
    case State::kPassed:
      return "PASSED";
    case State::kFailed:
      return "FAILED";
    case State::kSkipped:
      return "SKIPPED";
    case State::kInterrupted:
      return "INTERRUPTED";
    case State::kTimedOut:
      return "TIMEDOUT";
  }
  return "UNKNOWN";
}

// The strings are positional, so their order must follow the fields of Palette. With colour off
// the callers keep the same format strings and fill them from a value-initialised Palette.
Palette Colors(bool on) {
  if (!on) return Palette{};
  return Palette{"\x1b[32m", "\x1b[31m", "\x1b[36m", "\x1b[33m", "\x1b[1m", "\x1b[0m"};
}

// Goes through a floating-point duration, so fractions survive: 1500 ms gives "1.500". Callers add
// the unit.
std::string Seconds(clk::Duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

void PrintHeader(std::FILE* out, const SuiteReport& r, int willRun, int total, bool color) {
  auto pal = Colors(color);
  fmt::print(out, "Running Suite: {}{}{}\n", pal.bold, r.description, pal.reset);
  fmt::print(out, "Random Seed: {}{}\n", r.seed, r.randomized ? " (randomized all)" : "");
  fmt::print(out, "Will run {} of {} specs\n", willRun, total);
  std::fflush(out);
}

std::string FailureBlock(const SpecReport& s) {
  std::string out = fmt::format("{}\n  {}:{}\n", s.FullText(), s.location.file, s.location.line);
  if (!s.steps.empty()) {
    out += "\n  Steps:\n";
    for (const Step& st : s.steps) {
      out += fmt::format("    STEP: {} @ {}\n", st.text, FormatTimestamp(st.time));
    }
  }
  if (!s.output.empty()) {
    out += "\n  Captured progress output:\n";
    out += text::Indent(s.output, "    ");
  }
  // The first failure stands unmarked and later ones are tagged as additional. Each shows its own
  // kind, which may differ from the spec's state.
  for (size_t i = 0; i < s.failures.size(); ++i) {
    const Failure& f = s.failures[i];
    out += fmt::format("\n  [{}] {}in [{}] at: {}:{}\n", StateTag(f.kind),
                       i == 0 ? "" : "(additional failure) ", NodeKindName(f.node), f.location.file,
                       f.location.line);
    out += text::Indent(f.message, "    ");
    if (!f.stoppedCommand.empty()) out += text::Indent(f.stoppedCommand, "    ");
  }
  if (!s.diagnosticsDir.empty()) {
    out += fmt::format("\n  Diagnostics: {}{}\n", s.diagnosticsDir,
                       s.diagnosticsFiles.empty() ? " (none collected)" : "");
  }
  return out;
}

void PrintSpecLine(std::FILE* out, const SpecReport& s, bool dryRun, bool verbose, bool color) {
  auto pal = Colors(color);
  // Skipped is tested before dryRun, so a skipped spec is reported as skipped in a dry run too.
  if (s.state == State::kSkipped) {
    // Specs left out by --focus/--skip are noise unless asked for.
    if (s.skipReason == kSkipFiltered && !verbose) return;
    fmt::print(out, "{}S [SKIPPED]{} {}\n  {}\n", pal.cyan, pal.reset, s.FullText(), s.skipReason);
  } else if (dryRun) {
    fmt::print(out, "{}• [DRY-RUN]{} {}\n", pal.green, pal.reset, s.FullText());
  } else if (s.state == State::kPassed) {
    fmt::print(out, "{}• [PASSED]{} [{} seconds] {}\n", pal.green, pal.reset, Seconds(s.runTime),
               s.FullText());
  } else {
    // Every state other than skipped or passed ends here in a real run, and the tag tells them
    // apart.
    fmt::print(out, "{}• [{}]{} [{} seconds] {}\n{}\n{}{}\n", pal.red, StateTag(s.state), pal.reset,
               Seconds(s.runTime), s.FullText(), kRule, FailureBlock(s), kRule);
  }
  std::fflush(out);
}

void PrintSummary(std::FILE* out, const SuiteReport& r, bool color) {
  auto pal = Colors(color);
  fmt::print(out, "\n");
  if (!r.interruption.empty())
    fmt::print(out, "{}Run stopped: {}{}\n", pal.yellow, r.interruption, pal.reset);
  // Interrupted and timed-out specs count as failures: 2 failed and 1 timed out give 3.
  int failed = r.Count(State::kFailed) + r.Count(State::kInterrupted) + r.Count(State::kTimedOut);
  if (failed > 0) {
    fmt::print(out, "{}Summarizing {} Failure{}:{}\n", pal.red, failed, failed == 1 ? "" : "s",
               pal.reset);
    for (const SpecReport& s : r.specs) {
      // The list goes by recorded failures rather than by state, and gives only the location of
      // the first one.
      if (s.failures.empty()) continue;
      const Failure& f = s.failures.front();
      fmt::print(out, "  {}[{}]{} {}\n  {}:{}\n", pal.red, StateTag(s.state), pal.reset,
                 s.FullText(), f.location.file, f.location.line);
    }
    fmt::print(out, "\n");
  }
  for (const std::string& w : r.warnings) {
    fmt::print(out, "{}Warning: {}{}\n", pal.yellow, w, pal.reset);
  }
  for (const std::string& e : r.errors) fmt::print(out, "{}Error: {}{}\n", pal.red, e, pal.reset);
  // This branch returns early, so it needs its own flush. Warnings and errors are already printed
  // by then, in both kinds of run.
  if (r.dryRun) {
    // Nothing ran, so nothing passed: say what a real run would do.
    fmt::print(out, "Would run {} of {} Specs (dry run, none ran)\n", r.Ran(), r.specs.size());
    fmt::print(out, "{}{}{} -- {} Would run | {} Skipped\n", r.succeeded ? pal.green : pal.red,
               r.succeeded ? "DRY-RUN" : "FAIL!", pal.reset, r.Ran(), r.Count(State::kSkipped));
    std::fflush(out);
    return;
  }
  fmt::print(out, "Ran {} of {} Specs in {} seconds\n", r.Ran(), r.specs.size(),
             Seconds(r.runTime));
  fmt::print(out, "{}{}{} -- {} Passed | {} Failed | {} Skipped\n",
             r.succeeded ? pal.green : pal.red, r.succeeded ? "SUCCESS!" : "FAIL!", pal.reset,
             r.Count(State::kPassed), failed, r.Count(State::kSkipped));
  std::fflush(out);
}

}  // namespace spec::internal
