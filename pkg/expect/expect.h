// Assertions for scenario code: no error occurred, a text contains a substring,
// and a polled value eventually equals an expected text. A failed assertion calls
// the registered failure handler (the spec runner's), which ends the running node.
// Each takes an optional description, formatted by the caller ahead of the call
// (so texts holding '%' or '{' are never read as templates), and a caller
// location for call-site attribution.
//
// Example:
//   expect::NoError(err, fmt::format("failed to create namespace {}", ns));
//   expect::Eventually([&] { return phase(); }).WithTimeout(2min).WithPolling(5s)
//       .ShouldEqual("Ready", "Feature Store CR did not reach 'Ready' state in time");
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"
#include "pkg/text/error.h"

namespace expect {

// Must not return (it ends the running node).
using FailHandler = void (*)(const std::string& message, std::source_location where);
void RegisterFailHandler(FailHandler handler);

// Fails when `err` is present. Rendering: the description (if any) on its own
// line, then "Unexpected error:" and the error's text.
void NoError(const text::Error& err, std::string_view description = {},
             std::source_location where = std::source_location::current());

// Fails when `actual` does not contain `substring`; the rendering shows both.
void ContainsSubstring(std::string_view actual, std::string_view substring,
                       std::string_view description = {},
                       std::source_location where = std::source_location::current());

// Polls a function until its result equals the expected text: first call at
// once, then every polling interval, until the timeout. On timeout the failure
// shows the description, the time waited and the last value.
class EventuallyAssertion {
 public:
  EventuallyAssertion(std::function<std::string()> poll, std::source_location where);
  EventuallyAssertion& WithTimeout(clk::Duration timeout);
  EventuallyAssertion& WithPolling(clk::Duration interval);
  void ShouldEqual(std::string_view expected, std::string_view description = {});

 private:
  std::function<std::string()> poll_;
  std::source_location where_;
  clk::Duration timeout_ = std::chrono::seconds(1);
  clk::Duration polling_ = std::chrono::milliseconds(10);
};

EventuallyAssertion Eventually(std::function<std::string()> poll,
                               std::source_location where = std::source_location::current());

// The failure texts, exposed so tests and reports can pin them. Multi-line
// values are indented by four blanks line by line; a description, when given,
// comes first on its own line; no rendering ends with a line feed.
//   Unexpected error:\n    <error text>\noccurred
std::string RenderUnexpectedError(const text::Error& err, std::string_view description);
//   Expected\n    <actual>\nto contain substring\n    <substring>
std::string RenderMissingSubstring(std::string_view actual, std::string_view substring,
                                   std::string_view description);
//   Timed out after 120.000s.\nExpected\n    <last>\nto equal\n    <expected>
std::string RenderEventuallyTimeout(clk::Duration waited, std::string_view last,
                                    std::string_view expected, std::string_view description);

}  // namespace expect
