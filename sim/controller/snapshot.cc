/*
 * Turns list answers from an API server into the state that Cluster::FromJson loads, and finds the
 * model object behind a pod. Snapshot lists the stores and then the kinds in kKinds, wraps each
 * object in an entry, and fills the entry's "sim" notes from conditions and owner references. A
 * second pass over the loaded cluster marks the stores whose definitions a completed Job applied.
 * PodOwner then works against that cluster, so it has to be called after Snapshot, and asks the
 * server only for a pod's ReplicaSet.
 */
#include "sim/controller/snapshot.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sim/controller/owned.h"
#include "sim/model/operator_rules.h"
#include "sim/model/resources.h"

namespace sim::controller {

using nlohmann::json;

namespace {

// The kinds the container rules read.
struct Kind {
  const char* apiVersion;
  const char* kind;
};
// CronJob has to stay ahead of Job: Snapshot finds a Job's store through a map that the CronJobs
// fill.
constexpr Kind kKinds[] = {{"apps/v1", "Deployment"}, {"batch/v1", "CronJob"}, {"batch/v1", "Job"}};

// When the condition `type` turned "True"; -1 while it is not.
int64_t TrueSince(const json& object, const std::string& type) {
  for (const json& c : object.value("/status/conditions"_json_pointer, json::array())) {
    if (c.value("type", "") == type && c.value("status", "") == "True") {
      int64_t at = EpochMs(c.value("lastTransitionTime", ""));
      // An unreadable time becomes 0, since the condition does hold and callers take a negative
      // result to mean that it does not.
      return at < 0 ? 0 : at;
    }
  }
  return -1;
}

// The owner reference of `kind` ("" when none): its name.
std::string OwnerNamed(const json& object, std::string_view kind) {
  for (const json& ref : object.value("/metadata/ownerReferences"_json_pointer, json::array())) {
    // The first reference of the kind decides. The name alone is enough because an owner lives in
    // the same namespace as the object it owns.
    if (ref.value("kind", "") == kind) return ref.value("name", "");
  }
  return "";
}

std::string NamespaceOf(const json& object) {
  return object.value("/metadata/namespace"_json_pointer, std::string());
}

// Appends to `out` only after the whole answer has been accepted, so an error leaves it as it was.
text::Error ListAll(Caller& api, std::string_view apiVersion, std::string_view kind,
                    std::vector<json>& out) {
  std::string path = CollectionPath(apiVersion, kind, "");
  HttpResult r = api.Call("GET", path);
  if (r.err) return text::Errorf("list {}: {}", kind, r.err.Message());
  // Parsing without exceptions yields a discarded value for a bad body. That is not an object, so
  // it ends in the error below.
  json list = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !list.is_object()) {
    return text::Errorf("list {}: {} {}", kind, r.status,
                        list.is_object() ? list.value("message", "") : "");
  }
  for (json& item : list["items"]) {
    item["apiVersion"] = apiVersion;  // a list's items carry no type of their own
    item["kind"] = kind;
    out.push_back(std::move(item));
  }
  return {};
}

// The model's wrapper around a server object. An unreadable creation time becomes 0, and "sim"
// starts empty for the caller to add notes.
json Entry(json body) {
  int64_t created = EpochMs(body.value("/metadata/creationTimestamp"_json_pointer, std::string()));
  return {{"createdMs", created < 0 ? 0 : created}, {"sim", json::object()}, {"object", body}};
}

}  // namespace

int64_t EpochMs(const std::string& rfc3339) { return ParseRfc3339(rfc3339).value_or(-1); }

