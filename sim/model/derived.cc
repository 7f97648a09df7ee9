/*
 * Keeps the list of kinds that are computed from the cluster rather than stored, and routes a
 * listing to the function that computes them. Types are told apart by address, not by name, so
 * callers must pass the shared ResourceType objects and not copies. Each listing is built afresh
 * from the cluster.
 */
#include "sim/model/derived.h"

#include <algorithm>

#include "sim/model/endpoints.h"
#include "sim/model/events.h"
#include "sim/model/nodes.h"
#include "sim/model/pods.h"

namespace sim {

const std::vector<const ResourceType*>& DerivedTypes() {
  static const std::vector<const ResourceType*> types = {
      &PodType(),       &EventType(),         &ReplicaSetType(),    &NodeType(),
      &EndpointsType(), &EndpointSliceType(), &ResourceQuotaType(), &LimitRangeType()};
  return types;
}

const ResourceType& ResourceQuotaType() {
  static const ResourceType t{"ResourceQuota", "",        "v1", "resourcequotas",
                              "resourcequota", {"quota"}, true, false};
  return t;
}

const ResourceType& LimitRangeType() {
  static const ResourceType t{"LimitRange", "",         "v1", "limitranges",
                              "limitrange", {"limits"}, true, false};
  return t;
}

bool IsDerived(const ResourceType& type) {
  const std::vector<const ResourceType*>& all = DerivedTypes();
  return std::find(all.begin(), all.end(), &type) != all.end();
}

// Stored types are looked up first; Event is the one type added to them here, and it must match in
// both apiVersion and kind.
const ResourceType* FindStorableKind(std::string_view apiVersion, std::string_view kind) {
  if (const ResourceType* t = FindByKind(apiVersion, kind)) return t;
  const ResourceType& event = EventType();
  return apiVersion == event.ApiVersion() && kind == event.kind ? &event : nullptr;
}

std::vector<Object> DerivedObjects(const Cluster& cluster, const ResourceType& type,
                                   std::string_view ns) {
  if (&type == &EventType()) return Events(cluster, ns);
  if (&type == &ReplicaSetType()) return ReplicaSets(cluster, ns);
  // The namespace is ignored, since a node belongs to none.
  if (&type == &NodeType()) return {NodeOf(cluster)};
  if (&type == &EndpointsType()) return EndpointsOf(cluster, ns);
  if (&type == &EndpointSliceType()) return EndpointSlicesOf(cluster, ns);
  // ResourceQuota, LimitRange and any stored type fall through to this list and return it empty.
  std::vector<Object> out;
  if (&type == &PodType()) {
    for (const Pod& pod : Pods(cluster, ns)) out.push_back(pod.AsObject());
  }
  return out;
}

}  // namespace sim
