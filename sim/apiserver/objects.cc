#include "sim/apiserver/objects.h"

#include <utility>

namespace sim::api {

using nlohmann::json;

namespace {

const ResourceType& EventType() {
  static const ResourceType t{"Event", "", "v1", "events", "event", {"ev"}, true, false};
  return t;
}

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

Served AsServed(const Object& o) {
  return {o.type, o.type->kind == "Job" ? ServedJob(o) : o.body, &o, o.createdMs};
}

}  // namespace

const ResourceType& NamespaceType() { return *FindByName("namespace"); }

bool IsSynthesized(const ResourceType& type) {
  return &type == &PodType() || &type == &EventType();
}

std::vector<const ResourceType*> ServedTypes(const Cluster& cluster) {
  std::vector<const ResourceType*> out;
  for (const ResourceType& t : AllTypes()) {
    if (cluster.Served(t)) out.push_back(&t);
  }
  out.push_back(&PodType());
  out.push_back(&EventType());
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
  if (IsSynthesized(type)) return out;  // no events are kept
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
  if (IsSynthesized(type)) return std::nullopt;  // no events are kept
  const Object* o = cluster.Find(type, ns, name);
  if (o == nullptr) return std::nullopt;
  return AsServed(*o);
}

}  // namespace sim::api
