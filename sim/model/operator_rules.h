// What the wexel operator makes of a FeatureStore, as pure functions of JSON:
// the objects it owns (with their labels and owner reference), the status it
// writes and how it reports the scenario's faults (a Warning event, a log
// line). The simulated cluster's lazy operator and the `wexel-sim operator`
// controller process both read these rules, so the two can never disagree; the
// callers only fetch the inputs (the store, its registry's owner, whether its
// Deployment is available, the scenario's fault) and store the results.
//
// Example:
//   nlohmann::json fs = ...;                          // a FeatureStore with metadata.uid
//   sim::OwnedObjects owned = sim::DesiredObjects(fs, sim::kDefaultFeatureServerImage);
//   sim::StatusInputs in{.featureStore = fs, .deploymentAvailable = true};
//   nlohmann::json status = sim::DesiredStatus(in);   // phase "Ready"
//   for (const sim::FaultReport& r : sim::FaultReports(fault, 5000))
//     post(sim::WarningEvent(fs, r, nowMs));           // reason "UIFailed", ...
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model/scenario.h"

namespace sim {

// The feature server image when the manager names none in its environment.
inline constexpr std::string_view kDefaultFeatureServerImage = "wexeldev/feature-server:latest";
// The manager's environment variable that names the feature server image.
inline constexpr std::string_view kFeatureServerImageEnv = "RELATED_IMAGE_FEATURE_SERVER";
// The label every owned object carries, and a selector for it.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedBySelector =
    "app.kubernetes.io/managed-by=wexel-operator";

// The spec as the operator applies it: a missing registry is a local one, and the
// stores and the scheduled job get the operator's defaults. A missing or
// non-object spec is an empty one.
nlohmann::json AppliedSpec(const nlohmann::json& featureStore);

// True when the store serves its own registry (no remote registry in its spec).
bool ServesOwnRegistry(const nlohmann::json& featureStore);

struct StoreRef {
  std::string ns;
  std::string name;
  bool operator==(const StoreRef&) const = default;
};

// The FeatureStore whose registry this one uses through `remote.wexelRef`, its
// namespace defaulting to the store's own; none for a local registry or a remote
// host name.
std::optional<StoreRef> RegistryReference(const nlohmann::json& featureStore);

// Whether `candidate` (the store that RegistryReference named; null when it does
// not exist) can serve `featureStore`'s registry: it must be another store that
// serves its own.
bool RegistryUsable(const nlohmann::json& featureStore, const nlohmann::json* candidate);

// The name the operator gives to everything a store owns: "wexel-" + its name.
std::string OwnedBaseName(const nlohmann::json& featureStore);

struct ObjectName {
  std::string apiVersion;
  std::string kind;
  std::string name;
};

// What the operator keeps in a store's namespace: objects it creates when they
// are missing, and objects it removes when they exist (a remote registry needs no
// registry Service).
struct OwnedObjects {
  std::vector<nlohmann::json> desired;
  std::vector<ObjectName> removed;
};

// The service account, client config map, Services, Deployment and CronJob of a
// store, each labelled and owned by it (the store's body must carry apiVersion,
// kind and metadata name, namespace and uid). `image` runs every container.
OwnedObjects DesiredObjects(const nlohmann::json& featureStore, std::string_view image);

struct StatusInputs {
  const nlohmann::json& featureStore;
  bool deploymentAvailable = false;                      // the store's Deployment reports Available
  bool registryMissing = false;                          // its wexelRef names no usable store
  std::optional<StoreRef> registryOwner = std::nullopt;  // that usable store, when remote
  const FeatureStoreFault* fault = nullptr;              // the scenario's fault for it
  int64_t seenMs = 0;  // when the operator first saw the store's current generation
  int64_t nowMs = 0;
};

// The status the operator writes: applied spec, conditions, phase and service
// host names, with the fault's timeline played from `seenMs`. Null when the
// fault says the status is never filled (the caller removes it).
nlohmann::json DesiredStatus(const StatusInputs& in);

// When, in ms after `seenMs`, the fault's timeline next changes the status
// (a condition turns or the conditions get listed); none when nothing more
// changes after `elapsedMs`. A controller wakes up then instead of polling.
std::optional<int64_t> NextStatusChangeMs(const FeatureStoreFault* fault, int64_t elapsedMs);

// A fault the operator plays on a store, as the operator reports it: a Warning
// event on the store and a line in its log, once each time the fault sets in
// (never on every reconcile).
struct FaultReport {
  int64_t atMs = 0;     // when the fault set in, in ms after the store was seen
  std::string reason;   // the event's reason, CamelCase
  std::string message;  // what went wrong, in the operator's words
};

// The reports of the fault's timeline that have set in by `elapsedMs` after the
// store was seen, in the order they did; none without a fault. The list only
// grows as time passes, so a caller that remembers how many it has reported
// for the store's current generation knows which are new.
std::vector<FaultReport> FaultReports(const FeatureStoreFault* fault, int64_t elapsedMs);

// The Warning event (core/v1) of a report about `featureStore` (apiVersion,
// kind and metadata name, namespace, uid), first seen at `atMs` since the epoch.
// Its name follows from the store's uid, the reason and the message, so a
// recorder that meets the same fault again finds the event there and counts it
// with RepeatedEvent, as Kubernetes' own recorder folds repeats into one event.
nlohmann::json WarningEvent(const nlohmann::json& featureStore, const FaultReport& report,
                            int64_t atMs);

// `event` seen once more at `atMs`: its count one higher and lastTimestamp then.
nlohmann::json RepeatedEvent(nlohmann::json event, int64_t atMs);

// The operator's log line for a report about `featureStore`, without a newline.
std::string FaultLogLine(const nlohmann::json& featureStore, const FaultReport& report);

}  // namespace sim
