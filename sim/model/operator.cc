// The simulated wexel operator: what it makes of a FeatureStore, and the
// objects the operator repository's make targets put into the cluster.
#include <fmt/format.h>

#include <algorithm>

#include "api/v1/crd.h"
#include "pkg/text/text.h"
#include "sim/model/cluster.h"
#include "sim/model/events.h"
#include "sim/model/operator_rules.h"

namespace sim {

using nlohmann::json;

// The CRD as `make install` applies it: the resource's own (api/v1/crd.h),
// with its schema, status subresource and printer columns.
ApplyResult Cluster::InstallCrds(int64_t nowMs) {
  // A CRD is cluster-scoped, so no namespace goes along.
  return Apply(json(v1::CustomResourceDefinition()), "", nowMs);
}

// Only builds the documents; DeployOperator applies them. One name serves the Deployment and its
// ServiceAccount, and the binding's subject repeats it, so the three must change together.
std::vector<json> OperatorManifests(std::string_view image, std::string_view featureServerImage) {
  std::string ns(kManagerNamespace);
  std::string name(kManagerDeployment);
  json labels = {{"control-plane", "controller-manager"}};
  // The env entry is how the feature server image reaches CreateOwned, which reads it back from
  // the first container of the stored Deployment. Another container put ahead of this one would
  // hide it.
  json container = {{"name", "manager"},
                    {"image", image},
                    {"args", {"--leader-elect", "--health-probe-bind-address=:8081"}},
                    {"env", {{{"name", kFeatureServerImageEnv}, {"value", featureServerImage}}}}};
  // The selector and the pod template share one labels value, since Kubernetes rejects a
  // Deployment whose selector doesn't match its own pods.
  json deployment = {{"apiVersion", "apps/v1"},
                     {"kind", "Deployment"},
                     {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
                     {"spec",
                      {{"replicas", 1},
                       {"selector", {{"matchLabels", labels}}},
                       {"template",
                        {{"metadata", {{"labels", labels}}},
                         {"spec", {{"serviceAccountName", name}, {"containers", {container}}}}}}}}};
  const ResourceType& fs = FeatureStoreType();
  auto rule = [](std::string group, std::vector<std::string> resources,
                 std::vector<std::string> verbs) {
    return json{{"apiGroups", {group}}, {"resources", resources}, {"verbs", verbs}};
  };
  // Seven verbs spelled out, not the wildcard.
  std::vector<std::string> all = {"get", "list", "watch", "create", "update", "patch", "delete"};
  std::string role = "wexel-operator-manager-role";
  json clusterRole = {
      {"apiVersion", "rbac.authorization.k8s.io/v1"},
      {"kind", "ClusterRole"},
      {"metadata", {{"name", role}}},
      {"rules",
       {rule(fs.group, {fs.plural}, all),
        rule(fs.group, {fs.plural + "/status"}, {"get", "update", "patch"}),
        rule("apps", {"deployments"}, all), rule("batch", {"cronjobs", "jobs"}, all),
        rule("", {"configmaps", "services", "serviceaccounts", "persistentvolumeclaims"}, all),
        rule("", {"pods", "secrets"}, {"get", "list", "watch"}),
        // Warnings: a fault met again is read and counted on its event (operator_rules.h).
        rule("", {"events"}, {"create", "get", "update"})}}};
  // roleRef names the ClusterRole through the same variable, so renaming the role keeps the two
  // tied.
  json binding = {
      {"apiVersion", "rbac.authorization.k8s.io/v1"},
      {"kind", "ClusterRoleBinding"},
      {"metadata", {{"name", "wexel-operator-manager-rolebinding"}}},
      {"roleRef",
       {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", role}}},
      {"subjects", {{{"kind", "ServiceAccount"}, {"name", name}, {"namespace", ns}}}}};
  // The Namespace comes first because the ServiceAccount and the Deployment live in it, and
  // DeployOperator applies the list in this order.
  return {{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}},
          {{"apiVersion", "v1"},
           {"kind", "ServiceAccount"},
           {"metadata", {{"name", name}, {"namespace", ns}}}},
          clusterRole,
          binding,
          deployment};
}

std::vector<ApplyResult> Cluster::DeployOperator(std::string_view image,
                                                 std::string_view featureServerImage,
                                                 int64_t nowMs) {
  // The CRD goes in first and its result leads the list. Of the five manifests the two RBAC ones
  // are skipped, so the caller gets four results, not six.
  std::vector<ApplyResult> results = {InstallCrds(nowMs)};
  for (json& doc : OperatorManifests(image, featureServerImage)) {
    // The model keeps no RBAC: nothing in it asks who may do what.
    if (FindByKind(doc["apiVersion"].get<std::string>(), doc["kind"].get<std::string>()) ==
        nullptr) {
      continue;
    }
    // Moves the document away, so its apiVersion and kind have to be read before this.
    results.push_back(Apply(std::move(doc), kManagerNamespace, nowMs));
  }
  return results;
}

// Has three outcomes. A store that serves its own registry, or names a remote host, gets itself
// back; a store that refers to another gets that one if it is usable; otherwise the result is
// null. Callers therefore compare with &fs to learn whether a second store is involved, and take
// null to mean that the reference can't be met.
const Object* Cluster::RegistryOwner(const Object& fs) const {
  std::optional<StoreRef> ref = RegistryReference(fs.body);
  if (!ref) return &fs;
  const Object* owner = Find(FeatureStoreType(), ref->ns, ref->name);
  return RegistryUsable(fs.body, owner == nullptr ? nullptr : &owner->body) ? owner : nullptr;
}

// Brings the objects a FeatureStore owns into being, stamped atMs. ReconcileFeatureStore calls
// this on each pass with a met registry reference, so it has to be harmless to repeat: names
// already present are skipped, and an owned object deleted meanwhile is made again.
void Cluster::CreateOwned(const Object& fs, int64_t atMs) {
  std::string image(kDefaultFeatureServerImage);
  // The image set on the running manager wins over the built-in default. Without a manager
  // Deployment, or without the variable, the default stays.
  if (const Object* m = Find(*FindByName("deployment"), kManagerNamespace, kManagerDeployment)) {
    for (const json& env :
         m->body.value("/spec/template/spec/containers/0/env"_json_pointer, json::array())) {
      if (env.value("name", "") == kFeatureServerImageEnv) image = env.value("value", image);
    }
  }
  OwnedObjects owned = DesiredObjects(fs.body, image);
  // Holds the registry Service once a store has turned to a remote registry. The lookup comes
  // first, so Delete is called just for objects that exist.
  for (const ObjectName& gone : owned.removed) {
    const ResourceType* type = FindByKind(gone.apiVersion, gone.kind);
    if (Find(*type, fs.Namespace(), gone.name) != nullptr) Delete(*type, fs.Namespace(), gone.name);
  }
  std::string owner = fmt::format("{}/{}", fs.Namespace(), fs.Name());
  for (json& doc : owned.desired) {
    const ResourceType* type =
        FindByKind(doc["apiVersion"].get<std::string>(), doc["kind"].get<std::string>());
    // Taken as a copy, because doc is moved into Insert below.
    std::string name = doc["metadata"]["name"].get<std::string>();
    if (Find(*type, fs.Namespace(), name) != nullptr) continue;
    Object& o = Insert(*type, std::move(doc), atMs);
    // Ties the object to its store as namespace/name; CreateJobFromCronJob copies this tag from a
    // CronJob to the jobs it starts.
    o.sim["featureStore"] = owner;
    Touch(o);
  }
}

json Cluster::FeatureStoreStatus(const Object& fs, bool ready, bool refMissing,
                                 int64_t nowMs) const {
  const Object* reg = refMissing ? nullptr : RegistryOwner(fs);
  // Set only when the registry belongs to another store. It stays empty for a store's own
  // registry, a remote host and an unmet reference, which DesiredStatus tells apart by itself.
  std::optional<StoreRef> registryOwner;
  if (reg != nullptr && reg != &fs) registryOwner = StoreRef{reg->Namespace(), reg->Name()};
  // A store not yet reconciled has no observedMs, so its creation time stands in and elapsed time
  // still has a start.
  return DesiredStatus({.featureStore = fs.body,
                        .deploymentAvailable = ready,
                        .registryMissing = refMissing,
                        .registryOwner = registryOwner,
                        .fault = scenario_.FeatureStore(fs.Namespace(), fs.Name()),
                        .seenMs = fs.sim.value("observedMs", fs.createdMs),
                        .nowMs = nowMs});
}

// Takes one store through a pass: note a new generation, find the registry, create owned objects,
// write the status, report faults. The order matters, as each step reads what earlier ones left in
// fs.sim or in the cluster. A JSON error ends the pass for this store, and changes made before it
// stay.
void Cluster::ReconcileFeatureStore(Object& fs, int64_t operatorMs, int64_t nowMs) {
  // One stored FeatureStore of a shape the operator can't read is left as it
  // is: the others, and every request, go on.
  try {
    int64_t generation = fs.body["metadata"].value("generation", 1);
    // The default 0 differs from generation 1, so a store's first pass counts as a change.
    if (fs.sim.value("observedGeneration", int64_t{0}) != generation) {
      // The operator can't have seen a store before it was created or changed, nor before
      // operatorMs: created at 1000, changed at 5000, operator at 8000 gives 8000.
      fs.sim["observedMs"] =
          std::max({fs.createdMs, fs.sim.value("changedMs", int64_t{0}), operatorMs});
      fs.sim["observedGeneration"] = generation;
      fs.sim.erase("ownedMs");
      fs.sim.erase("reported");  // a new generation plays its faults again
      Touch(fs);
    }
    const Object* reg = RegistryOwner(fs);
    bool refMissing = reg == nullptr;
    if (!refMissing) {
      // Fixed once per generation, so later passes create objects with the same date. While the
      // reference is unmet it stays unset.
      if (!fs.sim.contains("ownedMs")) {
        int64_t at = fs.sim["observedMs"].get<int64_t>();
        // Objects that rely on another store's registry can't predate the moment that store was
        // seen: own 2000 and owner 5000 give 5000.
        if (reg != &fs) at = std::max(at, reg->sim.value("observedMs", at));
        fs.sim["ownedMs"] = at;
        Touch(fs);
      }
      CreateOwned(fs, fs.sim["ownedMs"].get<int64_t>());
    }
    // Looked up after CreateOwned, so a Deployment made in this very pass is found.
    const Object* d = Find(*FindByName("deployment"), fs.Namespace(), OwnedBaseName(fs.body));
    bool ready = d != nullptr && Available(*d);
    SetStatus(fs, FeatureStoreStatus(fs, ready, refMissing, nowMs));
    ReportFaults(fs, nowMs);
  } catch (const nlohmann::json::exception&) {
  }
}

// Writes a Warning event and a manager log line for each fault that has set in since the last
// pass. Needs observedMs, which ReconcileFeatureStore sets first.
void Cluster::ReportFaults(Object& fs, int64_t nowMs) {
  const FeatureStoreFault* fault = scenario_.FeatureStore(fs.Namespace(), fs.Name());
  if (fault == nullptr) return;
  int64_t seenMs = fs.sim["observedMs"].get<int64_t>();
  std::vector<FaultReport> reports = FaultReports(fault, nowMs - seenMs);
  // Counts the reports already written. FaultReports only grows at its end as time passes, so the
  // count doubles as the index of the next one: with faults at 0 and 30000 ms, a pass at 10 s
  // writes the first and one at 31 s starts at index 1.
  size_t reported = fs.sim.value("reported", size_t{0});
  if (reports.size() <= reported) return;
  Object* manager = Find(*FindByName("deployment"), kManagerNamespace, kManagerDeployment);
  for (size_t i = reported; i < reports.size(); ++i) {
    // Dated when the fault set in: the operator saw it then.
    int64_t at = seenMs + reports[i].atMs;
    json event = WarningEvent(fs.body, reports[i], at);
    std::string name = event["metadata"]["name"].get<std::string>();
    // The event's name depends on the store and the fault, not the time, so a fault replayed by a
    // new generation lands on the same event and raises its count.
    if (Object* seen = Find(EventType(), fs.Namespace(), name)) {
      seen->body = RepeatedEvent(std::move(seen->body), at);
      Stamp(*seen);
    } else {
      Insert(EventType(), std::move(event), at);
    }
    // Without a manager Deployment there is no log to write to, but the events are still recorded.
    if (manager != nullptr) {
      manager->sim["log"].push_back({{"ms", at}, {"line", FaultLogLine(fs.body, reports[i])}});
      Touch(*manager);
    }
  }
  fs.sim["reported"] = reports.size();
  Touch(fs);
}

CronJobRefusal Cluster::CreateJobFromCronJob(std::string_view ns, std::string_view cronJob,
                                             std::string_view job, int64_t nowMs) {
  // Both refusals come before any change, so a refused call leaves the cluster as it was; a
  // missing CronJob is reported ahead of a taken job name.
  const Object* cron = Find(*FindByName("cronjob"), ns, cronJob);
  if (cron == nullptr) return CronJobRefusal::kNoCronJob;
  if (Find(*FindByName("job"), ns, job) != nullptr) return CronJobRefusal::kJobExists;
  json owner = {{"apiVersion", "batch/v1"},
                {"kind", "CronJob"},
                {"name", cron->Name()},
                {"uid", cron->Uid()},
                {"controller", true}};
  // The annotation is the one kubectl puts on a job started by hand from a CronJob. A CronJob
  // without a job template gives an empty spec.
  json body = {{"apiVersion", "batch/v1"},
               {"kind", "Job"},
               {"metadata",
                {{"name", job},
                 {"namespace", ns},
                 {"annotations", {{"cronjob.kubernetes.io/instantiate", "manual"}}},
                 {"ownerReferences", json::array({owner})}}},
               {"spec", cron->body.value("/spec/jobTemplate/spec"_json_pointer, json::object())}};
  // Copied out before Insert, after which cron is no longer used. A CronJob without the tag gives
  // null, and its job stays untagged.
  json featureStore = cron->sim.value("featureStore", json());
  Object& o = Insert(*FindByName("job"), std::move(body), nowMs);
  if (!featureStore.is_null()) {
    o.sim["featureStore"] = featureStore;
    Touch(o);
  }
  return CronJobRefusal::kNone;
}

}  // namespace sim
