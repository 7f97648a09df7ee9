// The one place that reads time and blocks: monotonic now, sleep, periodic
// ticker, one-shot deadline and "whichever comes first". Every blocking call
// is interruptible: a signal (through RequestInterrupt) or the run's hard
// deadline ends it with a thrown clk::Interrupted, which only the spec runner
// catches. Tests swap in a FakeClock so that minutes of waiting take microseconds.
//
// Example:
//   clk::Ticker tick(2s);
//   clk::Deadline deadline(3min);
//   while (clk::WaitFirst(tick, deadline) == clk::Fired::kTick) { /* attempt */ }
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace clk {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using namespace std::chrono_literals;

// Thrown by every blocking primitive (here, in pkg/proc and in expect) when the
// run is interrupted or its hard deadline has passed. Never catch it outside the
// spec runner.
class Interrupted : public std::exception {
 public:
  explicit Interrupted(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

// The time source. Production uses the steady clock; tests install a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until `t`; returns at once for a time point not in the future.
  // Throws Interrupted (see CheckInterrupt) before, during or instead of sleeping;
  // the fake clock only looks at the interrupt flag, never at the hard deadline.
  virtual void SleepUntil(TimePoint t) = 0;
};

// The clock in force (the real one unless a test installed another).
Clock& Current();
// The steady clock itself, whatever is installed: for grace periods and the
// hard deadline, which measure real time even under a FakeClock.
Clock& Real();
inline TimePoint Now() { return Current().Now(); }
inline Duration Since(TimePoint start) { return Now() - start; }
// Sleeps `d`; a zero or negative duration still checks for an interrupt.
inline void Sleep(Duration d) { Current().SleepUntil(Now() + d); }

// Time advances only when code sleeps or waits on it (or through Advance), so
// waits finish instantly and their virtual length can be asserted exactly.
// Installs itself as the current clock for its lifetime (not thread-safe, like
// the suite itself).
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() override { return now_; }
  void SleepUntil(TimePoint t) override;
  void Advance(Duration d) { now_ += d; }
  // Virtual time elapsed since the fake clock was made.
  Duration Elapsed() const { return now_ - start_; }

 private:
  TimePoint start_;
  TimePoint now_;
  Clock* previous_;
};

// A periodic tick, first one `interval` (positive) after construction. Ticks that fall
// while the caller is busy do not pile up: at most one waits, so after a slow
// attempt the next tick is due at once and the grid of later ticks is kept.
class Ticker {
 public:
  explicit Ticker(Duration interval);
  // When the pending tick is (or was) due.
  TimePoint Next() const { return next_; }
  // Consumes the pending tick, arming the following one.
  void Consume();

 private:
  Duration interval_;
  TimePoint next_;
};

// A one-shot deadline `after` from construction.
class Deadline {
 public:
  explicit Deadline(Duration after) : at_(Now() + after) {}
  TimePoint At() const { return at_; }
  bool Passed() const { return Now() >= at_; }

 private:
  TimePoint at_;
};

enum class Fired { kTick, kDeadline };

// Sleeps until the ticker's pending tick or the deadline, whichever is first,
// and says which. A tick is consumed when served. When both fall together
// either may be served.
Fired WaitFirst(Ticker& ticker, const Deadline& deadline);

// ---- Interruption, shared with pkg/proc and the spec runner. ----

// Async-signal-safe: marks the run interrupted and wakes every blocking call.
void RequestInterrupt() noexcept;
// Clears a pending interrupt (the runner does so before it runs cleanups).
void ClearInterrupt();
bool InterruptRequested();
// A readable fd while an interrupt is pending; blocking calls poll() on it.
int InterruptFd();
// For a poller that saw InterruptFd() readable while InterruptRequested() is
// false: empties the fd, which a ClearInterrupt racing a RequestInterrupt can
// leave readable, so the poller does not spin. Never loses a real request (the
// flag is set before the fd is written, and pollers check the flag first).
void DrainStaleWakeup();
// The hard deadline for blocking calls (the running node's time budget); the
// real clock never sleeps past it and throws Interrupted("timed out") once it
// has passed, and pkg/proc kills its child then. `t` is a point on the real
// steady clock, so compute it from Real().Now(): under a FakeClock, Now() is
// virtual and a deadline taken from it means nothing. TimePoint::max() means none.
void SetHardDeadline(TimePoint t);
TimePoint HardDeadline();
// Throws Interrupted when an interrupt is pending or the hard deadline passed.
void CheckInterrupt();
// The reason Interrupted carries for a pending interrupt ("interrupted by signal"
// unless the runner set another, e.g. "interrupted by SIGTERM"). Async-signal-safe:
// only the pointer is kept, so pass a string literal or other static text.
void SetInterruptReason(const char* reason) noexcept;

}  // namespace clk
