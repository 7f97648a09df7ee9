/*
 * Answers the health endpoints from a fixed list of check names; no check is actually run. Checks
 * builds the list for the endpoint in route.name, and Health uses it in two ways: to decide
 * whether a single named check exists, and to print a line for each one in the verbose answer.
 * Text wraps the 200 answers.
 */
#include "sim/apiserver/health.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "sim/apiserver/encode.h"

namespace sim::api {

namespace {

// The checks kube-apiserver v1.33 runs for /livez (without a front proxy);
// /healthz runs the same, /readyz adds etcd's readiness, the informers' sync
// and the shutdown check.
std::vector<std::string_view> Checks(const std::string& endpoint) {
  std::vector<std::string_view> checks = {
      "ping",
      "log",
      "etcd",
      "poststarthook/start-apiserver-admission-initializer",
      "poststarthook/generic-apiserver-start-informers",
      "poststarthook/priority-and-fairness-config-consumer",
      "poststarthook/priority-and-fairness-filter",
      "poststarthook/storage-object-count-tracker-hook",
      "poststarthook/start-apiextensions-informers",
      "poststarthook/start-apiextensions-controllers",
      "poststarthook/crd-informer-synced",
      "poststarthook/start-system-namespaces-controller",
      "poststarthook/start-cluster-authentication-info-controller",
      "poststarthook/start-kube-apiserver-identity-lease-controller",
      "poststarthook/start-kube-apiserver-identity-lease-garbage-collector",
      "poststarthook/start-legacy-token-tracking-controller",
      "poststarthook/start-service-ip-repair-controllers",
      "poststarthook/rbac/bootstrap-roles",
      "poststarthook/scheduling/bootstrap-system-priority-classes",
      "poststarthook/priority-and-fairness-config-producer",
      "poststarthook/bootstrap-controller",
      "poststarthook/start-kubernetes-service-cidr-controller",
      "poststarthook/start-kube-aggregator-informers",
      "poststarthook/apiservice-status-local-available-controller",
      "poststarthook/apiservice-status-remote-available-controller",
      "poststarthook/apiservice-registration-controller",
      "poststarthook/apiservice-discovery-controller",
      "poststarthook/kube-apiserver-autoregistration",
      "autoregister-completion",
      "poststarthook/apiservice-openapi-controller",
      "poststarthook/apiservice-openapiv3-controller",
  };
  // Only readyz gets extra entries, so /readyz/shutdown is answered ok while /livez/shutdown is a
  // 404.
  if (endpoint == "readyz") {
    // Offset 3 is just behind ping, log and etcd, so the list reads ping, log, etcd,
    // etcd-readiness, informer-sync, then the hooks. A new name among the first three calls for a
    // new offset.
    checks.insert(checks.begin() + 3, {"etcd-readiness", "informer-sync"});
    checks.push_back("shutdown");
  }
  return checks;
}

Response Text(std::string body) { return {200, "text/plain; charset=utf-8", std::move(body)}; }

}  // namespace

Result<Response> Health(const Request& req, const Route& route) {
  std::vector<std::string_view> checks = Checks(route.name);
  // A named check is settled before the query is read, so /livez/ping?verbose still gives a bare
  // ok.
  if (!route.sub.empty()) {
    if (std::find(checks.begin(), checks.end(), route.sub) == checks.end()) return NotFoundPath();
    return Text("ok");
  }
  // The key's presence counts, not its value, and exclude without verbose changes nothing.
  if (!req.query.count("verbose")) return Text("ok");
  std::vector<std::string> excluded = req.QueryAll("exclude");
  std::string out;
  for (std::string_view c : checks) {
    // Whole names are compared; an excluded name that matches no check is ignored.
    if (std::find(excluded.begin(), excluded.end(), c) != excluded.end()) {
      out += "[+]" + std::string(c) + " excluded: ok\n";
    } else {
      out += "[+]" + std::string(c) + " ok\n";
    }
  }
  return Text(out + route.name + " check passed\n");
}

}  // namespace sim::api
