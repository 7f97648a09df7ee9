// The Endpoints and EndpointSlices a real cluster keeps beside its Services:
// the controllers', for each Service with a selector, naming the pods the
// selector picks (by IP, readiness and a reference to the pod) with the
// Service's ports as they resolve on those pods; and the API server's own for
// default/kubernetes, the node's address and the port the Service targets.
// Like pods (pods.h) they are derived, never stored, so they follow every
// change of a pod or a Service. kubectl 1.33 reads the slices (`describe
// service`), older releases the Endpoints.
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

// discovery.k8s.io/v1 EndpointSlice.
const ResourceType& EndpointSliceType();

// The Endpoints of a namespace (all namespaces when `ns` is empty), by
// namespace and name, as the cluster stands: ready pods under addresses, the
// others under notReadyAddresses.
std::vector<Object> EndpointsOf(const Cluster& cluster, std::string_view ns);
// The EndpointSlices, likewise: one per set of ports the pods serve (one
// placeholder without ports or endpoints for a Service that selects no pod),
// labelled kubernetes.io/service-name with their Service's name.
std::vector<Object> EndpointSlicesOf(const Cluster& cluster, std::string_view ns);

}  // namespace sim
