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

const std::string& NameOf(const json& fs) {
  return fs["metadata"]["name"].get_ref<const std::string&>();
}

std::string NamespaceOf(const json& fs) { return fs["metadata"].value("namespace", ""); }

bool LocalRegistry(const json& applied) {
  const json& reg = applied["services"]["registry"];
  return !reg.contains("remote") || reg["remote"].is_null();
}

std::string Host(std::string_view name, std::string_view ns) {
  return fmt::format("{}.{}.svc.cluster.local:80", name, ns);
}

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

json Conditions(const StatusInputs& in, const json& applied, bool local) {
  const FeatureStoreFault* fault = in.fault;
  int64_t elapsedMs = in.nowMs - in.seenMs;
  std::string at = Rfc3339(in.seenMs);
  std::vector<std::pair<std::string, std::string>> parts = {
      {"Client", "Client"}, {"OfflineStore", "Offline Store"}, {"OnlineStore", "Online Store"}};
  if (local) parts.push_back({"Registry", "Registry"});
  parts.push_back({"UI", "UI"});
  parts.push_back({"CronJob", "CronJob"});
  json conditions = json::array();
  auto add = [&](const std::string& type, bool ok, std::string reason, std::string message) {
    std::string since = at;
    if (fault != nullptr && fault->falseCondition == type) {
      if (fault->ConditionFalseAt(elapsedMs)) {
        ok = false;
        reason = "Failed";
        message = "Error: simulated failure";
      }
      since = Rfc3339(in.seenMs + fault->ConditionChangedAt(elapsedMs));
    }
    conditions.push_back({{"type", type},
                          {"status", ok ? "True" : "False"},
                          {"reason", reason},
                          {"message", message},
                          {"lastTransitionTime", since}});
  };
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
  for (const auto& [type, label] : parts) {
    add(type, !in.registryMissing, in.registryMissing ? "FailedCreate" : "Ready",
        fmt::format("{} installation complete", label));
  }
  return conditions;
}

}  // namespace

json AppliedSpec(const json& featureStore) {
  json applied = featureStore.value("spec", json::object());
  if (!applied.is_object()) applied = json::object();
  if (!applied.contains("wexelProject")) applied["wexelProject"] = "";
  json& services = applied["services"];
  if (!services.is_object()) services = json::object();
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
  if (!ctr.contains("commands") || !ctr["commands"].is_array() || ctr["commands"].empty()) {
    ctr["commands"] = {"wexel apply",
                       "wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')"};
  }
  return applied;
}

bool ServesOwnRegistry(const json& featureStore) {
  return LocalRegistry(AppliedSpec(featureStore));
}

std::optional<StoreRef> RegistryReference(const json& featureStore) {
  json applied = AppliedSpec(featureStore);
  if (LocalRegistry(applied)) return std::nullopt;
  const json& remote = applied["services"]["registry"]["remote"];
  if (!remote.contains("wexelRef"))
    return std::nullopt;  // a host name: the registry lives elsewhere
  std::string ns = remote["wexelRef"].value("namespace", "");
  return StoreRef{ns.empty() ? NamespaceOf(featureStore) : ns,
                  remote["wexelRef"].value("name", "")};
}

bool RegistryUsable(const json& featureStore, const json* candidate) {
  if (candidate == nullptr || candidate == &featureStore) return false;
  if (NamespaceOf(*candidate) == NamespaceOf(featureStore) &&
      NameOf(*candidate) == NameOf(featureStore)) {
    return false;
  }
  // Only a FeatureStore that serves its own registry can be used remotely.
  return ServesOwnRegistry(*candidate);
}

std::string OwnedBaseName(const json& featureStore) { return "wexel-" + NameOf(featureStore); }

OwnedObjects DesiredObjects(const json& fs, std::string_view image) {
  json applied = AppliedSpec(fs);
  bool local = LocalRegistry(applied);
  std::string base = OwnedBaseName(fs);
  json containers = {Container("online", image, 6566), Container("offline", image, 8815),
                     Container("ui", image, 8888)};
  if (local) containers.push_back(Container("registry", image, 6570));
  json podLabels = {{"app.kubernetes.io/name", NameOf(fs)}};
  json podSpec = {{"serviceAccountName", base},
                  {"initContainers", {{{"name", "wexel-init"}, {"image", image}}}},
                  {"containers", containers}};
  std::string commands;
  for (const json& c : applied["cronJob"]["containerConfigs"]["commands"]) {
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
    out.removed.push_back({"v1", "Service", base + "-registry"});
  }
  return out;
}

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
  bool allTrue = listed && std::all_of(conditions.begin(), conditions.end(),
                                       [](const json& c) { return c["status"] == "True"; });
  bool failed = in.registryMissing || (fault != nullptr && fault->ConditionFalseAt(elapsedMs));

  json hosts = {{"offlineStore", Host(base + "-offline", ns)},
                {"onlineStore", Host(base + "-online", ns)},
                {"ui", Host(base + "-ui", ns)}};
  const json* remote = local ? nullptr : &applied["services"]["registry"]["remote"];
  if (local) {
    hosts["registry"] = Host(base + "-registry", ns);
  } else if (in.registryOwner) {
    hosts["registry"] = Host("wexel-" + in.registryOwner->name + "-registry", in.registryOwner->ns);
  } else if (remote->contains("hostname")) {
    hosts["registry"] = (*remote)["hostname"];
  }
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
    if (ms > elapsedMs && (!next || ms < *next)) next = ms;
  }
  return next;
}

}  // namespace sim
