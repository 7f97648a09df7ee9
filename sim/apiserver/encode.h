// The last stage of a request: what the server sends back. Handlers build their
// answers here, so every JSON body is written the same way (bytes that are not
// UTF-8 replaced, never thrown on) and every failure is a Status object with
// the code, reason and words a real API server gives.
//
// Example:
//   Result<Response> r = NotFoundObject(*FindByName("deployment"), "web");
//   Response out = Encode(std::move(r));   // 404, Status "deployments.apps \"web\" not found"
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/resources.h"

namespace sim::api {

// `body` as JSON with the given status.
Response Json(int status, const nlohmann::json& body);

// The Status object of a failure, with the failure's code as the HTTP status.
Response Encode(const StatusError& error);
// The answer itself, or its failure's Status.
Response Encode(Result<Response> result);

// The failures several handlers answer with.
StatusError NotFoundPath();  // a path that names nothing served
StatusError NotFoundObject(const ResourceType& type, const std::string& name);
// A write from a version of the object that is no longer the stored one.
StatusError Conflict(const ResourceType& type, const std::string& name);
StatusError MethodNotAllowed();
StatusError BadRequest(std::string message);
// The state directory could not be read or written.
StatusError InternalError(std::string message);

}  // namespace sim::api
