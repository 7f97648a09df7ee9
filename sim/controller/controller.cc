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
#include "sim/controller/kubeconfig.h"
#include "sim/controller/owned.h"
#include "sim/controller/queue.h"
#include "sim/controller/reconcile.h"
#include "sim/model/operator_rules.h"
#include "sim/model/resources.h"

namespace sim::controller {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;
constexpr int kWatchSeconds = 240;  // the server ends a watch then; we list again
constexpr auto kWatchIdle = 300s;   // silence longer than that is a dead connection
constexpr int64_t kRetryFirstMs = 500;
constexpr int64_t kRetryMaxMs = 30000;

int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::mutex logMu;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(logMu);
  std::fprintf(stderr, "wexel-sim operator: %s\n", line.c_str());
  std::fflush(stderr);
}

// List then watch one collection for ever (until stopped), in the manner of an
// informer: every listed object and every event goes to the handlers.
class Informer {
 public:
  using ListFn = std::function<void(const std::vector<json>&)>;
  using EventFn = std::function<void(const std::string& type, const json& object)>;

  Informer(ApiClient& api, Interrupt& stop, std::string what, std::string collection,
           std::string selector, ListFn onList, EventFn onEvent)
      : api_(api),
        stop_(stop),
        what_(std::move(what)),
        collection_(std::move(collection)),
        selector_(std::move(selector)),
        onList_(std::move(onList)),
        onEvent_(std::move(onEvent)) {}

  void Run() {
    auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
    while (!stop_.Stopped()) {
      std::string rv;
      text::Error err = List(rv);
      if (!err) err = Watch(rv);
      if (stop_.Stopped()) return;
      if (!err) {
        backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
        continue;
      }
      Log(fmt::format("{}: {}; again in {} ms", what_, err.Message(), backoff.count()));
      if (!stop_.Sleep(backoff)) return;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
  }

 private:
  std::string Query(const std::string& extra) const {
    std::string q = extra;
    if (!selector_.empty()) {
      std::string escaped;
      for (char c : selector_) {
        escaped += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'
                       ? std::string(1, c)
                       : fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
      q += (q.empty() ? "" : "&") + std::string("labelSelector=") + escaped;
    }
    return q.empty() ? collection_ : collection_ + "?" + q;
  }

  text::Error List(std::string& rv) {
    HttpResult r = api_.Call("GET", Query(""));
    if (r.err) return text::Errorf("list: {}", r.err.Message());
    json list = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !list.is_object()) {
      return text::Errorf("list: {} {}", r.status,
                          list.is_object() ? list.value("message", "") : "");
    }
    std::vector<json> items;
    for (const json& item : list.value("items", json::array())) items.push_back(item);
    rv = list.value("/metadata/resourceVersion"_json_pointer, std::string());
    Log(fmt::format("listed {}: {} at resourceVersion {}", what_, items.size(), rv));
    onList_(items);
    return {};
  }

  // Ends cleanly when the server closes the watch; a 410 Gone or a broken
  // stream is an error only in that the caller lists again after a pause.
  text::Error Watch(std::string& rv) {
    bool gone = false;
    std::string bad;
    auto line = [&](std::string_view text) {
      json event = json::parse(text, nullptr, false);
      if (!event.is_object() || !event.contains("object")) {
        bad = "an event that is not JSON";
        return false;
      }
      std::string type = event.value("type", "");
      const json& object = event["object"];
      if (type == "ERROR") {
        gone = object.value("code", 0) == 410;
        if (!gone) bad = "watch error: " + object.value("message", "");
        return false;
      }
      rv = object.value("/metadata/resourceVersion"_json_pointer, rv);
      if (type != "BOOKMARK") onEvent_(type, object);
      return true;
    };
    std::string target =
        Query(fmt::format("watch=1&resourceVersion={}&allowWatchBookmarks=true&timeoutSeconds={}",
                          rv, kWatchSeconds));
    HttpResult r =
        api_.Stream(target, line, std::chrono::duration_cast<std::chrono::seconds>(kWatchIdle));
    if (gone || r.status == 410) {
      Log(fmt::format("watch {}: resourceVersion {} is gone; listing again", what_, rv));
      return {};
    }
    if (!bad.empty()) return text::Errorf("watch: {}", bad);
    if (r.err) return text::Errorf("watch: {}", r.err.Message());
    if (r.status != 200) return text::Errorf("watch: {} {}", r.status, r.body);
    return {};
  }

  ApiClient& api_;
  Interrupt& stop_;
  std::string what_;
  std::string collection_;
  std::string selector_;
  ListFn onList_;
  EventFn onEvent_;
};

// What the watches know of the stores: enough to find the stores whose
// registry another store serves, so its changes reach them too.
class Stores {
 public:
  explicit Stores(WorkQueue& queue) : queue_(queue) {}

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

