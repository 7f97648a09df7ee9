/*
 * Computes pods on demand from the Deployments and Jobs of a cluster, one pod for each. PodOf does
 * the main work: it takes the owner's pod template, adds name, labels and owner reference, fills
 * in defaults and then derives the status from the owner's state. Names and uids follow from the
 * owner's own name, uid and template, so reading twice gives the same pod. PodName has to build
 * exactly the name that PodOf gives, because FindPod searches by it. A Pod points to its owner
 * inside the cluster and must not outlive that object.
 */
#include "sim/model/pods.h"

#include <algorithm>
#include <cstdint>

#include "sim/model/defaults.h"
#include "sim/model/nodes.h"

namespace sim {

using nlohmann::json;

namespace {

// The letters of generated names: no vowels, and no digit that reads as one.
constexpr std::string_view kNameAlphabet = "bcdfghjklmnpqrstvwxz2456789";

// The FNV-1a hash; the unsigned arithmetic wraps at 32 bits by design. The cast keeps bytes above
// 127 from being sign-extended, which would change the hash between platforms.
uint32_t Fnv32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Five letters as the API server draws for a generateName, but drawn from
// `seed`, so a run names its pods alike every time.
std::string Suffix(std::string_view seed) {
  uint32_t h = Fnv32(seed);
  std::string out;
  // Reads the hash as a number in base 27, the size of the alphabet, lowest digit first. That
  // gives 27^5, or 14,348,907, possible endings.
  for (int i = 0; i < 5; ++i, h /= kNameAlphabet.size())
    out += kNameAlphabet[h % kNameAlphabet.size()];
  return out;
}

// The name of a Deployment's pod given its ReplicaSet's: the uid joins the
// seed, so a Deployment made again runs a pod of a new name.
std::string DeploymentPodName(const Object& deployment, const std::string& rs) {
  return rs + "-" + Suffix(rs + "/" + deployment.Uid());
}

// A workload stored before the node handed out addresses (cluster.h) shows this one.
constexpr const char* kFallbackPodIp = "10.244.0.10";

bool IsJob(const Object& owner) { return owner.type->kind == "Job"; }

// Derived uids keep the owner's tail, so they are stable and unique.
std::string DerivedUid(const Object& owner, const char* head) {
  std::string uid = owner.Uid();
  // Swaps the first four characters for `head`: "12345678" with "90d5" becomes "90d55678". A uid
  // of four characters or fewer is returned as it is.
  return uid.size() > 4 ? head + uid.substr(4) : uid;
}

// Gives all the listed containers the same state. `started` follows from that state, so a
// completed init container is shown as ready but not started.
json ContainerStatuses(const json& containers, const json& state, bool ready) {
  json out = json::array();
  for (const json& c : containers) {
    out.push_back({{"name", c.value("name", "")},
                   {"image", c.value("image", "")},
                   {"imageID", ""},
                   {"ready", ready},
                   {"started", state.contains("running")},
                   {"restartCount", 0},
                   {"lastState", json::object()},
                   {"state", state}});
  }
  return out;
}

json Conditions(bool ready, const std::string& at) {
  json out = json::array();
  for (const char* type : {"Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    // A pod counts as scheduled from the start; the other three conditions turn together with
    // `ready`.
    bool ok = ready || std::string(type) == "PodScheduled";
    out.push_back({{"type", type},
                   {"status", ok ? "True" : "False"},
                   {"lastProbeTime", nullptr},
                   {"lastTransitionTime", at}});
  }
  return out;
}

// A Deployment's pod is owned by its ReplicaSet `rs`, a Job's by the Job.
json OwnerReference(const Object& owner, const std::string& rs) {
  json ref = IsJob(owner) ? json{{"apiVersion", "batch/v1"},
                                 {"kind", "Job"},
                                 {"name", owner.Name()},
                                 {"uid", owner.Uid()}}
                          : json{{"apiVersion", "apps/v1"},
                                 {"kind", "ReplicaSet"},
                                 {"name", rs},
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
  std::string ip = owner.sim.value("podIP", kFallbackPodIp);
  // The nested braces in hostIPs and podIPs make an array holding one object, the form the API
  // uses.
  json status = {{"hostIP", "172.18.0.2"},
                 {"hostIPs", {{{"ip", "172.18.0.2"}}}},
                 {"podIP", ip},
                 {"podIPs", {{{"ip", ip}}}},
                 {"startTime", created},
                 {"qosClass", "BestEffort"}};
  json completed = {
      {"terminated", {{"exitCode", 0}, {"reason", "Completed"}, {"startedAt", created}}}};
  if (IsJob(owner)) {
    // A Job without a status, or without this count, reads as 0 and so as still running.
    bool done = owner.body.value("/status/succeeded"_json_pointer, 0) > 0;
    status["phase"] = done ? "Succeeded" : "Running";
    // The pod of a finished Job is no longer ready, so readiness is the opposite of `done`.
    status["conditions"] = Conditions(!done, created);
    status["containerStatuses"] = ContainerStatuses(
        containers, done ? completed : json{{"running", {{"startedAt", created}}}}, !done);
  } else if (cluster.Available(owner)) {
    // The containers start when the Deployment became available, or at its creation if that time
    // was not recorded.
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
    // While the main containers wait, the init containers are the ones shown running.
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
  // A single static instance, so the pointer that AsObject stores stays valid for the whole run.
  static const ResourceType t{"Pod", "", "v1", "pods", "pod", {"po"}, true, false};
  return t;
}

// Refers into the pod's own body, so the result must not be used after the pod is gone.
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

// Copies the body but takes the creation time from the owner, which therefore has to exist still.
Object Pod::AsObject() const { return {&PodType(), body, owner->createdMs, json::object()}; }

// Hashes the pod template and nothing else, so a change to the replica count keeps the
// ReplicaSet's name and a change to the template gives a new one. A Deployment without a template
// hashes as an empty object.
std::string TemplateHash(const Object& deployment) {
  const json& body = deployment.body;
  auto spec = body.find("spec");
  std::string text = "{}";
  if (spec != body.end() && spec->is_object()) {
    // nlohmann keeps an object's keys sorted: the dump is the template's canonical text.
    if (auto tmpl = spec->find("template"); tmpl != spec->end()) text = tmpl->dump();
  }
  std::string digits = std::to_string(Fnv32(text));
  // Each decimal digit as the API server's safe encoding writes it (0 is '4', 6 is 'b').
  for (char& c : digits) c = kNameAlphabet[static_cast<unsigned char>(c) % kNameAlphabet.size()];
  return digits;
}

std::string ReplicaSetName(const Object& deployment) {
  return deployment.Name() + "-" + TemplateHash(deployment);
}

std::string PodName(const Object& owner) {
  if (!IsJob(owner)) return DeploymentPodName(owner, ReplicaSetName(owner));
  // A Job made again has a new uid, and so its pod gets a new ending.
  return owner.Name() + "-" + Suffix(owner.Uid());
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
  std::string hash, rs, name;
  if (IsJob(owner)) {
    // Overwrites labels of the same key in the template, so the Job's own values win.
    labels.update(JobPodLabels(owner));
    name = PodName(owner);
  } else {
    // The hash is computed once and serves the label, the ReplicaSet's name and the pod's name;
    // `rs` has to stay the same as what ReplicaSetName returns.
    hash = TemplateHash(owner);
    rs = owner.Name() + "-" + hash;
    labels["pod-template-hash"] = hash;
    name = DeploymentPodName(owner, rs);
  }
  json meta = {{"name", name},
               {"generateName", (IsJob(owner) ? owner.Name() : rs) + "-"},
               {"generation", 1},
               {"namespace", owner.Namespace()},
               {"uid", DerivedUid(owner, "90d5")},
               {"resourceVersion", owner.body["metadata"].value("resourceVersion", "1")},
               {"creationTimestamp", Rfc3339(owner.createdMs)},
               {"labels", labels},
               {"ownerReferences", {OwnerReference(owner, rs)}}};
  if (tmpl.contains("metadata") && tmpl["metadata"].contains("annotations")) {
    meta["annotations"] = tmpl["metadata"]["annotations"];
  }
  json spec = tmpl.value("spec", json::object());
  spec["nodeName"] = kNodeName;
  // The template's own policy wins. The default is chosen here, where the kind of owner is known.
  if (!spec.contains("restartPolicy")) spec["restartPolicy"] = IsJob(owner) ? "Never" : "Always";
  json body = {{"apiVersion", "v1"},
               {"kind", "Pod"},
               {"metadata", std::move(meta)},
               {"spec", std::move(spec)}};
  // The volume's name is seeded with the pod's name, so it is the same on every read and differs
  // from the pod's own suffix seed.
  ApplyPodDefaults(body, "kube-api-access-" + Suffix(name + "/token"));
  // Comes after the defaults and reads the spec from `body`, because the local `spec` has been
  // moved from.
  body["status"] = Status(cluster, owner, body["spec"]);
  return {&owner, std::move(body)};
}

std::vector<Pod> Pods(const Cluster& cluster, std::string_view ns) {
  std::vector<Pod> out;
  for (const ResourceType* t : {&DeploymentType(), &JobType()}) {
    for (const Object* o : cluster.List(*t, ns)) out.push_back(PodOf(cluster, *o));
  }
  // The loop collects Deployments before Jobs, so sorting is what mixes the two into one order by
  // namespace and name.
  std::sort(out.begin(), out.end(), [](const Pod& a, const Pod& b) {
    return std::pair(a.Namespace(), a.Name()) < std::pair(b.Namespace(), b.Name());
  });
  return out;
}

std::optional<Pod> FindPod(const Cluster& cluster, std::string_view ns, std::string_view name) {
  for (const ResourceType* t : {&DeploymentType(), &JobType()}) {
    for (const Object* o : cluster.List(*t, ns)) {
      // Compares names first, so the full body is built for the matching owner alone.
      if (PodName(*o) == name) return PodOf(cluster, *o);
    }
  }
  return std::nullopt;
}

}  // namespace sim
