// The simulated wexel operator: what it makes of a FeatureStore, and the
// objects the operator repository's make targets put into the cluster.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/text/text.h"
#include "sim/model/cluster.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr std::string_view kFeatureServerEnv = "RELATED_IMAGE_FEATURE_SERVER";
constexpr std::string_view kWexelVersion = "0.1.0";

// The spec as the operator applies it: a missing registry is a local one, and the
// stores and the scheduled job get the operator's defaults.
json Defaulted(const json& spec) {
  json applied = spec.is_object() ? spec : json::object();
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

bool HasLocalRegistry(const json& applied) {
  const json& reg = applied["services"]["registry"];
  return !reg.contains("remote") || reg["remote"].is_null();
}

std::string Base(const Object& fs) { return "wexel-" + fs.Name(); }

std::string Host(std::string_view name, std::string_view ns) {
  return fmt::format("{}.{}.svc.cluster.local:80", name, ns);
}

json Meta(const Object& fs, const std::string& name) {
  json labels = {{"app.kubernetes.io/name", fs.Name()},
                 {"app.kubernetes.io/managed-by", "wexel-operator"}};
  json owner = {{"apiVersion", fs.type->ApiVersion()},
                {"kind", fs.type->kind},
                {"name", fs.Name()},
                {"uid", fs.Uid()},
                {"controller", true},
                {"blockOwnerDeletion", true}};
  return {{"name", name},
          {"namespace", fs.Namespace()},
          {"labels", labels},
          {"ownerReferences", json::array({owner})}};
}

json Service(const Object& fs, const std::string& suffix, int port) {
  json selector = {{"app.kubernetes.io/name", fs.Name()}};
  return {
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", Meta(fs, Base(fs) + suffix)},
      {"spec",
       {{"selector", selector},
        {"ports", {{{"name", "http"}, {"port", 80}, {"protocol", "TCP"}, {"targetPort", port}}}}}}};
}

json Container(const std::string& name, const std::string& image, int port) {
  return {{"name", name},
          {"image", image},
          {"ports", {{{"containerPort", port}, {"protocol", "TCP"}}}},
          {"workingDir", "/wexel-data/feature_repo"}};
}

}  // namespace

ApplyResult Cluster::InstallCrds(int64_t nowMs) {
  const ResourceType& fs = FeatureStoreType();
  json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
              {"kind", "CustomResourceDefinition"},
              {"metadata", {{"name", fs.GroupResource()}}},
              {"spec",
               {{"group", fs.group},
                {"names",
                 {{"kind", fs.kind},
                  {"listKind", fs.kind + "List"},
                  {"plural", fs.plural},
                  {"singular", fs.singular},
                  {"shortNames", fs.shortNames}}},
                {"scope", "Namespaced"},
                {"versions", {{{"name", fs.version}, {"served", true}, {"storage", true}}}}}}};
  return Apply(std::move(crd), "", nowMs);
}

std::vector<ApplyResult> Cluster::DeployOperator(std::string_view image,
                                                 std::string_view featureServerImage,
                                                 int64_t nowMs) {
  std::string ns(kManagerNamespace);
  std::string name(kManagerDeployment);
  json labels = {{"control-plane", "controller-manager"}};
  json container = {{"name", "manager"},
                    {"image", image},
                    {"args", {"--leader-elect", "--health-probe-bind-address=:8081"}},
                    {"env", {{{"name", kFeatureServerEnv}, {"value", featureServerImage}}}}};
  json deployment = {{"apiVersion", "apps/v1"},
                     {"kind", "Deployment"},
                     {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
                     {"spec",
                      {{"replicas", 1},
                       {"selector", {{"matchLabels", labels}}},
                       {"template",
                        {{"metadata", {{"labels", labels}}},
                         {"spec", {{"serviceAccountName", name}, {"containers", {container}}}}}}}}};
  std::vector<json> docs = {
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}},
      {{"apiVersion", "v1"},
       {"kind", "ServiceAccount"},
       {"metadata", {{"name", name}, {"namespace", ns}}}},
      deployment};
  std::vector<ApplyResult> results = {InstallCrds(nowMs)};
  for (json& doc : docs) results.push_back(Apply(std::move(doc), ns, nowMs));
  return results;
}

