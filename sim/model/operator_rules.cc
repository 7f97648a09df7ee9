/*
 * Works out what the operator wants from a FeatureStore's JSON: the objects it owns, its status,
 * and the events and log lines for simulated faults. The functions take values and return values
 * without touching the cluster; the caller stores the results. Questions about the spec go through
 * AppliedSpec first, so the helpers below can count on its defaults. Fault times are offsets in
 * milliseconds from the moment the store was seen, and the status, the reports and the next change
 * must all use that same start.
 */
#include "sim/model/operator_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/text/text.h"
#include "sim/model/cluster.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr std::string_view kWexelVersion = "0.1.0";
// What a condition that the scenario holds "False" says.
constexpr std::string_view kFaultMessage = "Error: simulated failure";
// The component that reports the operator's events.
constexpr std::string_view kComponent = "wexel-operator";

// The words a condition type's messages use for it.
std::string Label(const std::string& conditionType) {
  if (conditionType == "OfflineStore") return "Offline Store";
  if (conditionType == "OnlineStore") return "Online Store";
  return conditionType;
}

// Mixes in one byte at a time, by xor and then a multiplication that wraps at 64 bits. The cast
// keeps bytes above 127 from being sign-extended where char is signed. Event names are built from
// the result, so a change here would make known faults look new.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Returns a reference into fs, which must outlive it. metadata.name has to exist, since operator[]
// on a const json doesn't check for a missing key; a name that isn't a string throws.
const std::string& NameOf(const json& fs) {
  return fs["metadata"]["name"].get_ref<const std::string&>();
}

std::string NamespaceOf(const json& fs) { return fs["metadata"].value("namespace", ""); }

// Expects the result of AppliedSpec, where services.registry is sure to exist. A remote that is
// present but null counts as local.
bool LocalRegistry(const json& applied) {
  const json& reg = applied["services"]["registry"];
  return !reg.contains("remote") || reg["remote"].is_null();
}

// Port 80 is the one Service() opens, not the container's: store a in namespace default has its UI
// at wexel-a-ui.default.svc.cluster.local:80.
std::string Host(std::string_view name, std::string_view ns) {
  return fmt::format("{}.{}.svc.cluster.local:80", name, ns);
}

// Metadata shared by the owned objects. They go into the store's own namespace, as Kubernetes
// doesn't let a namespaced owner hold objects in another one.
json Meta(const json& fs, const std::string& name) {
  json labels = {{"app.kubernetes.io/name", NameOf(fs)}, {kManagedByLabel, "wexel-operator"}};
  json owner = {{"apiVersion", fs.value("apiVersion", "")},
                {"kind", fs.value("kind", "")},
                {"name", NameOf(fs)},
                {"uid", fs["metadata"].value("uid", "")},
                {"controller", true},
                {"blockOwnerDeletion", true}};
  return {{"name", name},
          {"namespace", NamespaceOf(fs)},
          {"labels", labels},
          {"ownerReferences", json::array({owner})}};
}

// The Services of a store select the same pod and differ in name and target port: the one ending
// in -online takes port 80 to 6566.
json Service(const json& fs, const std::string& suffix, int port) {
  json selector = {{"app.kubernetes.io/name", NameOf(fs)}};
  return {
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", Meta(fs, OwnedBaseName(fs) + suffix)},
      {"spec",
       {{"selector", selector},
        {"ports", {{{"name", "http"}, {"port", 80}, {"protocol", "TCP"}, {"targetPort", port}}}}}}};
}

json Container(const std::string& name, std::string_view image, int port) {
  return {{"name", name},
          {"image", image},
          {"ports", {{{"containerPort", port}, {"protocol", "TCP"}}}},
          {"workingDir", "/wexel-data/feature_repo"}};
}

