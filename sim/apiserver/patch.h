// PATCH bodies: a JSON merge patch (RFC 7386: objects merge, null removes,
// everything else replaces), a JSON patch (RFC 6902, sim/apiserver/json_patch.h)
// or a strategic merge patch, which `kubectl apply` sends for built-in kinds
// (lists of named items merge by name, "$patch" directives delete or replace).
// The request's Content-Type says which; server-side apply is apply.h's.
//
// Example:
//   Result<nlohmann::json> body = Patched(existing->body, req, type);
//   if (!body) return body.Error();   // 400 not JSON, 415 unknown type
#pragma once

#include <nlohmann/json.hpp>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/resources.h"

namespace sim::api {

// `object` with the request's patch applied. 400 when the patch is not JSON
// or removes the whole object, 422 for a JSON patch operation that does not
// apply; 415 for a media type other than the three patches, and for a strategic
// merge on a custom resource, as a real server refuses it.
Result<nlohmann::json> Patched(const nlohmann::json& object, const Request& req,
                               const ResourceType& type);

}  // namespace sim::api
