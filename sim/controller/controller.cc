/*
 * Wires two informers, a work queue and one worker thread into a running controller. The informer
 * threads do no reconciling: each list or event only becomes store keys on the shared queue, and
 * the worker takes keys off it one at a time and reconciles them against the API. Set-up runs
 * first on the calling thread, which then waits for a stop signal. Shutdown has to stop both the
 * interrupt and the queue before the joins, because the threads block on one or the other.
 */
#include "sim/controller/controller.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim/controller/client.h"
#include "sim/controller/informer.h"
#include "sim/controller/kubeconfig.h"
#include "sim/controller/owned.h"
#include "sim/controller/process.h"
#include "sim/controller/queue.h"
#include "sim/controller/reconcile.h"
#include "sim/model/operator_rules.h"
#include "sim/model/resources.h"

namespace sim::controller {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kRetryFirstMs = 500;
constexpr int64_t kRetryMaxMs = 30000;

LogFn Log = StderrLog("wexel-sim operator");

// What the watches know of the stores: enough to find the stores whose
// registry another store serves, so its changes reach them too.
class Stores {
 public:
  // Keeps a reference only, so the queue must outlive this object.
  explicit Stores(WorkQueue& queue) : queue_(queue) {}

  // Replaces the whole picture with a fresh list. Keys of the old picture that the list lacks are
  // queued too, since no DELETED event will come for a store that vanished between two watches.
  void Listed(const std::vector<json>& items) {
    std::lock_guard<std::mutex> hold(mu_);
    std::map<std::string, json> fresh;
    for (const json& item : items) fresh[KeyOf(item)] = item;
    for (const auto& [key, old] : known_) {
      if (!fresh.count(key)) queue_.Add(key);  // deleted while no watch ran
    }
    known_ = std::move(fresh);
    for (const auto& [key, item] : known_) queue_.Add(key);
  }

  // Applies one watch event and queues its store, deleted or not, so that the worker also gets to
  // see a deletion.
  void Event(const std::string& type, const json& object) {
    std::lock_guard<std::mutex> hold(mu_);
    std::string key = KeyOf(object);
    if (type == "DELETED") {
      known_.erase(key);
    } else {
      known_[key] = object;
    }
    queue_.Add(key);
    // Stores that take their registry from the changed one are queued as well. If a/x refers to
    // a/reg, an event for a/reg queues both keys. The scan runs after the update of known_, so it
    // sees the event's own object as it is now.
    StoreRef changed{object.value("/metadata/namespace"_json_pointer, std::string()),
                     object.value("/metadata/name"_json_pointer, std::string())};
    for (const auto& [other, item] : known_) {
      if (RegistryReference(item) == changed) queue_.Add(other);
    }
  }

 private:
  WorkQueue& queue_;
  std::mutex mu_;
  std::map<std::string, json> known_;
};

// A Deployment event names the store that owns it.
void EnqueueOwner(WorkQueue& queue, const json& deployment) {
  for (const json& ref :
       deployment.value("/metadata/ownerReferences"_json_pointer, json::array())) {
    if (ref.value("kind", "") == FeatureStoreType().kind &&
        ref.value("apiVersion", "") == FeatureStoreType().ApiVersion()) {
      queue.Add(deployment.value("/metadata/namespace"_json_pointer, std::string()) + "/" +
                ref.value("name", ""));
    }
  }
}

// Takes keys until the queue is stopped and Next returns nothing. The failure counts need no lock
// because they are local to this one thread.
void Work(WorkQueue& queue, Reconciler& reconciler, const Interrupt& stop) {
  std::map<std::string, int> failures;
  while (std::optional<std::string> key = queue.Next()) {
    Outcome o = reconciler.Reconcile(*key);
    // A Stop cuts calls short, so an error seen after it says nothing about the store and is
    // neither logged nor retried.
    if (stop.Stopped()) return;
    if (o.err) {
      // The delay doubles per failure in a row: 500, 1000, 2000, 4000, 8000, 16000, then 30000 ms,
      // as the seventh would be 32000. Capping n at 10 keeps the shift small however long a store
      // fails.
      int n = std::min(++failures[*key], 10);
      int64_t delay = std::min(kRetryFirstMs << (n - 1), kRetryMaxMs);
      Log(fmt::format("reconcile {}: {}; again in {} ms", *key, o.err.Message(), delay));
      queue.AddAfter(*key, delay);
      continue;
    }
    // A success forgets the count, so the next failure starts at 500 ms again.
    failures.erase(*key);
    if (o.requeueAfterMs) queue.AddAfter(*key, *o.requeueAfterMs);
  }
}

}  // namespace

int Run(const Options& options) {
  if (options.kubeconfig.empty()) {
    Log("--kubeconfig FILE is required");
    return 2;
  }
  Kubeconfig config;
  Scenario scenario;
  if (!ReadInputs(options.kubeconfig, options.scenario, Log, config, scenario)) return 1;
  // Has to come before the threads below are started: a new thread inherits the signal mask of the
  // one that creates it.
  sigset_t stopSignals = BlockStopSignals();

  Interrupt stop;
  ApiClient api(config, stop);
  if (api.SetupError()) {
    Log(api.SetupError().Message());
    return 1;
  }
  const char* env = std::getenv(std::string(kFeatureServerImageEnv).c_str());
  std::string image =
      env != nullptr && *env != '\0' ? env : std::string(kDefaultFeatureServerImage);
  // Due times use the monotonic clock, so a change of the wall clock does not shift a retry.
  WorkQueue queue([] { return ClockMs(CLOCK_MONOTONIC); });
  Reconciler reconciler(
      api, image, scenario, [] { return ClockMs(CLOCK_REALTIME); }, Log);
  Stores stores(queue);
  const ResourceType& fs = FeatureStoreType();
  Informer storeWatch(
      api, stop, Log, "featurestores", CollectionPath(fs.ApiVersion(), fs.kind, ""), "",
      [&](const std::vector<json>& items) { stores.Listed(items); },
      [&](const std::string& type, const json& o) { stores.Event(type, o); });
  Informer deploymentWatch(
      api, stop, Log, "deployments", CollectionPath("apps/v1", "Deployment", ""),
      std::string(kManagedBySelector),
      [&](const std::vector<json>& items) {
        for (const json& d : items) EnqueueOwner(queue, d);
      },
      [&](const std::string&, const json& d) { EnqueueOwner(queue, d); });

  Log(fmt::format("started against https://{}:{}, feature server image {}", config.host,
                  config.port, image));
  std::thread stores_thread([&] { storeWatch.Run(); });
  std::thread deployments_thread([&] { deploymentWatch.Run(); });
  std::thread worker([&] { Work(queue, reconciler, stop); });
  Log(fmt::format("{}: stopping", strsignal(WaitStopSignal(stopSignals))));
  // The interrupt ends network calls and backoff sleeps; stopping the queue wakes a worker waiting
  // in Next. The joins need both, and they must finish before the locals the threads refer to are
  // destroyed.
  stop.Stop();
  queue.Stop();
  stores_thread.join();
  deployments_thread.join();
  worker.join();
  Log("stopped");
  return 0;
}

}  // namespace sim::controller
