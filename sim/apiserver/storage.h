// The storage step of every request, in one place: the cluster as of now,
// under the state directory's lock (one request of this server at a time, and
// never beside another front end's process), acted on by one handler and saved;
// and what a write stores: its body completed from the URL, checked against it,
// applied to the model and read back as served.
//
// The parsed cluster stays in memory between requests: the state file is read
// again only when its stamp (inode, size, modification time) shows that another
// process wrote it, and written only when a request changed it. Every change
// goes into the change log that watches follow.
//
// Example:
//   Storage storage(store, scenario);
//   Result<Response> r = storage.Transact([&](Cluster& c, int64_t now) {
//     return Handle(c, req, now);
//   });   // a state that cannot be read or written: 500 InternalError
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "pkg/text/error.h"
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
  // lock, and saves what it changed. Yields what `act` yields (a Result as it
  // is); a state that cannot be locked, read or written is a 500 InternalError,
  // and then nothing is saved. The lock is released however `act` ends.
  template <class F>
  AsResult<std::invoke_result_t<F&, Cluster&, int64_t>> Transact(F&& act);

  Store& State() const { return store_; }
  // What changed, for watches; read and written only inside Transact.
  const ChangeLog& Changes() const { return log_; }

 private:
  // The cluster brought to `nowMs`, read again if the file changed under it.
  Result<Ok> Load(int64_t nowMs);
  Result<Ok> Save();

  Store& store_;
  const Scenario& scenario_;
  std::mutex mutex_;                // one request at a time works on the model
  std::optional<Cluster> cluster_;  // as the file stamped `stamp_` holds it, and since changed
  StateStamp stamp_;
  size_t digest_ = 0;  // the cluster's as last read or written
  ChangeLog log_;
};

template <class F>
AsResult<std::invoke_result_t<F&, Cluster&, int64_t>> Storage::Transact(F&& act) {
  std::lock_guard<std::mutex> hold(mutex_);
  struct Unlock {
    Store& s;
    ~Unlock() { s.Unlock(); }
  } unlock{store_};
  int64_t now = WallMs();
  if (Result<Ok> loaded = Load(now); !loaded) return loaded.Error();
  auto out = act(*cluster_, now);
  if (Result<Ok> saved = Save(); !saved) return saved.Error();
  return out;
}

// A write's body completed from its URL (apiVersion, kind, namespace) and
// checked against it: 400 when body and URL disagree, 422 without a name.
Result<nlohmann::json> Normalize(nlohmann::json body, const ResourceType& type, const Route& route);

// Stores a normalised body and reads it back as served: 404 when its namespace
// does not exist, 400 when the model refuses the object.
Result<Served> StoreObject(Cluster& cluster, const ResourceType& type, nlohmann::json body,
                           const Route& route, int64_t nowMs);

}  // namespace sim::api
