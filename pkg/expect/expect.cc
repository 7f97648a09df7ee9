/*
 * Turns a failed check into a message and hands it, with the caller's location, to one
 * process-wide handler. The Render functions only build text, and the assertions call them once a
 * check has already failed. Every failure leaves through Failed, which never returns, so code
 * after an assertion can rely on the checked condition.
 */
#include "pkg/expect/expect.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/text/text.h"

namespace expect {
namespace {

FailHandler g_handler = nullptr;

// Every line of `s` indented by four blanks; an empty text still shows a line,
// so a rendering never has two labels back to back.
std::string Indent(std::string_view s) { return text::Indent(s.empty() ? "\n" : s, "    "); }

// Drops one trailing line feed, the one left by an indented last value, so a missing-substring
// text ends at "Ready" and not at "Ready\n".
std::string WithDescription(std::string_view description, std::string rendering) {
  if (!rendering.empty() && rendering.back() == '\n') rendering.pop_back();
  if (description.empty()) return rendering;
  return fmt::format("{}\n{}", description, rendering);
}

[[noreturn]] void Failed(const std::string& message, std::source_location where) {
  // A handler may end the node by throwing; the exception passes through here to the assertion's
  // caller.
  if (g_handler != nullptr) g_handler(message, where);
  // No handler, or one that returned: carrying on would run a step whose
  // precondition just failed.
  std::fflush(stdout);
  fmt::print(stderr, "{}:{}: assertion failed with no failure handler to end the node:\n{}",
             where.file_name(), where.line(), message);
  // std::abort need not flush stdio buffers, so buffered output could be lost without the explicit
  // flushes.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Null removes the handler; a later failure then prints to stderr and aborts.
void RegisterFailHandler(FailHandler handler) { g_handler = handler; }

std::string RenderUnexpectedError(const text::Error& err, std::string_view description) {
  return WithDescription(description,
                         fmt::format("Unexpected error:\n{}occurred", Indent(err.Message())));
}

std::string RenderMissingSubstring(std::string_view actual, std::string_view substring,
                                   std::string_view description) {
  return WithDescription(description, fmt::format("Expected\n{}to contain substring\n{}",
                                                  Indent(actual), Indent(substring)));
}

std::string RenderEventuallyTimeout(clk::Duration waited, std::string_view last,
                                    std::string_view expected, std::string_view description) {
  return WithDescription(
      description,
      fmt::format("Timed out after {:.3f}s.\nExpected\n{}to equal\n{}",
                  std::chrono::duration<double>(waited).count(), Indent(last), Indent(expected)));
}

void NoError(const text::Error& err, std::string_view description, std::source_location where) {
  if (!err) return;
  Failed(RenderUnexpectedError(err, description), where);
}

void ContainsSubstring(std::string_view actual, std::string_view substring,
                       std::string_view description, std::source_location where) {
  // An empty substring is found at position 0 of any text, so it passes.
  if (actual.find(substring) != std::string_view::npos) return;
  Failed(RenderMissingSubstring(actual, substring, description), where);
}

EventuallyAssertion::EventuallyAssertion(std::function<std::string()> poll,
                                         std::source_location where)
    : poll_(std::move(poll)), where_(where) {}

EventuallyAssertion& EventuallyAssertion::WithTimeout(clk::Duration timeout) {
  timeout_ = timeout;
  return *this;
}

EventuallyAssertion& EventuallyAssertion::WithPolling(clk::Duration interval) {
  polling_ = interval;
  return *this;
}

// The timeout counts from this call, not from Eventually, and includes the time spent in the first
// poll. The deadline is consulted only after a mismatch, so a poll that overruns it still passes
// if it returns the expected text.
void EventuallyAssertion::ShouldEqual(std::string_view expected, std::string_view description) {
  clk::TimePoint start = clk::Now();
  clk::Deadline deadline(timeout_);
  // A zero interval would spin; poll as fast as a millisecond allows instead.
  clk::Ticker ticker(std::max(polling_, clk::Duration(std::chrono::milliseconds(1))));
  std::string last = poll_();
  while (last != expected) {
    // An interrupt raised during polling makes this wait throw clk::Interrupted, which bypasses
    // the failure handler. When the deadline is served there is no final poll, and the message
    // shows the value already in hand.
    if (clk::WaitFirst(ticker, deadline) == clk::Fired::kDeadline) {
      Failed(RenderEventuallyTimeout(clk::Since(start), last, expected, description), where_);
    }
    last = poll_();
  }
}

EventuallyAssertion Eventually(std::function<std::string()> poll, std::source_location where) {
  return EventuallyAssertion(std::move(poll), where);
}

}  // namespace expect