const Object* Cluster::RegistryOwner(const Object& fs) const {
  json applied = Defaulted(fs.body.value("spec", json::object()));
  if (HasLocalRegistry(applied)) return &fs;
  const json& remote = applied["services"]["registry"]["remote"];
  if (!remote.contains("wexelRef")) return &fs;  // a host name: the registry lives elsewhere
  std::string name = remote["wexelRef"].value("name", "");
  std::string ns = remote["wexelRef"].value("namespace", "");
  const Object* ref = Find(FeatureStoreType(), ns.empty() ? fs.Namespace() : ns, name);
  if (ref == nullptr || ref == &fs) return nullptr;
  // Only a FeatureStore that serves its own registry can be used remotely.
  if (!HasLocalRegistry(Defaulted(ref->body.value("spec", json::object())))) return nullptr;
  return ref;
}

void Cluster::CreateOwned(const Object& fs, int64_t atMs) {
  json applied = Defaulted(fs.body.value("spec", json::object()));
  bool local = HasLocalRegistry(applied);
  std::string base = Base(fs);
  std::string image = "wexeldev/feature-server:latest";
  if (const Object* m = Find(*FindByName("deployment"), kManagerNamespace, kManagerDeployment)) {
    for (const json& env :
         m->body.value("/spec/template/spec/containers/0/env"_json_pointer, json::array())) {
      if (env.value("name", "") == kFeatureServerEnv) image = env.value("value", image);
    }
  }
  json containers = {Container("online", image, 6566), Container("offline", image, 8815),
                     Container("ui", image, 8888)};
  if (local) containers.push_back(Container("registry", image, 6570));
  json podLabels = {{"app.kubernetes.io/name", fs.Name()}};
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
  std::vector<json> desired = {
      {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", Meta(fs, base)}},
      {{"apiVersion", "v1"},
       {"kind", "ConfigMap"},
       {"metadata", Meta(fs, base + "-client")},
       {"data",
        {{"feature_store.yaml",
          fmt::format("project: {}\nprovider: local\n", applied.value("wexelProject", ""))}}}},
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
    desired.push_back(Service(fs, "-registry", 6570));
  } else if (Find(*FindByName("service"), fs.Namespace(), base + "-registry") != nullptr) {
    Delete(*FindByName("service"), fs.Namespace(), base + "-registry");
  }
  std::string owner = fmt::format("{}/{}", fs.Namespace(), fs.Name());
  for (json& doc : desired) {
    const ResourceType* type =
        FindByKind(doc["apiVersion"].get<std::string>(), doc["kind"].get<std::string>());
    std::string name = doc["metadata"]["name"].get<std::string>();
    if (Find(*type, fs.Namespace(), name) != nullptr) continue;
    Object& o = Insert(*type, std::move(doc), atMs);
    o.sim["featureStore"] = owner;
  }
}

json Cluster::FeatureStoreStatus(const Object& fs, bool ready, bool refMissing,
                                 int64_t nowMs) const {
  json applied = Defaulted(fs.body.value("spec", json::object()));
  bool local = HasLocalRegistry(applied);
  const FeatureStoreFault* fault = scenario_.FeatureStore(fs.Namespace(), fs.Name());
  std::string base = Base(fs);
  int64_t seenMs = fs.sim.value("observedMs", fs.createdMs);
  int64_t elapsedMs = nowMs - seenMs;
  std::string at = Rfc3339(seenMs);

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
      since = Rfc3339(seenMs + fault->ConditionChangedAt(elapsedMs));
    }
    conditions.push_back({{"type", type},
                          {"status", ok ? "True" : "False"},
                          {"reason", reason},
                          {"message", message},
                          {"lastTransitionTime", since}});
  };
  if (refMissing) {
    const json& ref = applied["services"]["registry"]["remote"]["wexelRef"];
    add("FeatureStore", false, "FailedCreate",
        fmt::format("Error: Referenced FeatureStore {} not found or without a local registry",
                    text::Quote(ref.value("name", ""))));
  } else {
    add("FeatureStore", ready, ready ? "Ready" : "Deploying",
        ready ? "FeatureStore installation complete"
              : fmt::format("Deployment {} is not available yet", base));
  }
  for (const auto& [type, label] : parts) {
    add(type, !refMissing, refMissing ? "FailedCreate" : "Ready",
        fmt::format("{} installation complete", label));
  }
  bool listed = fault == nullptr || fault->ConditionsListedAt(elapsedMs);
  bool allTrue = listed && std::all_of(conditions.begin(), conditions.end(),
                                       [](const json& c) { return c["status"] == "True"; });
  bool failed = refMissing || (fault != nullptr && fault->ConditionFalseAt(elapsedMs));

  json hosts = {{"offlineStore", Host(base + "-offline", fs.Namespace())},
                {"onlineStore", Host(base + "-online", fs.Namespace())},
                {"ui", Host(base + "-ui", fs.Namespace())}};
  if (local) {
    hosts["registry"] = Host(base + "-registry", fs.Namespace());
  } else if (const Object* reg = RegistryOwner(fs); reg != nullptr && reg != &fs) {
    hosts["registry"] = Host(Base(*reg) + "-registry", reg->Namespace());
  } else if (applied["services"]["registry"]["remote"].contains("hostname")) {
    hosts["registry"] = applied["services"]["registry"]["remote"]["hostname"];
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

void Cluster::ReconcileFeatureStore(Object& fs, int64_t operatorMs, int64_t nowMs) {
  int64_t generation = fs.body["metadata"].value("generation", 1);
  if (fs.sim.value("observedGeneration", int64_t{0}) != generation) {
    fs.sim["observedMs"] =
        std::max({fs.createdMs, fs.sim.value("changedMs", int64_t{0}), operatorMs});
    fs.sim["observedGeneration"] = generation;
    fs.sim.erase("ownedMs");
  }
  const Object* reg = RegistryOwner(fs);
  bool refMissing = reg == nullptr;
  if (!refMissing) {
    if (!fs.sim.contains("ownedMs")) {
      int64_t at = fs.sim["observedMs"].get<int64_t>();
      if (reg != &fs) at = std::max(at, reg->sim.value("observedMs", at));
      fs.sim["ownedMs"] = at;
    }
    CreateOwned(fs, fs.sim["ownedMs"].get<int64_t>());
  }
  const Object* d = Find(*FindByName("deployment"), fs.Namespace(), Base(fs));
  bool ready = d != nullptr && Available(*d);
  const FeatureStoreFault* fault = scenario_.FeatureStore(fs.Namespace(), fs.Name());
  if (fault != nullptr && fault->statusNeverFilled) {
    SetStatus(fs, json());
  } else {
    SetStatus(fs, FeatureStoreStatus(fs, ready, refMissing, nowMs));
  }
}

text::Error Cluster::CreateJobFromCronJob(std::string_view ns, std::string_view cronJob,
                                          std::string_view job, int64_t nowMs) {
  const Object* cron = Find(*FindByName("cronjob"), ns, cronJob);
  if (cron == nullptr) {
    return text::Errorf("from must be an existing cronjob: cronjobs.batch {} not found",
                        text::Quote(cronJob));
  }
  if (Find(*FindByName("job"), ns, job) != nullptr) {
    return text::Errorf("failed to create job: jobs.batch {} already exists", text::Quote(job));
  }
  json owner = {{"apiVersion", "batch/v1"},
                {"kind", "CronJob"},
                {"name", cron->Name()},
                {"uid", cron->Uid()},
                {"controller", true}};
  json body = {{"apiVersion", "batch/v1"},
               {"kind", "Job"},
               {"metadata",
                {{"name", job},
                 {"namespace", ns},
                 {"annotations", {{"cronjob.kubernetes.io/instantiate", "manual"}}},
                 {"ownerReferences", json::array({owner})}}},
               {"spec", cron->body.value("/spec/jobTemplate/spec"_json_pointer, json::object())}};
  json featureStore = cron->sim.value("featureStore", json());
  Object& o = Insert(*FindByName("job"), std::move(body), nowMs);
  if (!featureStore.is_null()) o.sim["featureStore"] = featureStore;
  return {};
}

}  // namespace sim