// Lists the FeatureStore condition first, then its parts, with Registry only if the store serves
// its own. The names must match those a fault gives in falseCondition, or the fault shows on none
// of them.
json Conditions(const StatusInputs& in, const json& applied, bool local) {
  const FeatureStoreFault* fault = in.fault;
  int64_t elapsedMs = in.nowMs - in.seenMs;
  std::string at = Rfc3339(in.seenMs);
  std::vector<std::string> parts = {"Client", "OfflineStore", "OnlineStore"};
  if (local) parts.push_back("Registry");
  parts.push_back("UI");
  parts.push_back("CronJob");
  json conditions = json::array();
  // Lets a fault override what the caller worked out. The transition time follows the fault even
  // while the condition is True, so a condition that has recovered shows when it did.
  auto add = [&](const std::string& type, bool ok, std::string reason, std::string message) {
    std::string since = at;
    if (fault != nullptr && fault->falseCondition == type) {
      if (fault->ConditionFalseAt(elapsedMs)) {
        ok = false;
        reason = "Failed";
        message = kFaultMessage;
      }
      since = Rfc3339(in.seenMs + fault->ConditionChangedAt(elapsedMs));
    }
    conditions.push_back({{"type", type},
                          {"status", ok ? "True" : "False"},
                          {"reason", reason},
                          {"message", message},
                          {"lastTransitionTime", since}});
  };
  // Only the FeatureStore condition waits for the Deployment; with the registry in place and no
  // fault, the parts below already read True while it still says Deploying.
  bool ready = in.deploymentAvailable;
  if (in.registryMissing) {
    std::string name = applied.value("/services/registry/remote/wexelRef/name"_json_pointer, "");
    add("FeatureStore", false, "FailedCreate",
        fmt::format("Error: Referenced FeatureStore {} not found or without a local registry",
                    text::Quote(name)));
  } else {
    add("FeatureStore", ready, ready ? "Ready" : "Deploying",
        ready ? "FeatureStore installation complete"
              : fmt::format("Deployment {} is not available yet", OwnedBaseName(in.featureStore)));
  }
  for (const std::string& type : parts) {
    add(type, !in.registryMissing, in.registryMissing ? "FailedCreate" : "Ready",
        fmt::format("{} installation complete", Label(type)));
  }
  return conditions;
}

}  // namespace

// Returns a copy of the spec with the gaps filled and the user's own values kept. A missing spec,
// or one that isn't an object, gives a store with an empty project, a local file registry and the
// default cron commands.
json AppliedSpec(const json& featureStore) {
  json applied = featureStore.value("spec", json::object());
  if (!applied.is_object()) applied = json::object();
  if (!applied.contains("wexelProject")) applied["wexelProject"] = "";
  json& services = applied["services"];
  if (!services.is_object()) services = json::object();
  // An explicit null counts as absent, so clearing the field in a manifest brings the default
  // back. The two stores below follow the same rule.
  if (!services.contains("registry") || services["registry"].is_null()) {
    services["registry"] = {{"local", {{"persistence", {{"file", {{"path", "registry.db"}}}}}}}};
  }
  if (!services.contains("offlineStore") || services["offlineStore"].is_null()) {
    services["offlineStore"] = {{"persistence", {{"file", {{"type", "dask"}}}}}};
  }
  if (!services.contains("onlineStore") || services["onlineStore"].is_null()) {
    services["onlineStore"] = {
        {"persistence", {{"file", {{"path", "/wexel-data/online_store.db"}}}}}};
  }
  json& cron = applied["cronJob"];
  if (!cron.is_object()) cron = json::object();
  json& ctr = cron["containerConfigs"];
  if (!ctr.is_object()) ctr = json::object();
  // A non-empty list is kept whole, never merged with the defaults. Its entries must be strings,
  // as DesiredObjects reads them as such.
  if (!ctr.contains("commands") || !ctr["commands"].is_array() || ctr["commands"].empty()) {
    // The date isn't worked out here: the job runs its commands through /bin/sh -c, so the shell
    // fills it in at each run.
    ctr["commands"] = {"wexel apply",
                       "wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')"};
  }
  return applied;
}