  void Event(const std::string& type, const json& object) {
    std::lock_guard<std::mutex> hold(mu_);
    std::string key = KeyOf(object);
    if (type == "DELETED") {
      known_.erase(key);
    } else {
      known_[key] = object;
    }
    queue_.Add(key);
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

void Work(WorkQueue& queue, Reconciler& reconciler, const Interrupt& stop) {
  std::map<std::string, int> failures;
  while (std::optional<std::string> key = queue.Next()) {
    Outcome o = reconciler.Reconcile(*key);
    if (stop.Stopped()) return;
    if (o.err) {
      int n = std::min(++failures[*key], 10);
      int64_t delay = std::min(kRetryFirstMs << (n - 1), kRetryMaxMs);
      Log(fmt::format("reconcile {}: {}; again in {} ms", *key, o.err.Message(), delay));
      queue.AddAfter(*key, delay);
      continue;
    }
    failures.erase(*key);
    if (o.requeueAfterMs) queue.AddAfter(*key, *o.requeueAfterMs);
  }
}

text::Error LoadFaults(const std::string& path, Scenario& out) {
  if (path.empty()) {
    LoadedScenario sc = LoadScenarioFromEnv();
    out = std::move(sc.value);
    return sc.err;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return text::Errorf("cannot read scenario {}", path);
  std::ostringstream all;
  all << in.rdbuf();
  LoadedScenario sc = ParseScenario(all.str());
  out = std::move(sc.value);
  return sc.err;
}

}  // namespace

int Run(const Options& options) {
  if (options.kubeconfig.empty()) {
    Log("--kubeconfig FILE is required");
    return 2;
  }
  LoadedKubeconfig k = ReadKubeconfig(options.kubeconfig);
  if (k.err) {
    Log(k.err.Message());
    return 1;
  }
  Scenario scenario;
  if (auto err = LoadFaults(options.scenario, scenario)) {
    Log(err.Message());
    return 1;
  }
  // Only sigwait below takes the stop signals; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Interrupt stop;
  ApiClient api(k.config, stop);
  if (api.SetupError()) {
    Log(api.SetupError().Message());
    return 1;
  }
  const char* env = std::getenv(std::string(kFeatureServerImageEnv).c_str());
  std::string image =
      env != nullptr && *env != '\0' ? env : std::string(kDefaultFeatureServerImage);
  WorkQueue queue([] { return ClockMs(CLOCK_MONOTONIC); });
  Reconciler reconciler(
      api, image, scenario, [] { return ClockMs(CLOCK_REALTIME); }, Log);
  Stores stores(queue);
  const ResourceType& fs = FeatureStoreType();
  Informer storeWatch(
      api, stop, "featurestores", CollectionPath(fs.ApiVersion(), fs.kind, ""), "",
      [&](const std::vector<json>& items) { stores.Listed(items); },
      [&](const std::string& type, const json& o) { stores.Event(type, o); });
  Informer deploymentWatch(
      api, stop, "deployments", CollectionPath("apps/v1", "Deployment", ""),
      std::string(kManagedBySelector),
      [&](const std::vector<json>& items) {
        for (const json& d : items) EnqueueOwner(queue, d);
      },
      [&](const std::string&, const json& d) { EnqueueOwner(queue, d); });

  Log(fmt::format("started against https://{}:{}, feature server image {}", k.config.host,
                  k.config.port, image));
  std::thread stores_thread([&] { storeWatch.Run(); });
  std::thread deployments_thread([&] { deploymentWatch.Run(); });
  std::thread worker([&] { Work(queue, reconciler, stop); });
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  Log(fmt::format("{}: stopping", strsignal(sig)));
  stop.Stop();
  queue.Stop();
  stores_thread.join();
  deployments_thread.join();
  worker.join();
  Log("stopped");
  return 0;
}

}  // namespace sim::controller
