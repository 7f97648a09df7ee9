// The storage step of every request, in one place: the cluster as of now,
// under the state directory's lock (never beside another front end's process),
// acted on by one handler and saved; and what a write stores: its body
// completed from the URL, checked against it, applied to the model and read
// back as served.
//
// The parsed cluster stays in memory between requests: the state file is read
// again only when its stamp (inode, size, modification time) shows that another
// process wrote it, and written only when a request changed it. Requests that
// arrive while one is being saved go together: their handlers run one after
// the other and the state is saved once for all of them, before any of them
// is answered, so an answered write is in the file (a kill -9 keeps it) and a
// burst of writers costs one save per turn, not one each. Every change goes
// into the change log that watches follow; once saved, the streams waiting on
// Changed() are woken.
//
// Example:
//   Storage storage(store, scenario);
//   Result<Response> r = storage.Transact([&](Cluster& c, int64_t now) {
//     return Handle(c, req, now);
//   });   // a state that cannot be read or written: 500 InternalError
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/text/error.h"
#include "sim/apiserver/notify.h"
#include "sim/apiserver/objects.h"
#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/apiserver/watch.h"
#include "sim/model/clock.h"
#include "sim/model/cluster.h"
#include "sim/model/scenario.h"
#include "sim/model/state.h"
#include "sim/model/store.h"

namespace sim::api {

inline int64_t NowMs() { return WallMs(); }

class Storage {
 public:
  Storage(Store& store, const Scenario& scenario) : store_(store), scenario_(scenario) {}

  // Runs `act(cluster, nowMs)` on the cluster brought to now, under the state
  // lock, and saves what it changed before returning. Yields what `act`
  // yields (a Result as it is); a state that cannot be locked, read or
  // written is a 500 InternalError, for every request saved with this one.
  // An exception `act` throws comes out of this call, on this thread.
  template <class F>
  AsResult<std::invoke_result_t<F&, Cluster&, int64_t>> Transact(F&& act);

  Store& State() const { return store_; }
  // What changed, for watches; read and written only inside Transact.
  const ChangeLog& Changes() const { return log_; }
  // Notified after every transaction that changed the cluster, once saved,
  // or that moved NextChangeMs.
  Notifier& Changed() { return changed_; }
  // When the cluster next changes by itself (wall ms), as of the last
  // transaction; none when nothing does until someone writes.
  std::optional<int64_t> NextChangeMs() const;
  // True when the state file is not the one this server last read or wrote:
  // another process saved (or removed) it since.
  bool FileChanged() const;

 private:
  // One caller's handler, waiting for its turn and then for the save.
  struct Call {
    std::function<void(Cluster&, int64_t)> run;
    std::function<void(const StatusError&)> fail;
    std::exception_ptr thrown;
    bool done = false;
  };
  // Queues `call` and returns once it ran and was saved: the first caller to
  // find no batch running takes every call queued so far and runs them.
  void Run(Call& call);
  void RunBatch(const std::vector<Call*>& batch);
  // The cluster brought to `nowMs`, read again if the file changed under it.
  Result<Ok> Load(int64_t nowMs);
  Result<Ok> Save();
  void Known(const StateStamp& stamp);

  Store& store_;
  const Scenario& scenario_;
  // Only the thread running a batch touches these.
  std::optional<Cluster> cluster_;  // as the file stamped `stamp_` holds it, and since changed
  StateStamp stamp_;
  uint64_t saved_ = 0;     // the cluster's revision as last read or written
  bool reloaded_ = false;  // this batch read the file again
  ChangeLog log_;

  std::mutex queueMutex_;
  std::condition_variable turn_;  // a batch ended
  std::vector<Call*> queue_;
  bool running_ = false;

  Notifier changed_;
  std::atomic<int64_t> next_{-1};  // NextChangeMs; -1 for none
  mutable std::mutex stampMutex_;
  StateStamp known_;  // stamp_, for FileChanged from other threads
};

template <class F>
AsResult<std::invoke_result_t<F&, Cluster&, int64_t>> Storage::Transact(F&& act) {
  using Out = AsResult<std::invoke_result_t<F&, Cluster&, int64_t>>;
  std::optional<Out> out;
  Call call;
  call.run = [&](Cluster& c, int64_t now) { out.emplace(act(c, now)); };
  call.fail = [&](const StatusError& e) { out.emplace(e); };
  Run(call);
  if (call.thrown) std::rethrow_exception(call.thrown);
  return *std::move(out);
}

// A write's body completed from its URL (apiVersion, kind, namespace) and
// checked against it: 400 when body and URL disagree, 422 without a name.
Result<nlohmann::json> Normalize(nlohmann::json body, const ResourceType& type, const Route& route);

// What a write left in the store.
struct Stored {
  Served object;  // as served
  bool changed;   // false when the write changed nothing and so stored nothing
};

// Stores a normalised body and reads it back as served: 404 when its namespace
// does not exist, 400 when the model refuses the object.
Result<Stored> StoreObject(Cluster& cluster, const ResourceType& type, nlohmann::json body,
                           const Route& route, int64_t nowMs);

}  // namespace sim::api
