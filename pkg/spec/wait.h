// Waits the suite announces, so a person watching sees what the run is
// waiting for: with -v a line when a fixed delay starts and a line every 30 s
// of a polling wait; on a terminal the live status line shows the time left;
// the HTML report's timeline marks them.
//
// Example:
//   spec::FixedWait(60s, "before reading the status conditions");
//   spec::PollingWait wait("Deployment wexel-x to be Available", 3min);
//   for (...) { std::string answer = Ask(); wait.Answer(answer); ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"

namespace spec {

// With -v: "waiting 60s before reading the status conditions".
std::string FixedWaitLine(clk::Duration d, std::string_view why);
// With -v, every 30 s of a polling wait: "still waiting for <what>: 30s of
// 5m0s spent, last answer: <answer>".
std::string PollingWaitLine(std::string_view what, clk::Duration spent, clk::Duration limit,
                            std::string_view last);

// What a timeout or interrupt report says of a wait it cut short: "The wait
// in progress when the node was stopped: waiting for <what>, 42s of 180s
// spent, last answer: <answer>" for a polling wait (", no answer yet" before
// its first), without an answer for a fixed one.
std::string StoppedWaitReport(std::string_view what, clk::Duration spent, clk::Duration limit,
                              bool polling, const std::optional<std::string>& last);

// Sleeps `d` through pkg/clock (interruptible; throws clk::Interrupted like
// clk::Sleep), announced as above. A zero or negative `d` still announces
// nothing and only checks for an interrupt.
void FixedWait(clk::Duration d, std::string_view why);

// A polling wait in progress: from construction to destruction. Outside a
// running spec it only keeps time.
class PollingWait {
 public:
  PollingWait(std::string what, clk::Duration limit);
  ~PollingWait();
  PollingWait(const PollingWait&) = delete;
  PollingWait& operator=(const PollingWait&) = delete;

  // The answer of the latest attempt; prints the -v line when 30 s have
  // passed since the start or the previous line. The latest answer is also
  // what a stop report names when the wait is cut short.
  void Answer(std::string_view last);

 private:
  std::string what_;
  clk::Duration limit_;
  clk::TimePoint start_;
  clk::TimePoint lastLine_;
  std::optional<std::string> last_;
  int exceptions_;  // in flight at construction; more at destruction: cut short
};

// The interval between the -v lines of a polling wait.
inline constexpr clk::Duration kPollingLineInterval = std::chrono::seconds(30);

}  // namespace spec
