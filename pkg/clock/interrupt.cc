// The self-pipe half of pkg/clock: one eventfd that a signal handler can make
// readable, so every blocking call wakes through the poll() it already does.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "pkg/clock/clock.h"

namespace clk {
namespace {

std::atomic<bool> pending{false};
std::atomic<const char*> reason{"interrupted by signal"};
std::atomic<int> wakeFd{-1};
std::atomic<TimePoint::rep> hardDeadline{TimePoint::max().time_since_epoch().count()};

// Lazily made, but also made at start-up (below) so a signal handler never has
// to; a lost race closes the spare fd.
int EnsureFd() noexcept {
  int fd = wakeFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  int expected = -1;
  if (wakeFd.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  close(made);
  return expected;
}

[[maybe_unused]] const int madeAtStartUp = EnsureFd();

}  // namespace

void RequestInterrupt() noexcept {
  int savedErrno = errno;  // a signal handler must leave errno as it found it
  pending.store(true, std::memory_order_release);
  int fd = EnsureFd();
  if (fd >= 0) {
    uint64_t one = 1;
    // Full counter (EAGAIN) still means readable, which is all that matters.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
  errno = savedErrno;
}

void DrainStaleWakeup() {
  int fd = EnsureFd();
  if (fd < 0) return;
  uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void ClearInterrupt() {
  // Flag first, then drain: a signal landing in between leaves the flag set,
  // which every blocking call checks before it polls, rather than a readable
  // fd with no flag, which would spin pollers.
  pending.store(false, std::memory_order_release);
  DrainStaleWakeup();
}

bool InterruptRequested() { return pending.load(std::memory_order_acquire); }

int InterruptFd() { return EnsureFd(); }

void SetHardDeadline(TimePoint t) {
  hardDeadline.store(t.time_since_epoch().count(), std::memory_order_release);
}

TimePoint HardDeadline() {
  return TimePoint(Duration(hardDeadline.load(std::memory_order_acquire)));
}

void CheckInterrupt() {
  if (InterruptRequested()) throw Interrupted(reason.load(std::memory_order_acquire));
  TimePoint deadline = HardDeadline();
  if (deadline != TimePoint::max() && Real().Now() >= deadline) throw Interrupted("timed out");
}

void SetInterruptReason(const char* text) noexcept {
  if (text != nullptr) reason.store(text, std::memory_order_release);
}

}  // namespace clk
