/*
 * Keeps one due time per key and hands keys out earliest first. AddAfter and Stop change the state
 * under mu_ and notify wake_; Next sleeps on wake_ and after each wake-up checks the stop flag,
 * the clock and the map afresh.
 */
#include "sim/controller/queue.h"

#include <algorithm>
#include <chrono>

namespace sim::controller {

WorkQueue::WorkQueue(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

void WorkQueue::AddAfter(const std::string& key, int64_t delayMs) {
  int64_t at = nowMs_() + std::max<int64_t>(delayMs, 0);
  std::lock_guard<std::mutex> hold(mu_);
  auto [it, fresh] = due_.emplace(key, at);
  if (!fresh && at < it->second) it->second = at;
  wake_.notify_all();
}

// The caller holds mu_. The strict comparison keeps the first of equal times, and the map iterates
// in key order.
std::optional<std::string> WorkQueue::TakeDue(int64_t now) {
  auto best = due_.end();
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (best == due_.end() || it->second < best->second) best = it;
  }
  if (best == due_.end() || best->second > now) return std::nullopt;
  std::string key = best->first;
  due_.erase(best);
  return key;
}

std::optional<std::string> WorkQueue::TryNext() {
  int64_t now = nowMs_();
  std::lock_guard<std::mutex> hold(mu_);
  if (stopped_) return std::nullopt;
  return TakeDue(now);
}

std::optional<std::string> WorkQueue::Next() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    if (stopped_) return std::nullopt;
    int64_t now = nowMs_();
    if (std::optional<std::string> key = TakeDue(now)) return key;
    if (due_.empty()) {
      wake_.wait(hold);
    } else {
      int64_t soonest =
          std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
          })->second;
      // TakeDue found nothing at `now`, so the wait is positive: now 1000 and soonest 1500 wait
      // 500 ms, unless a notify ends it sooner.
      wake_.wait_for(hold, std::chrono::milliseconds(soonest - now));
    }
  }
}

void WorkQueue::Stop() {
  std::lock_guard<std::mutex> hold(mu_);
  stopped_ = true;
  wake_.notify_all();
}

size_t WorkQueue::Size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return due_.size();
}

}  // namespace sim::controller
