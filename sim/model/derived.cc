#include "sim/model/derived.h"

#include <algorithm>

#include "sim/model/events.h"
#include "sim/model/pods.h"

namespace sim {

const std::vector<const ResourceType*>& DerivedTypes() {
  static const std::vector<const ResourceType*> types = {&PodType(), &EventType(),
                                                         &ReplicaSetType()};
  return types;
}

bool IsDerived(const ResourceType& type) {
  const std::vector<const ResourceType*>& all = DerivedTypes();
  return std::find(all.begin(), all.end(), &type) != all.end();
}

std::vector<Object> DerivedObjects(const Cluster& cluster, const ResourceType& type,
                                   std::string_view ns) {
  if (&type == &EventType()) return Events(cluster, ns);
  if (&type == &ReplicaSetType()) return ReplicaSets(cluster, ns);
  std::vector<Object> out;
  if (&type == &PodType()) {
    for (const Pod& pod : Pods(cluster, ns)) out.push_back(pod.AsObject());
  }
  return out;
}

}  // namespace sim
