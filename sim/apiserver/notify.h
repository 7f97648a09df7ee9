// Wake-ups for the API server's long-lived streams (watches, followed logs):
// they sleep until the cluster may have changed instead of looking again on a
// timer, so an idle stream costs no CPU. Each waiter owns an eventfd that
// Notify makes readable, and waits on it with poll() beside a descriptor of
// its own (its client's socket), so a client that leaves ends the wait too.
//
// Example:
//   Notifier changed;
//   Notifier::Waiter w(changed);  // made before the first look: no change slips by
//   for (;;) {
//     look();
//     if (w.Wait(clientFd, POLLRDHUP, -1) != Notifier::Woke::kNotified) break;
//   }
//   // elsewhere, once a change is saved:
//   changed.Notify();
#pragma once

#include <mutex>
#include <set>

namespace sim::api {

class Notifier {
 public:
  enum class Woke {
    kNotified,  // Notify was called: look again
    kFd,        // the waiter's own descriptor showed one of the events asked for
    kTimeout,
  };

  class Waiter {
   public:
    explicit Waiter(Notifier& notifier);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Until Notify is called (since this waiter was made, or since the last
    // Wait that returned kNotified), `fd` shows one of `events` (a hang-up or
    // error counts for any; fd < 0: none looked at), or `timeoutMs` passes
    // (negative: no limit). Without an eventfd (out of descriptors) it
    // returns kNotified at least every 50 ms, so the caller polls as before.
    Woke Wait(int fd, short events, int timeoutMs);

   private:
    Notifier& notifier_;
    int event_ = -1;
  };

  // Wakes every waiter; a waiter not waiting now returns from its next Wait at once.
  void Notify();

 private:
  std::mutex mutex_;
  std::set<int> waiting_;  // the waiters' eventfds
};

}  // namespace sim::api
