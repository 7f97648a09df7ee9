/*
 * Leads a request to the code that answers it. Handle reads the path into a Route, Dispatch
 * switches on the route's kind, and paths that name resources go on to Objects, which looks up the
 * served type and then a handler by kind and method. Failures travel back as a StatusError inside
 * the Result until Handle encodes them; the route's warnings go on last, so failures carry them
 * too. Handle does not ask StreamOf, so a caller that can stream has to ask it first.
 */
#include "sim/apiserver/router.h"

#include <string_view>

#include "sim/apiserver/crud.h"
#include "sim/apiserver/discovery.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/health.h"
#include "sim/apiserver/objects.h"
#include "sim/apiserver/openapi.h"
#include "sim/apiserver/pod_subresources.h"
#include "sim/model/derived.h"
#include "sim/model/events.h"

namespace sim::api {

namespace {

using K = Route::Kind;

// Just the exact values "true" and "1" set a flag; "True" or an empty value leaves it off.
bool Flag(const Request& req, const std::string& key) {
  std::string v = req.Query(key);
  return v == "true" || v == "1";
}

struct ObjectRoute {
  K kind;
  std::string_view method;
  ObjectHandler handler;
};

// Objects takes the row whose kind and method both match. A pair without a row, such as DELETE of
// a collection, ends as a 405.
constexpr ObjectRoute kObjectRoutes[] = {
    {K::kCollection, "GET", List}, {K::kCollection, "POST", Create}, {K::kObject, "GET", Get},
    {K::kObject, "PATCH", Patch},  {K::kObject, "PUT", Update},      {K::kObject, "DELETE", Delete},
};

Result<Response> Subresource(const ObjectRequest& call) {
  const std::string& sub = call.route.sub;
  const std::string& method = call.req.method;
  if (sub == "log" && method == "GET" && call.type.kind == "Pod") {
    return LogText(call.cluster, call.req, call.route);
  }
  if (sub == "status" && method == "GET") return Get(call);
  if (sub == "status" && method == "PUT") return UpdateStatus(call);
  // An exec that gets here did not ask to upgrade the connection.
  if (sub == "exec") return BadRequest("Upgrade request required");
  // A method the subresource has no branch for lands here too: PATCH of "status" is a 404, not a
  // 405.
  return NotFoundPath();
}

// Clients record events of their own (an operator's warnings), which the
// cluster stores; the events it derives itself stay read-only.
bool Recorded(const ObjectRequest& call) {
  // Compares addresses, so it holds for the very ResourceType that EventType() returns, not for an
  // equal copy.
  if (&call.type != &EventType()) return false;
  // Lets through a POST to the collection, an event the cluster stores, and a name that nothing
  // serves, which is left to the handler to answer. What remains is an event that is served but
  // not stored, a derived one, and Objects refuses it.
  return call.route.kind == K::kCollection ||
         call.cluster.Find(call.type, call.route.ns, call.route.name) != nullptr ||
         !FindServed(call.cluster, call.type, call.route.ns, call.route.name, call.nowMs);
}

Result<Response> Objects(Cluster& cluster, const Request& req, const Route& route, int64_t nowMs) {
  const ResourceType* t = ServedType(cluster, route.group, route.version, route.resource);
  // A cluster-wide type asked for inside a namespace is a 404. The reverse passes: a namespaced
  // type without a namespace, as in a list across all of them.
  if (t == nullptr || (!t->namespaced && !route.ns.empty())) return NotFoundPath();
  ObjectRequest call{cluster, req, route, *t, nowMs};
  // Leaves before the check for derived types, so Subresource alone decides which methods a
  // subresource takes.
  if (route.kind == K::kSubresource) return Subresource(call);
  if (IsDerived(*t) && req.method != "GET" && !Recorded(call)) return MethodNotAllowed();
  for (const ObjectRoute& r : kObjectRoutes) {
    if (r.kind == route.kind && r.method == req.method) return r.handler(call);
  }
  return MethodNotAllowed();
}

}  // namespace

Stream StreamOf(const Request& req, const Route& route) {
  bool get = req.method == "GET";
  bool pods = route.kind == K::kSubresource && route.resource == "pods";
  if ((get || req.method == "POST") && pods && route.sub == "exec") return Stream::kExec;
  // The flag counts on a collection only; a single object with watch=true is a plain GET here.
  if (get && route.kind == K::kCollection && Flag(req, "watch")) return Stream::kWatch;
  if (get && pods && route.sub == "log" && Flag(req, "follow")) return Stream::kFollow;
  return Stream::kNone;
}

Result<Response> Dispatch(Cluster& cluster, const Request& req, const Route& route, int64_t nowMs) {
  // /api, a group version's resource list and /version take GET only, as
  // on a real server; /apis, a group, OpenAPI and health answer any method.
  bool getOnly =
      route.kind == K::kLegacyVersions || route.kind == K::kResources || route.kind == K::kVersion;
  if (getOnly && req.method != "GET") {
    StatusError refused = MethodNotAllowed();
    // Null details would mean that the Status has none; an empty object makes them present but
    // empty.
    refused.details = nlohmann::json::object();
    return refused;
  }
  switch (route.kind) {
    case K::kUnknown:
      return NotFoundPath();
    case K::kHealth:
      return Health(req, route);
    case K::kVersion:
      return VersionInfo();
    case K::kLegacyVersions:
    case K::kGroups:
      return Discovery(cluster, req, route);
    case K::kGroup:
      return GroupDiscovery(cluster, route);
    case K::kResources:
      return ResourceDiscovery(cluster, route);
    case K::kOpenApiRoot:
      return OpenApiV3Root(cluster);
    case K::kOpenApiDoc:
      return OpenApiV3Document(cluster, route);
    case K::kOpenApiV2:
      return OpenApiV2(cluster);
    case K::kCollection:
    case K::kObject:
    case K::kSubresource:
      return Objects(cluster, req, route, nowMs);
  }
  // Each kind returns inside the switch, which has no default so that a compiler can point out a
  // newly added kind.
  return NotFoundPath();
}

Response Handle(Cluster& cluster, const Request& req, int64_t nowMs) {
  Route route = ParseRoute(req.path);
  return WithWarnings(Encode(Dispatch(cluster, req, route, nowMs)), route);
}

Response WithWarnings(Response r, const Route& route) {
  // The kind's own deprecation first, then what the request's body earned.
  std::vector<std::string> all = Warnings(route);
  all.insert(all.end(), r.warnings.begin(), r.warnings.end());
  r.warnings = std::move(all);
  return r;
}

std::vector<std::string> Warnings(const Route& route) {
  struct Deprecated {
    std::string_view group, version, resource, warning;
  };
  static constexpr Deprecated kDeprecated[] = {
      {"", "v1", "endpoints",
       "v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice"},
  };
  if (route.kind != K::kCollection && route.kind != K::kObject && route.kind != K::kSubresource) {
    return {};
  }
  // The core group is the empty string, so /api/v1/namespaces/a/endpoints matches the row, while
  // the same resource name in another group does not.
  for (const Deprecated& d : kDeprecated) {
    if (route.group == d.group && route.version == d.version && route.resource == d.resource) {
      return {std::string(d.warning)};
    }
  }
  return {};
}

std::string Operation(const Request& req, const Route& route) {
  switch (route.kind) {
    case K::kCollection:
    case K::kObject:
    case K::kSubresource: {
      // The path comes without its query, so a watch would read like a list if the word were not
      // added below.
      std::string op = req.method + " " + req.path;
      if (StreamOf(req, route) == Stream::kWatch) op += " watch";
      if (StreamOf(req, route) == Stream::kFollow) op += " follow";
      return op;
    }
    default:
      return "";
  }
}

}  // namespace sim::api
