// The server's health endpoints, as load balancers, kubeadm and users probe
// them: /healthz, /livez and /readyz answer "ok" in plain text, or with
// ?verbose each check on a line of its own and the verdict; /livez/ping (any
// one check) answers for that check alone. The simulated server is healthy
// whenever it answers, so every check passes.
//
// Example:
//   Result<Response> r = Health(req, ParseRoute("/readyz"));   // 200 "ok"
#pragma once

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"

namespace sim::api {

// 404 for a check the endpoint does not have; ?exclude=CHECK leaves a check out
// of the verbose list, as it does on a real server. Any method is answered.
Result<Response> Health(const Request& req, const Route& route);

}  // namespace sim::api
