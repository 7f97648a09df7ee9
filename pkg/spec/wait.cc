// Announced waits: the -v lines, the status line's wait and the timeline spans.
#include "pkg/spec/wait.h"

#include <fmt/format.h>

#include <exception>

#include "pkg/spec/internal/recorder.h"
#include "pkg/spec/internal/tree.h"
#include "pkg/text/duration.h"
#include "pkg/text/text.h"

namespace spec {
namespace {

// "60s" reads better than Go's "1m0s" for the fixed delays.
std::string Short(clk::Duration d) {
  // Any whole number of seconds takes this path, so 180 s gives "180s" and zero gives "0s"; 1500
  // ms falls through and gives "1.5s".
  if (d % std::chrono::seconds(1) == clk::Duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return text::FormatDuration(d);
}

// A long answer (a whole JSON document) is cut; one line, quoted.
std::string Brief(std::string_view s) {
  constexpr size_t kMax = 200;
  std::string_view t = text::TrimSpace(s);
  // The limit counts bytes after trimming and before quoting: a 250-byte answer shows its first
  // 200 and then "(and 50 more bytes)".
  if (t.size() <= kMax) return text::Quote(t);
  return text::Quote(t.substr(0, kMax)) + fmt::format(" (and {} more bytes)", t.size() - kMax);
}

void ShowWait(const std::string& what, clk::TimePoint until, bool fixed) {
  auto& p = internal::CurrentProgress();
  // The three fields change under one lock, so a reader that takes it never sees one wait's text
  // with another's deadline.
  std::lock_guard lock(p.mu);
  p.wait = what;
  p.waitUntil = until;
  p.waitFixed = fixed;
}

void ClearWait() {
  auto& p = internal::CurrentProgress();
  std::lock_guard lock(p.mu);
  // Only the text is reset; the deadline and the fixed flag keep their old values until the next
  // ShowWait.
  p.wait.clear();
}

void Verbose(const std::string& line) {
  auto& c = internal::Ctx();
  if (!c.verbose || c.spec == nullptr) return;
  fmt::print(c.out, "{}\n", line);
  std::fflush(c.out);
}

void Record(std::string what, bool fixed, clk::Duration limit, clk::TimePoint start) {
  internal::Recorder* rec = internal::CurrentRecorder();
  if (rec == nullptr || internal::Ctx().spec == nullptr) return;
  // The span's length is measured at this call, so callers must record a wait as soon as it ends.
  rec->AddWait(
      WaitSpan{std::move(what), fixed, limit, rec->Spec(), rec->Offset(start), clk::Since(start)});
}

// Tells the run's recorder that an exception ended this wait.
void NoteStopped(std::string_view what, clk::TimePoint start, clk::Duration limit, bool polling,
                 const std::optional<std::string>& last) {
  internal::Recorder* rec = internal::CurrentRecorder();
  if (rec == nullptr || internal::Ctx().spec == nullptr) return;
  rec->StopWait(StoppedWaitReport(what, std::chrono::round<std::chrono::seconds>(clk::Since(start)),
                                  limit, polling, last));
}

}  // namespace

std::string StoppedWaitReport(std::string_view what, clk::Duration spent, clk::Duration limit,
                              bool polling, const std::optional<std::string>& last) {
  std::string out =
      fmt::format("The wait in progress when the node was stopped: {}, {} of {} spent", what,
                  Short(spent), Short(limit));
  if (!polling) return out;
  // An unset `last` means no attempt has answered; an empty answer still counts as one and is
  // shown quoted.
  return out + (last ? ", last answer: " + Brief(*last) : ", no answer yet");
}

std::string FixedWaitLine(clk::Duration d, std::string_view why) {
  return fmt::format("waiting {} {}", Short(d), why);
}

std::string PollingWaitLine(std::string_view what, clk::Duration spent, clk::Duration limit,
                            std::string_view last) {
  return fmt::format("still waiting for {}: {} of {} spent, last answer: {}", what, Short(spent),
                     Short(limit), Brief(last));
}

void FixedWait(clk::Duration d, std::string_view why) {
  if (d <= clk::Duration::zero()) {
    clk::Sleep(d);
    return;
  }
  std::string line = FixedWaitLine(d, why);
  Verbose(line);
  clk::TimePoint start = clk::Now();
  ShowWait(line, start + d, true);
  try {
    clk::Sleep(d);
  } catch (...) {
    // An interrupted sleep is cleared and recorded like a full one, then also reported as stopped:
    // 20 s into a 60 s delay it reads "20s of 60s spent". The rethrow lets the exception go on to
    // end the node.
    ClearWait();
    Record(line, true, d, start);
    NoteStopped(line, start, d, false, std::nullopt);
    throw;
  }
  ClearWait();
  Record(line, true, d, start);
}

PollingWait::PollingWait(std::string what, clk::Duration limit)
    : what_(std::move(what)),
      limit_(limit),
      start_(clk::Now()),
      lastLine_(start_),
      exceptions_(std::uncaught_exceptions()) {
  // The start is read once, so the deadline, the first line's due time and the recorded span all
  // count from the same moment.
  ShowWait("waiting for " + what_, start_ + limit_, false);
}

PollingWait::~PollingWait() {
  ClearWait();
  Record("waiting for " + what_, false, limit_, start_);
  // Comparing with the count at construction, rather than with zero, keeps a wait made while
  // another exception is unwinding from looking cut short: 1 then 1 is a normal end, 1 then 2 a
  // stopped one.
  if (std::uncaught_exceptions() > exceptions_) {
    NoteStopped("waiting for " + what_, start_, limit_, true, last_);
  }
}

void PollingWait::Answer(std::string_view last) {
  // Stored before the early return, so a stop report has the newest answer even when no line is
  // due.
  last_ = std::string(last);
  clk::TimePoint now = clk::Now();
  // With the first answer at 65 s, the mark moves to 60 s and one line is printed, giving 65 s as
  // the time spent; the next is due at 90 s, not 95 s.
  if (now - lastLine_ < kPollingLineInterval) return;
  // Keep the 30 s grid even when an attempt ran long.
  while (now - lastLine_ >= kPollingLineInterval) lastLine_ += kPollingLineInterval;
  Verbose(
      PollingWaitLine(what_, std::chrono::round<std::chrono::seconds>(now - start_), limit_, last));
}

}  // namespace spec
