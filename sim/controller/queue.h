// The controller's work queue: keys ("namespace/name") that need a reconcile,
// each held once however many events name it, so a burst of events reconciles
// an object once. A key can be due now or after a delay (a retry's backoff, a
// status that changes later); the earliest due time wins. Meant for one worker.
// Time comes from a function, so tests step it by hand with TryNext.
//
// Example:
//   sim::controller::WorkQueue q(nowMs);
//   q.Add("default/demo");
//   q.Add("default/demo");                 // still one entry
//   std::optional<std::string> k = q.Next();   // "default/demo"
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sim::controller {

class WorkQueue {
 public:
  explicit WorkQueue(std::function<int64_t()> nowMs);

  // Due now (an earlier due time than now is kept).
  void Add(const std::string& key) { AddAfter(key, 0); }
  // Due `delayMs` from now, unless it is already due sooner. A negative delay is 0.
  void AddAfter(const std::string& key, int64_t delayMs);

  // The due key with the earliest due time (ties: by key), removed from the
  // queue; none when no key is due yet or after Stop.
  std::optional<std::string> TryNext();
  // Blocks until a key is due; none once Stop was called (keys still queued
  // are dropped).
  std::optional<std::string> Next();
  // Wakes every Next for good. A second Stop does nothing.
  void Stop();

  size_t Size() const;

 private:
  std::optional<std::string> TakeDue(int64_t now);

  std::function<int64_t()> nowMs_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, int64_t> due_;
  bool stopped_ = false;
};

}  // namespace sim::controller
