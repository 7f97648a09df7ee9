// Objects as the Table a client asks for with `Accept: ...;as=Table` (what
// `kubectl get` prints): the kind's columns and each object's cells, as the
// kubectl imitation prints them, with the object's metadata, the whole object
// (includeObject=Object, for `get --sort-by`) or nothing (None) on each row.
//
// Example:
//   if (WantsTable(req)) return Json(200, TableOf(req, type, objects, cluster, nowMs));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/apiserver/objects.h"
#include "sim/apiserver/request.h"

namespace sim::api {

bool WantsTable(const Request& req);

// The meta.k8s.io/v1 Table of `objects`, all of type `type`, at the cluster's version.
nlohmann::json TableOf(const Request& req, const ResourceType& type,
                       const std::vector<Served>& objects, const Cluster& cluster, int64_t nowMs);

}  // namespace sim::api
