/*
 * Turns a handler's outcome into the HTTP response. The small builders only fill in a StatusError;
 * nothing is serialized until Encode wraps that error in a Status object and passes it to Json,
 * which also sets the content type.
 */
#include "sim/apiserver/encode.h"

#include <fmt/format.h>

#include "pkg/text/text.h"

namespace sim::api {

using nlohmann::json;

Response Json(int status, const json& body) {
  return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Response Encode(const StatusError& error) {
  json s = {{"kind", "Status"},    {"apiVersion", "v1"},       {"metadata", json::object()},
            {"status", "Failure"}, {"message", error.message}, {"reason", error.reason},
            {"code", error.code}};
  // A failure the server has no reason for (an unexpected error) names none.
  if (error.reason.empty()) s.erase("reason");
  // Left out when null, so clients never see "details":null.
  if (!error.details.is_null()) s["details"] = error.details;
  return Json(error.code, s);
}

Response Encode(Result<Response> result) {
  // A success is moved out unchanged; a failure picks the StatusError overload above, so this does
  // not recurse.
  return result ? *std::move(result) : Encode(result.Error());
}

StatusError NotFoundPath() {
  return {404, "NotFound", "the server could not find the requested resource"};
}

StatusError NotFoundObject(const ResourceType& type, const std::string& name) {
  // `kind` in the details holds the plural resource name: a missing deployment gives
  // "deployments", not "Deployment".
  return {404,
          "NotFound",
          fmt::format("{} {} not found", type.GroupResource(), text::Quote(name)),
          {{"name", name}, {"group", type.group}, {"kind", type.plural}}};
}

StatusError Conflict(const ResourceType& type, const std::string& name) {
  return {409,
          "Conflict",
          fmt::format("Operation cannot be fulfilled on {} {}: the object has been modified; "
                      "please apply your changes to the latest version and try again",
                      type.GroupResource(), text::Quote(name)),
          {{"name", name}, {"group", type.group}, {"kind", type.plural}}};
}

StatusError MethodNotAllowed() {
  return {405, "MethodNotAllowed",
          "the server does not allow this method on the requested resource"};
}

StatusError BadRequest(std::string message) { return {400, "BadRequest", std::move(message)}; }

StatusError InternalError(std::string message) {
  return {500, "InternalError", std::move(message)};
}

}  // namespace sim::api
