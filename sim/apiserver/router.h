// Which code answers a request. The streams (a watch, a followed log, an exec)
// are told apart first, since the server drives them over the open connection;
// every other request goes by its path's kind and its method to one handler,
// which answers it whole, free of sockets so tests call it directly.
//
// Example:
//   sim::Cluster c(sim::Scenario{});
//   sim::api::Request r{"GET", "/api/v1/namespaces/default"};
//   sim::api::Response out = sim::api::Handle(c, r, nowMs);   // 200, the Namespace as JSON
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/cluster.h"

namespace sim::api {

enum class Stream {
  kNone,    // one whole answer: Handle
  kWatch,   // GET of a collection with watch=true (sim/apiserver/watch.h)
  kFollow,  // GET of a pod's log with follow=true (sim/apiserver/pod_subresources.h)
  kExec,    // GET or POST of a pod's exec, to upgrade (sim/apiserver/exec.h)
};
Stream StreamOf(const Request& req, const Route& route);

// The handler's answer to a request that ends with one response: a path that
// names nothing is a 404, a method the resource does not take a 405. The
// cluster is reconciled to `nowMs` by the caller.
Result<Response> Dispatch(Cluster& cluster, const Request& req, const Route& route, int64_t nowMs);
// Dispatch on the request's own route, encoded: the answer or its Status,
// with the route's warnings.
Response Handle(Cluster& cluster, const Request& req, int64_t nowMs);

// What a real server warns of with every answer about the route's resource,
// whatever the answer: that its kind is deprecated, and what replaces it.
std::vector<std::string> Warnings(const Route& route);
// `r` with the route's warnings ahead of its own.
Response WithWarnings(Response r, const Route& route);

// The operation a request performs, for the server's log of what clients did:
// "GET /apis/apps/v1/namespaces/x/deployments/y", with " watch" or " follow"
// for those streams; empty for discovery and OpenAPI.
std::string Operation(const Request& req, const Route& route);

}  // namespace sim::api
