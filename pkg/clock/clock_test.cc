#include "pkg/clock/clock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every test leaves the process-wide interrupt state as it found it.
class ClockTest : public testing::Test {
 protected:
  void TearDown() override {
    clk::ClearInterrupt();
    clk::SetHardDeadline(clk::TimePoint::max());
    clk::SetInterruptReason("interrupted by signal");
  }
};

bool FdReadable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

// Runs the availability-wait loop shape: wait for a tick or the deadline, then
// spend `attempt(n)` on the n-th attempt. Returns the virtual times of served ticks.
struct Loop {
  std::vector<clk::Duration> ticks;
  clk::Duration end;
};
Loop RunLoop(clk::Duration interval, clk::Duration timeout,
             const std::function<clk::Duration(int)>& attempt) {
  clk::FakeClock fake;
  clk::Ticker ticker(interval);
  clk::Deadline deadline(timeout);
  Loop loop;
  while (clk::WaitFirst(ticker, deadline) == clk::Fired::kTick) {
    loop.ticks.push_back(fake.Elapsed());
    fake.Advance(attempt(static_cast<int>(loop.ticks.size())));
    if (loop.ticks.size() > 1000) break;  // a runaway loop fails below, not hangs
  }
  loop.end = fake.Elapsed();
  return loop;
}

TEST_F(ClockTest, TickerAndDeadlineServeTheWaitLoop) {
  auto instant = [](int) { return 0s; };
  struct Case {
    const char* name;
    clk::Duration interval, timeout;
    std::function<clk::Duration(int)> attempt;
    std::vector<clk::Duration> ticks;
    clk::Duration end;
  };
  const Case cases[] = {
      {"first tick one interval after start", 2s, 7s, instant, {2s, 4s, 6s}, 7s},
      // Tick at 2 s, attempt until 7.5 s: the pending tick is served at once,
      // the ones at 4 s and 6 s do not pile up, and the grid (8 s) is kept.
      {"slow attempt drops missed ticks",
       2s,
       9s,
       [](int n) { return n == 1 ? clk::Duration(5500ms) : clk::Duration(0s); },
       {2s, 7500ms, 8s},
       9s},
      {"deadline shorter than the interval", 2s, 1500ms, instant, {}, 1500ms},
      // Either may be served at a tie; the loop still ends at the deadline.
      {"tick and deadline together", 2s, 2s, instant, {2s}, 2s},
      {"attempt running past the deadline", 2s, 3s, [](int) { return 10s; }, {2s}, 12s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop got = RunLoop(c.interval, c.timeout, c.attempt);
    EXPECT_EQ(got.ticks, c.ticks);
    EXPECT_EQ(got.end, c.end);
  }
}

TEST_F(ClockTest, ThreeMinuteWaitMakesNinetyAttempts) {
  Loop got = RunLoop(2s, 3min, [](int) { return 100ms; });
  ASSERT_GE(got.ticks.size(), 89u);
  EXPECT_LE(got.ticks.size(), 90u);  // the tie at 180 s may go either way
  EXPECT_EQ(got.end, 3min + (got.ticks.size() == 90 ? 100ms : 0ms));
}

TEST_F(ClockTest, FakeClockSleepsInstantlyAndRestoresThePreviousClock) {
  clk::Clock* real = &clk::Current();
  {
    clk::FakeClock outer;
    clk::Sleep(60s);
    clk::Sleep(-5s);  // a negative sleep does not move time back
    EXPECT_EQ(outer.Elapsed(), 60s);
    {
      clk::FakeClock inner;
      EXPECT_EQ(&clk::Current(), &inner);
    }
    EXPECT_EQ(&clk::Current(), &outer);
    clk::Deadline d(1s);
    EXPECT_FALSE(d.Passed());
    outer.Advance(1s);
    EXPECT_TRUE(d.Passed());
  }
  EXPECT_EQ(&clk::Current(), real);
  EXPECT_EQ(&clk::Current(), &clk::Real());
}

TEST_F(ClockTest, PendingInterruptStopsEverySleepUntilCleared) {
  EXPECT_FALSE(FdReadable(clk::InterruptFd()));
  clk::RequestInterrupt();
  clk::RequestInterrupt();  // a second request before the clear is harmless
  EXPECT_TRUE(clk::InterruptRequested());
  EXPECT_TRUE(FdReadable(clk::InterruptFd()));
  EXPECT_THROW(clk::CheckInterrupt(), clk::Interrupted);
  EXPECT_THROW(clk::Sleep(0s), clk::Interrupted);
  {
    clk::FakeClock fake;
    EXPECT_THROW(clk::Sleep(10s), clk::Interrupted);
    EXPECT_EQ(fake.Elapsed(), 0s);
  }
  clk::ClearInterrupt();
  EXPECT_FALSE(clk::InterruptRequested());
  EXPECT_FALSE(FdReadable(clk::InterruptFd()));
  EXPECT_NO_THROW(clk::Sleep(0s));
}

TEST_F(ClockTest, InterruptedCarriesTheReason) {
  clk::RequestInterrupt();
  try {
    clk::CheckInterrupt();
    FAIL() << "no throw";
  } catch (const clk::Interrupted& e) {
    EXPECT_STREQ(e.what(), "interrupted by signal");
  }
  clk::SetInterruptReason("interrupted by SIGTERM");
  try {
    clk::Sleep(1s);
    FAIL() << "no throw";
  } catch (const clk::Interrupted& e) {
    EXPECT_STREQ(e.what(), "interrupted by SIGTERM");
  }
}

TEST_F(ClockTest, InterruptFromAnotherThreadWakesARealSleep) {
  std::thread interrupter([] {
    std::this_thread::sleep_for(100ms);
    clk::RequestInterrupt();
  });
  clk::TimePoint start = clk::Real().Now();
  EXPECT_THROW(clk::Sleep(10min), clk::Interrupted);
  interrupter.join();
  EXPECT_LT(clk::Real().Now() - start, 30s);
}

TEST_F(ClockTest, SignalHandlerInterruptsARealSleep) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) { clk::RequestInterrupt(); };
  sigaction(SIGUSR2, &sa, &old);
  std::thread signaller([] {
    std::this_thread::sleep_for(100ms);
    kill(getpid(), SIGUSR2);
  });
  clk::TimePoint start = clk::Real().Now();
  EXPECT_THROW(clk::Sleep(10min), clk::Interrupted);
  signaller.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_LT(clk::Real().Now() - start, 30s);
}

TEST_F(ClockTest, RealSleepWaitsItsDuration) {
  clk::TimePoint start = clk::Real().Now();
  clk::Sleep(30ms);
  EXPECT_GE(clk::Real().Now() - start, 30ms);
}

TEST_F(ClockTest, HardDeadlineEndsARealSleepWithTimedOut) {
  clk::TimePoint start = clk::Real().Now();
  clk::SetHardDeadline(start + 100ms);
  try {
    clk::Sleep(10min);
    FAIL() << "no throw";
  } catch (const clk::Interrupted& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  clk::Duration took = clk::Real().Now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 30s);
  EXPECT_THROW(clk::CheckInterrupt(), clk::Interrupted);
}

TEST_F(ClockTest, FakeClockIgnoresTheHardDeadline) {
  clk::SetHardDeadline(clk::Real().Now() - 1s);
  clk::FakeClock fake;
  EXPECT_NO_THROW(clk::Sleep(1h));
  EXPECT_EQ(fake.Elapsed(), 1h);
}

}  // namespace
