#include "sim/apiserver/objects.h"

#include <algorithm>
#include <utility>

#include "sim/model/events.h"

namespace sim::api {

using nlohmann::json;

namespace {

json ServedJob(const Object& job) {
  json body = job.body;
  json& spec = body["spec"];
  if (!spec.contains("selector")) {
    spec["selector"] = {{"matchLabels", {{"batch.kubernetes.io/controller-uid", job.Uid()}}}};
  }
  json& labels = spec["template"]["metadata"]["labels"];
  if (!labels.is_object()) labels = json::object();
  labels.update(JobPodLabels(job));
  for (const auto& [k, v] :
       {std::pair{"completions", 1}, {"parallelism", 1}, {"backoffLimit", 6}}) {
    if (!spec.contains(k)) spec[k] = v;
  }
  return body;
}

Served FromPod(Pod pod) {
  return {&PodType(), std::move(pod.body), pod.owner, pod.owner->createdMs};
}

// Events and ReplicaSets are derived whole; a ReplicaSet answers for its Deployment.
Served FromDerived(const Cluster& cluster, Object o) {
  const Object* owner = nullptr;
  if (o.type == &ReplicaSetType()) {
    const json& ref = o.body["metadata"]["ownerReferences"][0];
    owner = cluster.Find(*FindByName("deployment"), o.Namespace(), ref.value("name", ""));
  }
  return {o.type, std::move(o.body), owner, o.createdMs};
}

Served AsServed(const Object& o) {
  return {o.type, o.type->kind == "Job" ? ServedJob(o) : o.body, &o, o.createdMs};
}

}  // namespace

const ResourceType& NamespaceType() { return *FindByName("namespace"); }

bool IsSynthesized(const ResourceType& type) {
  return &type == &PodType() || &type == &EventType() || &type == &ReplicaSetType();
}

std::vector<const ResourceType*> ServedTypes(const Cluster& cluster) {
  std::vector<const ResourceType*> out;
  for (const ResourceType& t : AllTypes()) {
    if (cluster.Served(t)) out.push_back(&t);
  }
  out.push_back(&PodType());
  out.push_back(&EventType());
  out.push_back(&ReplicaSetType());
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
    for (Pod& pod : Pods(cluster, ns)) out.push_back(FromPod(std::move(pod)));
    return out;
  }
  if (&type == &EventType() || &type == &ReplicaSetType()) {
    std::vector<Object> derived =
        &type == &EventType() ? Events(cluster, ns) : ReplicaSets(cluster, ns);
    for (Object& o : derived) out.push_back(FromDerived(cluster, std::move(o)));
    // A list comes by namespace and name.
    std::sort(out.begin(), out.end(), [](const Served& a, const Served& b) {
      const json& ma = a.body["metadata"];
      const json& mb = b.body["metadata"];
      return std::pair(ma.value("namespace", ""), ma.value("name", "")) <
             std::pair(mb.value("namespace", ""), mb.value("name", ""));
    });
    return out;
  }
  for (const Object* o : cluster.List(type, ns)) out.push_back(AsServed(*o));
  return out;
}

std::optional<Served> FindServed(const Cluster& cluster, const ResourceType& type,
                                 const std::string& ns, const std::string& name, int64_t nowMs) {
  (void)nowMs;
  if (&type == &PodType()) {
    std::optional<Pod> pod = FindPod(cluster, ns, name);
    if (!pod) return std::nullopt;
    return FromPod(std::move(*pod));
  }
  if (IsSynthesized(type)) {
    for (Served& s : ListServed(cluster, type, ns, nowMs)) {
      if (s.body["metadata"].value("name", "") == name) return std::move(s);
    }
    return std::nullopt;
  }
  const Object* o = cluster.Find(type, ns, name);
  if (o == nullptr) return std::nullopt;
  return AsServed(*o);
}

}  // namespace sim::api
