#include "sim/apiserver/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace sim::api {
namespace {

using Woke = Notifier::Woke;

TEST(Notifier, WakesForANotifyMadeBeforeOrDuringTheWaitOnce) {
  Notifier n;
  Notifier::Waiter w(n);
  EXPECT_EQ(w.Wait(-1, 0, 0), Woke::kTimeout) << "nothing happened yet";
  n.Notify();  // between a look and the wait: not lost
  n.Notify();
  EXPECT_EQ(w.Wait(-1, 0, -1), Woke::kNotified);
  EXPECT_EQ(w.Wait(-1, 0, 0), Woke::kTimeout) << "two notices before one wait wake it once";
  std::thread later([&] { n.Notify(); });
  EXPECT_EQ(w.Wait(-1, 0, -1), Woke::kNotified);
  later.join();
  // A waiter made after a notice does not hear of it.
  Notifier::Waiter fresh(n);
  EXPECT_EQ(fresh.Wait(-1, 0, 0), Woke::kTimeout);
}

TEST(Notifier, APeerThatLeavesEndsTheWait) {
  Notifier n;
  Notifier::Waiter w(n);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Bytes from the peer are not a departure; its close is.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(w.Wait(pair[0], POLLRDHUP, 0), Woke::kTimeout);
  ::close(pair[1]);
  EXPECT_EQ(w.Wait(pair[0], POLLRDHUP, -1), Woke::kFd);
  ::close(pair[0]);
}

}  // namespace
}  // namespace sim::api
