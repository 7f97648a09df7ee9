/*
 * Wakes threads that sleep in poll() through a set of eventfds guarded by one mutex. A Waiter puts
 * its eventfd in the set when made and takes it out when destroyed; Notify writes to each one
 * there, and Wait reads its own back to zero. Waiters hold a reference, so the Notifier must
 * outlive them.
 */
#include "sim/apiserver/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sim::api {

namespace {

constexpr int kFallbackMs = 50;  // the poll interval of a waiter without an eventfd

}  // namespace

Notifier::Waiter::Waiter(Notifier& notifier) : notifier_(notifier) {
  event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_ < 0) return;
  std::lock_guard<std::mutex> lock(notifier_.mutex_);
  notifier_.waiting_.insert(event_);
}

Notifier::Waiter::~Waiter() {
  if (event_ < 0) return;
  {
    // Taken out under the lock before the close, so Notify cannot write to a descriptor that is
    // closed or already reused.
    std::lock_guard<std::mutex> lock(notifier_.mutex_);
    notifier_.waiting_.erase(event_);
  }
  ::close(event_);
}

Notifier::Woke Notifier::Waiter::Wait(int fd, short events, int timeoutMs) {
  bool fallback = event_ < 0;
  if (fallback) timeoutMs = timeoutMs < 0 ? kFallbackMs : std::min(timeoutMs, kFallbackMs);
  pollfd p[2] = {{fd, events, 0}, {event_, POLLIN, 0}};
  int n;
  do {
    n = ::poll(p, fallback ? 1 : 2, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // Checked first: when both are ready, the notice stays unread for a later Wait.
  if (fd >= 0 && (p[0].revents & (events | POLLHUP | POLLERR | POLLNVAL))) return Woke::kFd;
  if (!fallback && (p[1].revents & POLLIN)) {
    uint64_t count;
    (void)!::read(event_, &count, sizeof count);  // back to unsignalled
    return Woke::kNotified;
  }
  return fallback ? Woke::kNotified : Woke::kTimeout;
}

void Notifier::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t one = 1;
  // A full counter is still readable: nothing lost when a write fails.
  for (int fd : waiting_) (void)!::write(fd, &one, sizeof one);
}

}  // namespace sim::api
