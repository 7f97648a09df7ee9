// Checks at the door: what a request body must be before any handler, the
// model or a client reading it back later takes it in.
//
// Example:
//   Result<json> body = ParseObject(req.body);   // 400 for "[1]", for 10,001 nested arrays
//   if (!body) return body.Error();
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/resources.h"

namespace sim::api {

// `text` as JSON of bounded depth; 400 with `invalid` for what does not parse.
Result<nlohmann::json> ParseJson(std::string_view text, std::string_view invalid);
// The same, and it must be an object.
Result<nlohmann::json> ParseObject(std::string_view text);

// 400 when `body` gives metadata, or a field the model reads, a value of the
// wrong JSON type: run before anything reads the body as an object of `type`.
Result<Ok> CheckShape(const nlohmann::json& body, const ResourceType& type);

// 422 Invalid when a complete object (name set) has a name its kind does not
// allow or, for a FeatureStore, breaks the resource's schema.
Result<Ok> CheckObject(const nlohmann::json& body, const ResourceType& type);

}  // namespace sim::api
