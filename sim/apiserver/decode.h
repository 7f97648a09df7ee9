// A write's body read as a real API server's decoder reads it: into the Go
// types of a built-in kind (sim/apiserver/go_types.inc), or a custom
// resource through its schema. A value of the wrong type fails the request
// in the Go decoder's words; a field the kind does not have, or one given
// twice, is a strict decoding error, which ?fieldValidation= turns into a
// refusal (Strict, what kubectl sends), a Warning header (Warn, the server's
// default) or nothing (Ignore). Unknown fields are never stored.
//
// Example:
//   Result<Decoded> d = DecodeObject(req.body, DeploymentType());
//   // {"spec":{"replicas":"2"}}: 400 "Deployment in version \"v1\" cannot be handled as a
//   //   Deployment: json: cannot unmarshal string into Go struct field
//   //   DeploymentSpec.spec.replicas of type int32"
//   // {"spec":{"replicass":2}}: d->strict == {"unknown field \"spec.replicass\""}
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/resources.h"

namespace sim::api {

enum class FieldValidation { kIgnore, kWarn, kStrict };

// The request's ?fieldValidation=: Warn when absent, as a real server reads it;
// 422 for a value it does not know.
Result<FieldValidation> ReadFieldValidation(const Request& req);

struct Decoded {
  nlohmann::json object;            // without the fields its kind does not have
  std::vector<std::string> strict;  // `unknown field "spec.foo"`, `duplicate field "..."`
};

// `text` decoded as an object of `type`: 400 for text that is no JSON object
// and for a value of the wrong type, in the decoder's words.
Result<Decoded> DecodeObject(std::string_view text, const ResourceType& type);

// The fields of `object` that its kind does not have, dropped from it: their
// paths ("spec.foo", "spec.ports[0].bar"), sorted.
std::vector<std::string> DropUnknownFields(nlohmann::json& object, const ResourceType& type);
// `unknown field "PATH"`: a strict decoding error.
std::string UnknownField(const std::string& path);

// "strict decoding error: " and the errors, as the server joins them.
std::string StrictDecodingError(const std::vector<std::string>& strict);

// What the directive makes of strict errors of a create or update: Strict
// refuses with 400 in the decoder's words; Warn adds one warning each.
Result<Ok> Enforce(FieldValidation directive, const std::vector<std::string>& strict,
                   const ResourceType& type, std::vector<std::string>& warnings);

// A patched object decoded as its kind: a value of the wrong type fails with
// 422, the patch (`shown`, as the server prints it) as the invalid value;
// fields the kind lacks are dropped and are strict errors, which the
// directive refuses the same way or turns into warnings.
Result<Ok> DecodePatched(nlohmann::json& object, const ResourceType& type,
                         FieldValidation directive, const std::string& shown,
                         std::vector<std::string>& warnings);

// A JSON value as Go's fmt prints it decoded into interface{} with %+v:
// map[b:[1 x] c:<nil>] (keys sorted), how a real server shows a strategic
// merge patch.
std::string GoPrinted(const nlohmann::json& v);

}  // namespace sim::api