text::Error Snapshot(Caller& api, Cluster& into) {
  const ResourceType& fsType = FeatureStoreType();
  std::vector<json> stores;
  if (auto err = ListAll(api, fsType.ApiVersion(), fsType.kind, stores)) return err;
  json objects = json::array();
  for (json& fs : stores) objects.push_back(Entry(std::move(fs)));
  // The store that owns a CronJob owns the Jobs made from it.
  std::map<std::string, std::string> cronStore;
  for (const Kind& k : kKinds) {
    std::vector<json> items;
    if (auto err = ListAll(api, k.apiVersion, k.kind, items)) return err;
    for (json& o : items) {
      std::string ns = NamespaceOf(o);
      std::string name = o.value("/metadata/name"_json_pointer, std::string());
      // Copies `o`, which is still read below for its owners and conditions.
      json entry = Entry(o);
      std::string store = OwnerNamed(o, fsType.kind);
      // The namespace is part of the key because two namespaces may have CronJobs of the same
      // name. A CronJob "wexel-demo" in "n" owned by "demo" is stored as "n/wexel-demo" -> "demo".
      if (std::string(k.kind) == "CronJob" && !store.empty()) cronStore[ns + "/" + name] = store;
      if (std::string(k.kind) == "Job") {
        std::string cron = OwnerNamed(o, "CronJob");
        auto it = cronStore.find(ns + "/" + cron);
        // A store that owns the Job directly takes precedence over the one found through its
        // CronJob.
        if (store.empty() && it != cronStore.end()) store = it->second;
        // The note is left out, not set to -1, while the Job is incomplete; the pass over Jobs
        // below tests for its presence.
        if (int64_t done = TrueSince(o, "Complete"); done >= 0) entry["sim"]["completeMs"] = done;
      }
      if (std::string(k.kind) == "Deployment") {
        if (int64_t since = TrueSince(o, "Available"); since >= 0) {
          entry["sim"]["availableMs"] = since;
        }
      }
      if (!store.empty()) entry["sim"]["featureStore"] = ns + "/" + store;
      objects.push_back(std::move(entry));
    }
  }
  json state = {{"objects", std::move(objects)},
                {"images", json::array()},
                {"loaded", json::array()},
                {"queries", json::object()},
                {"seeded", json::array()},
                {"nextUid", 1},
                {"nextVersion", 1},
                {"nextIp", 1}};
  // Building in a separate cluster keeps `into` unchanged if loading fails, while the faults are
  // carried over from it.
  Cluster fresh(into.Faults());
  if (auto err = Cluster::FromJson(std::move(state), fresh)) return err;
  fresh.InstallCrds(0);
  // A store's definitions are applied once a Job of a store it serves completed.
  std::vector<std::pair<std::string, std::string>> applied;
  // Names are collected first and the stores changed afterwards, through the non-const Find.
  // Several completed Jobs may name the same store; setting the flag again changes nothing.
  for (const Object* job : fresh.List(*FindByName("job"), "")) {
    if (!job->sim.contains("completeMs")) continue;
    const Object* fs = fresh.OwningFeatureStore(*job);
    const Object* reg = fs == nullptr ? nullptr : fresh.RegistryOwner(*fs);
    if (reg != nullptr) applied.emplace_back(reg->Namespace(), reg->Name());
  }
  for (const auto& [ns, name] : applied) {
    fresh.Find(fsType, ns, name)->sim["definitionsApplied"] = true;
  }
  into = std::move(fresh);
  return {};
}

const Object* PodOwner(Caller& api, const Cluster& cluster, const json& pod) {
  std::string ns = NamespaceOf(pod);
  // A Job is tried first, as it needs no request to the server.
  if (std::string job = OwnerNamed(pod, "Job"); !job.empty()) {
    return cluster.Find(*FindByName("job"), ns, job);
  }
  std::string rs = OwnerNamed(pod, "ReplicaSet");
  if (rs.empty()) return nullptr;
  HttpResult r = api.Call("GET", fmt::format("/apis/apps/v1/namespaces/{}/replicasets/{}", ns, rs));
  // A status other than 200 or an unreadable body leaves `set` without an object, and the pod then
  // counts as having no owner.
  json set = r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  if (!set.is_object()) return nullptr;
  std::string deployment = OwnerNamed(set, "Deployment");
  return deployment.empty() ? nullptr : cluster.Find(*FindByName("deployment"), ns, deployment);
}

}  // namespace sim::controller