bool ServesOwnRegistry(const json& featureStore) {
  return LocalRegistry(AppliedSpec(featureStore));
}

// Gives a value only when the registry is another FeatureStore; a local registry and a remote host
// both give none. The strings are copied out, since applied goes away on return.
std::optional<StoreRef> RegistryReference(const json& featureStore) {
  json applied = AppliedSpec(featureStore);
  if (LocalRegistry(applied)) return std::nullopt;
  const json& remote = applied["services"]["registry"]["remote"];
  if (!remote.contains("wexelRef"))
    return std::nullopt;  // a host name: the registry lives elsewhere
  // A reference without a namespace means the store's own: name b in a store of namespace team
  // gives team and b.
  std::string ns = remote["wexelRef"].value("namespace", "");
  return StoreRef{ns.empty() ? NamespaceOf(featureStore) : ns,
                  remote["wexelRef"].value("name", "")};
}

// Turns down a missing candidate, the store itself and a store that is remote too, so references
// never form a chain. The address test is a shortcut; comparing namespace and name also catches a
// separate copy of the same store.
bool RegistryUsable(const json& featureStore, const json* candidate) {
  if (candidate == nullptr || candidate == &featureStore) return false;
  if (NamespaceOf(*candidate) == NamespaceOf(featureStore) &&
      NameOf(*candidate) == NameOf(featureStore)) {
    return false;
  }
  // Only a FeatureStore that serves its own registry can be used remotely.
  return ServesOwnRegistry(*candidate);
}

// DesiredStatus spells out the same prefix for another store's registry host, so the two must
// change together.
std::string OwnedBaseName(const json& featureStore) { return "wexel-" + NameOf(featureStore); }

