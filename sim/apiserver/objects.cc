#include "sim/apiserver/objects.h"

#include <algorithm>

#include "sim/model/workload.h"

namespace sim::api {

using nlohmann::json;

namespace {

constexpr const char* kTemplateHash = "5d8f7c9b4";
constexpr const char* kNode = "kind-control-plane";

const std::vector<ResourceType>& ExtraTypes() {
  static const std::vector<ResourceType> types = {
      {"Pod", "", "v1", "pods", "pod", {"po"}, true, false},
      {"Event", "", "v1", "events", "event", {"ev"}, true, false},
  };
  return types;
}

// Derived uids keep the owner's tail, so they are stable and unique.
std::string DerivedUid(const Object& owner, const char* head) {
  std::string uid = owner.Uid();
  return uid.size() > 4 ? head + uid.substr(4) : uid;
}

std::string JobPodName(const Object& job) {
  // Five lower-case characters from the uid, as the job controller's random suffix.
  std::string uid = job.Uid();
  uint32_t h = 2166136261u;
  for (char c : uid) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  std::string suffix;
  const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  for (int i = 0; i < 5; ++i, h /= 27) suffix += alphabet[h % 27];
  return job.Name() + "-" + suffix;
}

json JobLabels(const Object& job) {
  return {{"batch.kubernetes.io/controller-uid", job.Uid()},
          {"batch.kubernetes.io/job-name", job.Name()},
          {"controller-uid", job.Uid()},
          {"job-name", job.Name()}};
}

json ServedJob(const Object& job) {
  json body = job.body;
  json& spec = body["spec"];
  if (!spec.contains("selector")) {
    spec["selector"] = {{"matchLabels", {{"batch.kubernetes.io/controller-uid", job.Uid()}}}};
  }
  json& labels = spec["template"]["metadata"]["labels"];
  if (!labels.is_object()) labels = json::object();
  labels.update(JobLabels(job));
  for (const auto& [k, v] :
       {std::pair{"completions", 1}, {"parallelism", 1}, {"backoffLimit", 6}}) {
    if (!spec.contains(k)) spec[k] = v;
  }
  return body;
}

json ContainerStatuses(const json& containers, const json& state, bool ready) {
  json out = json::array();
  for (const json& c : containers) {
    out.push_back({{"name", c.value("name", "")},
                   {"image", c.value("image", "")},
                   {"imageID", ""},
                   {"ready", ready},
                   {"started", state.contains("running")},
                   {"restartCount", 0},
                   {"state", state}});
  }
  return out;
}

json Conditions(bool ready, const std::string& at) {
  json out = json::array();
  for (const char* type : {"Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    bool ok = ready || std::string(type) == "PodScheduled";
    out.push_back({{"type", type}, {"status", ok ? "True" : "False"}, {"lastTransitionTime", at}});
  }
  return out;
}

Served PodOf(const Cluster& cluster, const Object& owner) {
  bool isJob = owner.type->kind == "Job";
  json tmpl = owner.body.value("/spec/template"_json_pointer, json::object());
  json labels = tmpl.value("/metadata/labels"_json_pointer, json::object());
  json ref;
  std::string name;
  if (isJob) {
    labels.update(JobLabels(owner));
    name = JobPodName(owner);
    ref = {
        {"apiVersion", "batch/v1"}, {"kind", "Job"}, {"name", owner.Name()}, {"uid", owner.Uid()}};
  } else {
    labels["pod-template-hash"] = kTemplateHash;
    name = PodName(owner);
    ref = {{"apiVersion", "apps/v1"},
           {"kind", "ReplicaSet"},
           {"name", owner.Name() + "-" + kTemplateHash},
           {"uid", DerivedUid(owner, "7e5e")}};
  }
  ref["controller"] = true;
  ref["blockOwnerDeletion"] = true;
  std::string created = Rfc3339(owner.createdMs);
  json meta = {{"name", name},
               {"namespace", owner.Namespace()},
               {"uid", DerivedUid(owner, "90d5")},
               {"resourceVersion", owner.body["metadata"].value("resourceVersion", "1")},
               {"creationTimestamp", created},
               {"labels", labels},
               {"ownerReferences", {ref}}};
  if (tmpl.contains("metadata") && tmpl["metadata"].contains("annotations")) {
    meta["annotations"] = tmpl["metadata"]["annotations"];
  }
  json spec = tmpl.value("spec", json::object());
  spec["nodeName"] = kNode;
  if (!spec.contains("restartPolicy")) spec["restartPolicy"] = isJob ? "Never" : "Always";
  json inits = spec.value("initContainers", json::array());
  json containers = spec.value("containers", json::array());
  json status = {{"hostIP", "172.18.0.2"},
                 {"podIP", "10.244.0.10"},
                 {"startTime", created},
                 {"qosClass", "BestEffort"}};
  json completed = {
      {"terminated", {{"exitCode", 0}, {"reason", "Completed"}, {"startedAt", created}}}};
  if (isJob) {
    bool done = owner.body.value("/status/succeeded"_json_pointer, 0) > 0;
    status["phase"] = done ? "Succeeded" : "Running";
    status["conditions"] = Conditions(!done, created);
    status["containerStatuses"] = ContainerStatuses(
        containers, done ? completed : json{{"running", {{"startedAt", created}}}}, !done);
  } else if (cluster.Available(owner)) {
    std::string at = Rfc3339(owner.sim.value("availableMs", owner.createdMs));
    status["phase"] = "Running";
    status["conditions"] = Conditions(true, at);
    status["containerStatuses"] =
        ContainerStatuses(containers, {{"running", {{"startedAt", at}}}}, true);
    if (!inits.empty()) status["initContainerStatuses"] = ContainerStatuses(inits, completed, true);
  } else {
    status["phase"] = "Pending";
    status["conditions"] = Conditions(false, created);
    json waiting = {{"waiting", {{"reason", "PodInitializing"}}}};
    status["containerStatuses"] = ContainerStatuses(containers, waiting, false);
    if (!inits.empty()) {
      status["initContainerStatuses"] =
          ContainerStatuses(inits, {{"running", {{"startedAt", created}}}}, false);
    }
  }
  return {&PodType(),
          {{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata", meta},
           {"spec", spec},
           {"status", status}},
          &owner,
          owner.createdMs};
}

Served AsServed(const Object& o) {
  return {o.type, o.type->kind == "Job" ? ServedJob(o) : o.body, &o, o.createdMs};
}

}  // namespace

const ResourceType& PodType() { return ExtraTypes()[0]; }

const ResourceType& NamespaceType() { return *FindByName("namespace"); }

bool IsSynthesized(const ResourceType& type) {
  return &type == &ExtraTypes()[0] || &type == &ExtraTypes()[1];
}

std::vector<const ResourceType*> ServedTypes(const Cluster& cluster) {
  std::vector<const ResourceType*> out;
  for (const ResourceType& t : AllTypes()) {
    if (cluster.Served(t)) out.push_back(&t);
  }
  for (const ResourceType& t : ExtraTypes()) out.push_back(&t);
  return out;
}

const ResourceType* ServedType(const Cluster& cluster, const std::string& group,
                               const std::string& version, const std::string& plural) {
  for (const ResourceType* t : ServedTypes(cluster)) {
    if (t->group == group && t->plural == plural && (version.empty() || t->version == version)) {
      return t;
    }
  }
  return nullptr;
}

std::vector<Served> ListServed(const Cluster& cluster, const ResourceType& type,
                               const std::string& ns, int64_t nowMs) {
  (void)nowMs;
  std::vector<Served> out;
  if (&type == &PodType()) {
    for (const char* owner : {"deployment", "job"}) {
      for (const Object* o : cluster.List(*FindByName(owner), ns))
        out.push_back(PodOf(cluster, *o));
    }
    std::sort(out.begin(), out.end(), [](const Served& a, const Served& b) {
      return std::pair(a.body["metadata"]["namespace"].get<std::string>(),
                       a.body["metadata"]["name"].get<std::string>()) <
             std::pair(b.body["metadata"]["namespace"].get<std::string>(),
                       b.body["metadata"]["name"].get<std::string>());
    });
    return out;
  }
  if (IsSynthesized(type)) return out;  // no events are kept
  for (const Object* o : cluster.List(type, ns)) out.push_back(AsServed(*o));
  return out;
}

std::optional<Served> FindServed(const Cluster& cluster, const ResourceType& type,
                                 const std::string& ns, const std::string& name, int64_t nowMs) {
  if (IsSynthesized(type)) {
    for (Served& s : ListServed(cluster, type, ns, nowMs)) {
      if (s.body["metadata"]["name"] == name) return std::move(s);
    }
    return std::nullopt;
  }
  const Object* o = cluster.Find(type, ns, name);
  if (o == nullptr) return std::nullopt;
  return AsServed(*o);
}

}  // namespace sim::api
