// The one node of the simulated kind cluster, `kind-control-plane`, on which
// every pod runs (pods.h) and which the scheduler's events name. Like pods it
// is derived, never stored: Ready since the cluster began, with the labels,
// addresses and capacity kind gives its control-plane node.
//
// Example:
//   sim::Object n = sim::NodeOf(cluster);   // n.Name() == "kind-control-plane"
#pragma once

#include <string_view>

#include "sim/model/cluster.h"

namespace sim {

inline constexpr std::string_view kNodeName = "kind-control-plane";

// The type table's entry for nodes (cluster-scoped; AllTypes() leaves it out).
const ResourceType& NodeType();

// The node, dated at the cluster's start (when its base namespaces were made).
Object NodeOf(const Cluster& cluster);

}  // namespace sim
