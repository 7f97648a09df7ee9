/*
 * Concurrent requests share one parsed cluster by taking turns in batches. Each caller queues its
 * handler in Run, and one of the waiting threads becomes the runner: RunBatch locks the store,
 * Load brings the cluster to the present, the handlers run in queue order, and Save writes the
 * result. Normalize and StoreObject serve write handlers inside such a turn, and StoreObject
 * relies on a body that Normalize has completed.
 */
#include "sim/apiserver/storage.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"
#include "sim/refusals.h"

namespace sim::api {

using nlohmann::json;

void Storage::Run(Call& call) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  queue_.push_back(&call);
  // If A is running when B and C arrive, both queue and sleep. When A's batch ends, whichever
  // wakes first takes both calls, and the other finds its own done.
  while (!call.done) {
    if (running_) {
      turn_.wait(lock);
      continue;
    }
    // Not done and no batch running: this call is still queued, and this thread runs them all.
    running_ = true;
    std::vector<Call*> batch;
    batch.swap(queue_);
    // The mutex is free during the batch so that newcomers can queue, while running_ keeps them
    // from starting a second one.
    lock.unlock();
    RunBatch(batch);
    lock.lock();
    // Set under the mutex, because a caller that sees done returns and its Call, a local of
    // Transact, ceases to exist.
    for (Call* c : batch) c->done = true;
    running_ = false;
    turn_.notify_all();
  }
}

void Storage::RunBatch(const std::vector<Call*>& batch) {
  struct Unlock {
    Store& s;
    ~Unlock() { s.Unlock(); }
  } unlock{store_};
  int64_t now = WallMs();
  // Taken before Load, which may itself add to the log.
  int64_t before = log_.Newest();
  if (Result<Ok> loaded = Load(now); !loaded) {
    for (Call* c : batch) c->fail(loaded.Error());
    return;
  }
  for (Call* c : batch) {
    try {
      c->run(*cluster_, now);
    } catch (...) {
      c->thrown = std::current_exception();
    }
    // Each request's changes on their own: a watch hears every one of them.
    log_.Record(*cluster_);
  }
  // Must be read before Save, which sets saved_ to the current revision.
  bool wrote = cluster_->Revision() != saved_;
  if (Result<Ok> saved = Save(); !saved) {
    for (Call* c : batch) {
      // Replaces a result the handler already produced, since its change is not in the file. A
      // call that threw keeps its exception.
      if (!c->thrown) c->fail(saved.Error());
    }
    return;
  }
  // The next moment moves only when the cluster did, or when it came.
  int64_t next = next_;
  // With next_ at 5000, a read at 4000 keeps it, and one at 5000 computes it anew.
  if (wrote || reloaded_ || (next >= 0 && next <= now)) {
    next = cluster_->NextChangeMs(now).value_or(-1);
  }
  bool moved = next != next_.exchange(next);
  if (wrote || reloaded_ || moved || log_.Newest() != before) changed_.Notify();
}

std::optional<int64_t> Storage::NextChangeMs() const {
  int64_t next = next_;
  if (next < 0) return std::nullopt;
  return next;
}

bool Storage::FileChanged() const {
  StateStamp now = store_.Stamp();
  std::lock_guard<std::mutex> lock(stampMutex_);
  return now != known_;
}

void Storage::Known(const StateStamp& stamp) {
  stamp_ = stamp;
  std::lock_guard<std::mutex> lock(stampMutex_);
  known_ = stamp;
}

Result<Ok> Storage::Load(int64_t nowMs) {
  if (auto err = store_.Lock()) return InternalError(err.Message());
  StateStamp stamp = store_.Stamp();
  reloaded_ = false;
  if (!cluster_ || stamp != stamp_) {
    cluster_.emplace(scenario_);
    if (auto err = LoadCluster(store_, scenario_, *cluster_)) {
      cluster_.reset();
      return InternalError(err.Message());
    }
    Known(stamp);
    // Noted before Seed and Reconcile, so that a revision they advance differs from saved_ and
    // gets written.
    saved_ = cluster_->Revision();
    reloaded_ = true;
  }
  cluster_->Seed(nowMs);
  cluster_->Reconcile(nowMs);
  log_.Record(*cluster_);
  return Ok{};
}

Result<Ok> Storage::Save() {
  if (cluster_->Revision() == saved_) return Ok{};  // nothing to write
  if (auto err = store_.SaveText(cluster_->Dump())) {
    cluster_.reset();  // the file did not take it: read it again next time
    return InternalError(err.Message());
  }
  // Taking the stamp of our own write keeps the next Load from reading it back.
  Known(store_.Stamp());
  saved_ = cluster_->Revision();
  return Ok{};
}

Result<json> Normalize(json body, const ResourceType& type, const Route& route) {
  if (!body.contains("apiVersion")) body["apiVersion"] = type.ApiVersion();
  if (!body.contains("kind")) body["kind"] = type.kind;
  if (body["apiVersion"] != type.ApiVersion() || body["kind"] != type.kind) {
    return BadRequest(
        fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                    body["apiVersion"].is_string() ? body["apiVersion"].get<std::string>() : "",
                    type.ApiVersion()));
  }
  if (!body.contains("metadata") || !body["metadata"].is_object())
    body["metadata"] = json::object();
  json& meta = body["metadata"];
  if (type.namespaced) {
    std::string own = meta.value("namespace", "");
    if (!own.empty() && own != route.ns) {
      return BadRequest(
          "the namespace of the provided object does not match the namespace sent on the "
          "request");
    }
    meta["namespace"] = route.ns;
  }
  if (!meta.contains("name") || !meta["name"].is_string() ||
      meta["name"].get<std::string>().empty()) {
    return StatusError{422, "Invalid",
                       fmt::format("{} {} is invalid: metadata.name: Required value: name or "
                                   "generateName is required",
                                   type.kind, text::Quote(""))};
  }
  // A URL without a name leaves the choice to the body.
  if (!route.name.empty() && meta["name"] != route.name) {
    return BadRequest("the name of the object does not match the name on the URL");
  }
  return body;
}

Result<Stored> StoreObject(Cluster& cluster, const ResourceType& type, json body,
                           const Route& route, int64_t nowMs) {
  std::string name = body["metadata"]["name"];
  if (type.namespaced && cluster.Find(NamespaceType(), "", route.ns) == nullptr) {
    return StatusError{404,
                       "NotFound",
                       fmt::format("namespaces {} not found", text::Quote(route.ns)),
                       {{"name", route.ns}, {"kind", "namespaces"}}};
  }
  if (type.kind == "Namespace") body["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
  ApplyResult r = cluster.Apply(std::move(body), route.ns, nowMs);
  if (r.refusal != ApplyRefusal::kNone) return BadRequest(ApplyRefusalCause(r));
  // Runs before the read-back, so the answer shows the object as the controllers leave it at
  // nowMs.
  cluster.Reconcile(nowMs);
  std::optional<Served> s = FindServed(cluster, type, route.ns, name, nowMs);
  if (!s) return InternalError("the object vanished after it was stored");
  return Stored{*std::move(s), r.stored};
}

}  // namespace sim::api
