// The OpenAPI documents clients read to learn that the server validates fields
// itself (so `kubectl apply` leaves validation to it): v3 as an index and one
// document per group version, and v2 in protobuf for the older clients that
// read nothing else. Each names every writable kind; a custom kind's schema is
// the one its CRD declares (so `kubectl explain` finds its fields), the
// others' stay open.
//
// Example:
//   Result<Response> doc = OpenApiV3Document(cluster, ParseRoute("/openapi/v3/apis/apps/v1"));
#pragma once

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/cluster.h"

namespace sim::api {

// /openapi/v3: the path of each group version's document.
Result<Response> OpenApiV3Root(const Cluster& cluster);
// /openapi/v3/api/v1, /openapi/v3/apis/GROUP/VERSION; 404 for a group version not served.
Result<Response> OpenApiV3Document(const Cluster& cluster, const Route& route);
// /openapi/v2: one PATCH operation per writable kind (sim/apiserver/openapi_v2.h).
Result<Response> OpenApiV2(const Cluster& cluster);

}  // namespace sim::api
