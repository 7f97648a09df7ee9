// The kinds the model derives from what it stores and never stores itself:
// pods (pods.h), ReplicaSets and events (events.h), the node (nodes.h),
// Endpoints and EndpointSlices (endpoints.h); and the namespace policies ResourceQuota and
// LimitRange, of which the cluster holds none (clients such as `kubectl
// describe namespace` list them, and find the lists empty). Front ends serve them
// read-only, list them through here and leave them out of what a client may
// create or change; the one exception is the events a client records itself,
// which are stored and listed with the derived ones.
//
// Example:
//   if (sim::IsDerived(type)) objects = sim::DerivedObjects(cluster, type, "demo");
#pragma once

#include <string_view>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

// Pod, Event, ReplicaSet, Node, Endpoints, EndpointSlice, ResourceQuota and
// LimitRange, in that order.
const std::vector<const ResourceType*>& DerivedTypes();
const ResourceType& ResourceQuotaType();
const ResourceType& LimitRangeType();
bool IsDerived(const ResourceType& type);

// The type of an object that may be stored: every stored type, and Event, since
// clients (the operator) record events of their own beside those the cluster
// derives. Null for any other apiVersion and kind.
const ResourceType* FindStorableKind(std::string_view apiVersion, std::string_view kind);

// The objects of a derived type in a namespace (all namespaces when `ns` is
// empty), by namespace and name (events oldest first); empty for a stored type.
std::vector<Object> DerivedObjects(const Cluster& cluster, const ResourceType& type,
                                   std::string_view ns);

}  // namespace sim
