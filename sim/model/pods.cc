#include "sim/model/pods.h"

#include <algorithm>
#include <cstdint>

#include "sim/model/nodes.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr const char* kTemplateHash = "5d8f7c9b4";

bool IsJob(const Object& owner) { return owner.type->kind == "Job"; }

// Derived uids keep the owner's tail, so they are stable and unique.
std::string DerivedUid(const Object& owner, const char* head) {
  std::string uid = owner.Uid();
  return uid.size() > 4 ? head + uid.substr(4) : uid;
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

json OwnerReference(const Object& owner) {
  json ref = IsJob(owner) ? json{{"apiVersion", "batch/v1"},
                                 {"kind", "Job"},
                                 {"name", owner.Name()},
                                 {"uid", owner.Uid()}}
                          : json{{"apiVersion", "apps/v1"},
                                 {"kind", "ReplicaSet"},
                                 {"name", ReplicaSetName(owner)},
                                 {"uid", DerivedUid(owner, "7e5e")}};
  ref["controller"] = true;
  ref["blockOwnerDeletion"] = true;
  return ref;
}

// What the kubelet reports: a Job's pod runs until the Job succeeded; a
// Deployment's pod waits in its init containers until the Deployment is Available.
json Status(const Cluster& cluster, const Object& owner, const json& spec) {
  std::string created = Rfc3339(owner.createdMs);
  json inits = spec.value("initContainers", json::array());
  json containers = spec.value("containers", json::array());
  json status = {{"hostIP", "172.18.0.2"},
                 {"podIP", "10.244.0.10"},
                 {"startTime", created},
                 {"qosClass", "BestEffort"}};
  json completed = {
      {"terminated", {{"exitCode", 0}, {"reason", "Completed"}, {"startedAt", created}}}};
  if (IsJob(owner)) {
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
    // Behind init containers a container waits for them; without, for its own start.
    json waiting = {
        {"waiting", {{"reason", inits.empty() ? "ContainerCreating" : "PodInitializing"}}}};
    status["containerStatuses"] = ContainerStatuses(containers, waiting, false);
    if (!inits.empty()) {
      status["initContainerStatuses"] =
          ContainerStatuses(inits, {{"running", {{"startedAt", created}}}}, false);
    }
  }
  return status;
}

std::vector<std::string> Names(const json& spec, const char* list) {
  std::vector<std::string> out;
  for (const json& c : spec.value(list, json::array())) out.push_back(c.value("name", ""));
  return out;
}

}  // namespace

const ResourceType& PodType() {
  static const ResourceType t{"Pod", "", "v1", "pods", "pod", {"po"}, true, false};
  return t;
}

const std::string& Pod::Name() const {
  return body["metadata"]["name"].get_ref<const std::string&>();
}

std::string Pod::Namespace() const { return body["metadata"].value("namespace", std::string()); }

std::string Pod::Phase() const { return body["status"].value("phase", std::string()); }

std::vector<std::string> Pod::Containers() const { return Names(body["spec"], "containers"); }

std::vector<std::string> Pod::InitContainers() const {
  return Names(body["spec"], "initContainers");
}

bool Pod::HasContainer(std::string_view name) const {
  for (const char* list : {"initContainers", "containers"}) {
    for (const json& c : body["spec"].value(list, json::array())) {
      if (c.value("name", "") == name) return true;
    }
  }
  return false;
}

Object Pod::AsObject() const { return {&PodType(), body, owner->createdMs, json::object()}; }

std::string ReplicaSetName(const Object& deployment) {
  return deployment.Name() + "-" + kTemplateHash;
}

std::string PodName(const Object& owner) {
  std::string uid = owner.Uid();
  if (!IsJob(owner)) {
    return ReplicaSetName(owner) + "-" + (uid.size() >= 5 ? uid.substr(uid.size() - 5) : "00000");
  }
  // Five lower-case characters from the uid, as the job controller's random suffix.
  uint32_t h = 2166136261u;
  for (char c : uid) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  std::string suffix;
  const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  for (int i = 0; i < 5; ++i, h /= 27) suffix += alphabet[h % 27];
  return owner.Name() + "-" + suffix;
}

json JobPodLabels(const Object& job) {
  return {{"batch.kubernetes.io/controller-uid", job.Uid()},
          {"batch.kubernetes.io/job-name", job.Name()},
          {"controller-uid", job.Uid()},
          {"job-name", job.Name()}};
}

Pod PodOf(const Cluster& cluster, const Object& owner) {
  json tmpl = owner.body.value("/spec/template"_json_pointer, json::object());
  json labels = tmpl.value("/metadata/labels"_json_pointer, json::object());
  if (IsJob(owner)) {
    labels.update(JobPodLabels(owner));
  } else {
    labels["pod-template-hash"] = kTemplateHash;
  }
  json meta = {{"name", PodName(owner)},
               {"namespace", owner.Namespace()},
               {"uid", DerivedUid(owner, "90d5")},
               {"resourceVersion", owner.body["metadata"].value("resourceVersion", "1")},
               {"creationTimestamp", Rfc3339(owner.createdMs)},
               {"labels", labels},
               {"ownerReferences", {OwnerReference(owner)}}};
  if (tmpl.contains("metadata") && tmpl["metadata"].contains("annotations")) {
    meta["annotations"] = tmpl["metadata"]["annotations"];
  }
  json spec = tmpl.value("spec", json::object());
  spec["nodeName"] = kNodeName;
  if (!spec.contains("restartPolicy")) spec["restartPolicy"] = IsJob(owner) ? "Never" : "Always";
  json status = Status(cluster, owner, spec);
  return {&owner,
          {{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata", std::move(meta)},
           {"spec", std::move(spec)},
           {"status", std::move(status)}}};
}

std::vector<Pod> Pods(const Cluster& cluster, std::string_view ns) {
  std::vector<Pod> out;
  for (const ResourceType* t : {&DeploymentType(), &JobType()}) {
    for (const Object* o : cluster.List(*t, ns)) out.push_back(PodOf(cluster, *o));
  }
  std::sort(out.begin(), out.end(), [](const Pod& a, const Pod& b) {
    return std::pair(a.Namespace(), a.Name()) < std::pair(b.Namespace(), b.Name());
  });
  return out;
}

std::optional<Pod> FindPod(const Cluster& cluster, std::string_view ns, std::string_view name) {
  for (const ResourceType* t : {&DeploymentType(), &JobType()}) {
    for (const Object* o : cluster.List(*t, ns)) {
      if (PodName(*o) == name) return PodOf(cluster, *o);
    }
  }
  return std::nullopt;
}

}  // namespace sim