// A store with a local registry gets four containers and eight objects. With a remote one it gets
// three containers and seven objects, and its old registry Service is listed for removal.
OwnedObjects DesiredObjects(const json& fs, std::string_view image) {
  json applied = AppliedSpec(fs);
  bool local = LocalRegistry(applied);
  std::string base = OwnedBaseName(fs);
  // The ports must match the target ports of the Services below, or a Service would lead to a port
  // no container declares.
  json containers = {Container("online", image, 6566), Container("offline", image, 8815),
                     Container("ui", image, 8888)};
  if (local) containers.push_back(Container("registry", image, 6570));
  json podLabels = {{"app.kubernetes.io/name", NameOf(fs)}};
  json podSpec = {{"serviceAccountName", base},
                  {"initContainers", {{{"name", "wexel-init"}, {"image", image}}}},
                  {"containers", containers}};
  std::string commands;
  for (const json& c : applied["cronJob"]["containerConfigs"]["commands"]) {
    // Joined with semicolons, the shell goes on to the next command even when one fails.
    commands += (commands.empty() ? "" : "; ") + c.get<std::string>();
  }
  json jobPod = {
      {"restartPolicy", "Never"},
      {"containers",
       {{{"name", "cronjob"}, {"image", image}, {"command", {"/bin/sh", "-c", commands}}}}}};
  OwnedObjects out;
  out.desired = {{{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", Meta(fs, base)}},
                 {{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata", Meta(fs, base + "-client")},
                  {"data",
                   {{"feature_store.yaml", fmt::format("project: {}\nprovider: local\n",
                                                       applied.value("wexelProject", ""))}}}},
                 Service(fs, "-online", 6566),
                 Service(fs, "-offline", 8815),
                 Service(fs, "-ui", 8888),
                 {{"apiVersion", "apps/v1"},
                  {"kind", "Deployment"},
                  {"metadata", Meta(fs, base)},
                  {"spec",
                   {{"replicas", 1},
                    {"selector", {{"matchLabels", podLabels}}},
                    {"template", {{"metadata", {{"labels", podLabels}}}, {"spec", podSpec}}}}}},
                 {{"apiVersion", "batch/v1"},
                  {"kind", "CronJob"},
                  {"metadata", Meta(fs, base)},
                  {"spec",
                   {{"schedule", applied["cronJob"].value("schedule", "@yearly")},
                    {"concurrencyPolicy", "Replace"},
                    {"suspend", false},
                    {"jobTemplate", {{"spec", {{"template", {{"spec", jobPod}}}}}}}}}}};
  if (local) {
    out.desired.push_back(Service(fs, "-registry", 6570));
  } else {
    // Needs the same name as the Service pushed above, or switching to a remote registry would
    // leave the old one behind.
    out.removed.push_back({"v1", "Service", base + "-registry"});
  }
  return out;
}

// Computes the whole status for one moment. A fault that keeps the status unwritten gives null
// instead of an object, before anything else is looked at.
json DesiredStatus(const StatusInputs& in) {
  const FeatureStoreFault* fault = in.fault;
  if (fault != nullptr && fault->statusNeverFilled) return json();
  const json& fs = in.featureStore;
  json applied = AppliedSpec(fs);
  bool local = LocalRegistry(applied);
  std::string base = OwnedBaseName(fs);
  std::string ns = NamespaceOf(fs);
  int64_t elapsedMs = in.nowMs - in.seenMs;
  json conditions = Conditions(in, applied, local);
  bool listed = fault == nullptr || fault->ConditionsListedAt(elapsedMs);
  // Conditions that aren't listed yet count as not all true, so the phase can't say Ready before
  // they show.
  bool allTrue = listed && std::all_of(conditions.begin(), conditions.end(),
                                       [](const json& c) { return c["status"] == "True"; });
  bool failed = in.registryMissing || (fault != nullptr && fault->ConditionFalseAt(elapsedMs));

  json hosts = {{"offlineStore", Host(base + "-offline", ns)},
                {"onlineStore", Host(base + "-online", ns)},
                {"ui", Host(base + "-ui", ns)}};
  // Null for a local registry; the branches below test local first and so never follow it then.
  const json* remote = local ? nullptr : &applied["services"]["registry"]["remote"];
  if (local) {
    hosts["registry"] = Host(base + "-registry", ns);
  } else if (in.registryOwner) {
    hosts["registry"] = Host("wexel-" + in.registryOwner->name + "-registry", in.registryOwner->ns);
  } else if (remote->contains("hostname")) {
    hosts["registry"] = (*remote)["hostname"];
  }
  // Ready is tested before Failed. A Deployment still starting gives Pending, a missing registry
  // Failed, and a fault on a condition the store doesn't have, such as Registry with a remote one,
  // doesn't hold back Ready.
  json status = {{"applied", applied},
                 {"clientConfigMap", base + "-client"},
                 {"cronJob", base},
                 {"conditions", conditions},
                 {"wexelVersion", kWexelVersion},
                 {"phase", allTrue ? "Ready" : (failed ? "Failed" : "Pending")},
                 {"serviceHostnames", hosts}};
  if (!listed) status.erase("conditions");
  if (fault != nullptr && fault->phaseNeverFilled) status.erase("phase");
  return status;
}

// Finds the nearest moment still ahead, as an offset from when the store was seen, not a clock
// time. No fault, or nothing left to happen, gives no value.
std::optional<int64_t> NextStatusChangeMs(const FeatureStoreFault* fault, int64_t elapsedMs) {
  if (fault == nullptr) return std::nullopt;
  std::vector<double> seconds;
  if (!fault->falseCondition.empty()) {
    seconds.push_back(fault->falseFromSeconds);
    if (fault->falseUntilSeconds) seconds.push_back(*fault->falseUntilSeconds);
  }
  if (fault->conditionsAfterSeconds) seconds.push_back(*fault->conditionsAfterSeconds);
  std::optional<int64_t> next;
  for (double s : seconds) {
    auto ms = static_cast<int64_t>(s * 1000);
    // Strictly later, so asking at the very moment of a change gives the one after it: False from
    // 10 s to 30 s, asked at 10000, answers 30000.
    if (ms > elapsedMs && (!next || ms < *next)) next = ms;
  }
  return next;
}

// Lists the faults that have set in by elapsedMs, oldest first. ReportFaults uses positions in
// this list, so a later call with the same fault must only add at the end; that is why a fault
// that has ended stays in it.
std::vector<FaultReport> FaultReports(const FeatureStoreFault* fault, int64_t elapsedMs) {
  std::vector<FaultReport> all;
  if (fault == nullptr) return all;
  if (fault->statusNeverFilled) {
    // Nothing else shows without a status.
    all.push_back({0, "StatusNotWritten", "Not writing the status of this FeatureStore"});
  } else {
    // A delay of zero withholds nothing and so isn't reported.
    if (fault->conditionsAfterSeconds && *fault->conditionsAfterSeconds > 0) {
      all.push_back(
          {0, "ConditionsWithheld",
           fmt::format("Status conditions withheld for {}s after the FeatureStore was seen",
                       *fault->conditionsAfterSeconds)});
    }
    if (fault->phaseNeverFilled) {
      all.push_back({0, "PhaseNotSet", "Status written without a phase"});
    }
    if (!fault->falseCondition.empty()) {
      const std::string& type = fault->falseCondition;
      all.push_back({static_cast<int64_t>(fault->falseFromSeconds * 1000), type + "Failed",
                     fmt::format("{} installation failed: {}", Label(type), kFaultMessage)});
    }
  }
  // Stable, so reports for the same moment keep the order they were added in from one call to the
  // next.
  std::stable_sort(all.begin(), all.end(),
                   [](const FaultReport& a, const FaultReport& b) { return a.atMs < b.atMs; });
  // A fault due exactly now is kept. With conditions held for 60 s and OnlineStore False from 20
  // s, a call at 5 s returns one report and a call at 20 s two.
  std::erase_if(all, [&](const FaultReport& r) { return r.atMs > elapsedMs; });
  return all;
}

json WarningEvent(const json& featureStore, const FaultReport& report, int64_t atMs) {
  const json& meta = featureStore["metadata"];
  std::string ns = meta.value("namespace", "");
  std::string uid = meta.value("uid", "");
  std::string at = Rfc3339(atMs);
  // The hash leaves out the time, so the same fault on the same store gives the same name again,
  // while another uid or message gives a new one. Padding holds it at 16 hex digits.
  std::string name = fmt::format("{}.{:016x}", meta.value("name", ""),
                                 Fnv(uid + "/" + report.reason + "/" + report.message));
  return {{"apiVersion", "v1"},
          {"kind", "Event"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"involvedObject",
           {{"apiVersion", featureStore.value("apiVersion", "")},
            {"kind", featureStore.value("kind", "")},
            {"name", meta.value("name", "")},
            {"namespace", ns},
            {"uid", uid},
            {"resourceVersion", meta.value("resourceVersion", "")}}},
          {"reason", report.reason},
          {"message", report.message},
          {"source", {{"component", kComponent}}},
          {"reportingComponent", kComponent},
          {"reportingInstance", ""},
          {"firstTimestamp", at},
          {"lastTimestamp", at},
          {"eventTime", nullptr},
          {"count", 1},
          {"type", "Warning"}};
}

// Works on its own copy, so the caller has to store the result. The name and firstTimestamp stay;
// an event without a count is taken as seen once and goes to 2.
json RepeatedEvent(json event, int64_t atMs) {
  event["count"] = event.value("count", 1) + 1;
  event["lastTimestamp"] = Rfc3339(atMs);
  return event;
}

// Gives, for example: warning on FeatureStore default/a: PhaseNotSet: Status written without a
// phase.
std::string FaultLogLine(const json& featureStore, const FaultReport& report) {
  const json& meta = featureStore["metadata"];
  return fmt::format("warning on FeatureStore {}/{}: {}: {}", meta.value("namespace", ""),
                     meta.value("name", ""), report.reason, report.message);
}

}  // namespace sim
