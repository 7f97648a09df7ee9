// The Endpoints a real cluster keeps beside its Services: the endpoints
// controller's, one per Service with a selector, naming the pods the selector
// picks (ready ones under addresses, the others under notReadyAddresses, each
// by its IP and a reference to the pod) with the Service's ports as they
// resolve on those pods; and the API server's own for default/kubernetes, the
// node's address and the port the Service targets. Like pods (pods.h) they are
// derived, never stored, so they follow every change of a pod or a Service.
//
// Example:
//   for (const sim::Object& e : sim::EndpointsOf(cluster, "demo"))
//     fmt::print("{} {}\n", e.Name(), e.body["subsets"].dump());
#pragma once

#include <string_view>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

// The type table's entry (AllTypes() leaves it out): core v1, deprecated
// since 1.33 in favour of discovery.k8s.io/v1 EndpointSlice.
const ResourceType& EndpointsType();

// The Endpoints of a namespace (all namespaces when `ns` is empty), by
// namespace and name, as the cluster stands.
std::vector<Object> EndpointsOf(const Cluster& cluster, std::string_view ns);

}  // namespace sim
