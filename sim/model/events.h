// What a real cluster records and the model leaves implicit: the ReplicaSet
// behind every Deployment and the events of the objects in a namespace. Like
// pods (pods.h) they are derived, never stored, so every front end shows the
// same ones, and a failed run's diagnostics find them where kubectl looks:
// `describe deployment` lists the Deployment's ReplicaSets by its selector,
// `describe` of anything asks for the events whose involvedObject is it.
//
// Example:
//   for (const sim::Object& e : sim::Events(cluster, "demo"))
//     fmt::print("{} {}\n", e.body["reason"], e.body["message"]);
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

// The type table's entries for what the model derives (AllTypes() leaves them out).
const ResourceType& EventType();
const ResourceType& ReplicaSetType();

// The ReplicaSet of a Deployment: its one replica's pod names it as owner.
Object ReplicaSetOf(const Cluster& cluster, const Object& deployment);
// Every ReplicaSet of a namespace (all when `ns` is empty), by namespace and name.
std::vector<Object> ReplicaSets(const Cluster& cluster, std::string_view ns);

// The events of the objects in a namespace (all when `ns` is empty), oldest
// first: the controllers' (scaling, pods created, jobs completed), the
// scheduler's and kubelet's for every pod, one for every other object the
// cluster created, and the stored ones that clients recorded (the operator's
// warnings). Each names its object (kind, name, namespace, uid).
std::vector<Object> Events(const Cluster& cluster, std::string_view ns);

// When an event was last seen: its lastTimestamp when that is later than its
// creation (a repeated event's), else its creation.
int64_t LastSeenMs(const Object& event);

}  // namespace sim
