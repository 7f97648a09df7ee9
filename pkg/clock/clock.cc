#include "pkg/clock/clock.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace clk {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }

  void SleepUntil(TimePoint t) override {
    for (;;) {
      CheckInterrupt();
      TimePoint now = Now();
      if (now >= t) return;
      // Never past the hard deadline: CheckInterrupt throws once it is reached.
      TimePoint wake = std::min(t, HardDeadline());
      Duration left = std::max(Duration::zero(), wake - now);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
      pollfd pfd{InterruptFd(), POLLIN, 0};
      // A missing interrupt fd (eventfd failed) still sleeps: poll ignores fd -1.
      int n = ppoll(&pfd, 1, &timeout, nullptr);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        throw std::system_error(errno, std::generic_category(), "ppoll");
      }
      if (n > 0 && !InterruptRequested()) DrainStaleWakeup();
    }
  }
};

SteadyClock& steady() {
  static SteadyClock c;
  return c;
}

Clock* current = nullptr;  // null means the steady clock

}  // namespace

Clock& Real() { return steady(); }

Clock& Current() { return current != nullptr ? *current : steady(); }

// Far from zero so that "now minus a few minutes" never underflows in tests.
FakeClock::FakeClock()
    : start_(TimePoint(std::chrono::hours(1000))), now_(start_), previous_(current) {
  current = this;
}

FakeClock::~FakeClock() { current = previous_; }

void FakeClock::SleepUntil(TimePoint t) {
  if (InterruptRequested()) CheckInterrupt();
  if (t > now_) now_ = t;
}

Ticker::Ticker(Duration interval) : interval_(interval), next_(Now() + interval) {}

void Ticker::Consume() {
  next_ += interval_;
  TimePoint now = Now();
  if (next_ <= now && interval_ > Duration::zero()) {
    // Ticks missed while the caller was busy are dropped, not queued; the
    // next one stays on the original grid.
    next_ += ((now - next_) / interval_ + 1) * interval_;
  }
}

Fired WaitFirst(Ticker& ticker, const Deadline& deadline) {
  if (ticker.Next() <= deadline.At()) {
    Current().SleepUntil(ticker.Next());
    ticker.Consume();
    return Fired::kTick;
  }
  Current().SleepUntil(deadline.At());
  return Fired::kDeadline;
}

}  // namespace clk
