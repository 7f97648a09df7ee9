/*
 * Presents the cluster's objects as an API client reads them, in lists and single look-ups. Stored
 * objects pass through AsServed, which completes a Job's spec and adds managed fields; derived
 * ones come from DerivedObjects, or FindPod for a single pod, with their bodies unchanged. The
 * additions are made on copies, so the cluster keeps what it stored.
 */
#include "sim/apiserver/objects.h"

#include <algorithm>
#include <utility>

#include "sim/apiserver/apply.h"
#include "sim/model/derived.h"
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
  // The [] chain creates missing levels as null, and update works only on an object. It overwrites
  // labels that share a name with one of the job's own.
  if (!labels.is_object()) labels = json::object();
  labels.update(JobPodLabels(job));
  // Only missing keys are filled: a spec with just backoffLimit 2 keeps it and gains completions 1
  // and parallelism 1.
  for (const auto& [k, v] :
       {std::pair{"completions", 1}, {"parallelism", 1}, {"backoffLimit", 6}}) {
    if (!spec.contains(k)) spec[k] = v;
  }
  return body;
}

// The server lists derived objects by namespace and name, events included.
bool ByNamespaceAndName(const Served& a, const Served& b) {
  const json& ma = a.body["metadata"];
  const json& mb = b.body["metadata"];
  return std::pair(ma.value("namespace", ""), ma.value("name", "")) <
         std::pair(mb.value("namespace", ""), mb.value("name", ""));
}

Served AsServed(const Object& o) {
  Served s{o.type, o.type->kind == "Job" ? ServedJob(o) : o.body, o.createdMs};
  // An object without managed fields gets no managedFields key at all, rather than an empty one.
  if (json managed = ManagedFields(o.sim); !managed.empty()) {
    s.body["metadata"]["managedFields"] = std::move(managed);
  }
  return s;
}

}  // namespace

const ResourceType& NamespaceType() { return *FindByName("namespace"); }

std::vector<const ResourceType*> ServedTypes(const Cluster& cluster) {
  std::vector<const ResourceType*> out;
  for (const ResourceType& t : AllTypes()) {
    if (cluster.Served(t)) out.push_back(&t);
  }
  out.insert(out.end(), DerivedTypes().begin(), DerivedTypes().end());
  return out;
}

const ResourceType* ServedType(const Cluster& cluster, const std::string& group,
                               const std::string& version, const std::string& plural) {
  for (const ResourceType* t : ServedTypes(cluster)) {
    // An empty version matches any, so the first match in ServedTypes order wins, with derived
    // types looked at last.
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
  if (IsDerived(type)) {
    for (Object& o : DerivedObjects(cluster, type, ns)) {
      out.push_back({o.type, std::move(o.body), o.createdMs});
    }
    std::sort(out.begin(), out.end(), ByNamespaceAndName);
    return out;
  }
  for (const Object* o : cluster.List(type, ns)) out.push_back(AsServed(*o));
  return out;
}

std::optional<Served> FindServed(const Cluster& cluster, const ResourceType& type,
                                 const std::string& ns, const std::string& name, int64_t nowMs) {
  (void)nowMs;
  // Compared by address, so `type` must be the very object PodType() returns, not a copy.
  if (&type == &PodType()) {
    std::optional<Pod> pod = FindPod(cluster, ns, name);
    if (!pod) return std::nullopt;
    // The creation time is taken from the pod's owner.
    return Served{&PodType(), std::move(pod->body), pod->owner->createdMs};
  }
  if (IsDerived(type)) {
    // The list is a temporary that lives until the loop ends, so the match can be moved out of it.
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
