// JSON Patch (RFC 6902), as `kubectl patch --type=json` sends it: a list of
// add, remove, replace, move, copy and test operations applied in order to a
// copy of the object; the first that does not apply fails the whole patch and
// the object stays as it was.
//
// Example:
//   Result<nlohmann::json> out = ApplyJsonPatch(deployment,
//       R"([{"op":"replace","path":"/spec/replicas","value":3}])"_json);
#pragma once

#include <nlohmann/json.hpp>

#include "sim/apiserver/result.h"

namespace sim::api {

// `doc` with `patch` applied. A patch that is not a list is a 400; an
// operation that does not apply (a missing key or index, a failed test, an
// unknown "op") a 422 Invalid without details, as a real server answers.
Result<nlohmann::json> ApplyJsonPatch(const nlohmann::json& doc, const nlohmann::json& patch);

}  // namespace sim::api
