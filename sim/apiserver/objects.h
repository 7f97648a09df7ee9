// The objects the API server shows: the model's own, plus the ones a real
// cluster has that the model leaves implicit: the pods the model derives for
// every Deployment and Job (sim/model/pods.h), their ReplicaSets and events
// (sim/model/events.h), so clients can go from
// deploy/NAME or job/NAME to a pod as they do on a real cluster.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/cluster.h"
#include "sim/model/pods.h"

namespace sim::api {

// An object as served: its JSON, and when it was created.
struct Served {
  const ResourceType* type = nullptr;
  nlohmann::json body;
  int64_t createdMs = 0;

  // A model object with this body (for the column printers).
  Object AsObject() const { return {type, body, createdMs, nlohmann::json::object()}; }
};

const ResourceType& NamespaceType();
// Every type served right now (custom ones only while their CRD exists).
std::vector<const ResourceType*> ServedTypes(const Cluster& cluster);
// A served type by group and plural; an empty version matches any.
const ResourceType* ServedType(const Cluster& cluster, const std::string& group,
                               const std::string& version, const std::string& plural);

std::optional<Served> FindServed(const Cluster& cluster, const ResourceType& type,
                                 const std::string& ns, const std::string& name, int64_t nowMs);
// Sorted by namespace and name; an empty namespace lists all.
std::vector<Served> ListServed(const Cluster& cluster, const ResourceType& type,
                               const std::string& ns, int64_t nowMs);

}  // namespace sim::api
