// What the server tells a client about itself before any object is asked for:
// its version (/version) and which groups, versions and resources it serves,
// per group or in the aggregated form newer clients ask for first. Custom
// resources appear only while their CRD is installed.
//
// Example:
//   Result<Response> groups = Discovery(cluster, req, ParseRoute("/apis"));   // APIGroupList
#pragma once

#include <string>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/cluster.h"

namespace sim::api {

struct GroupVersion {
  std::string group;  // empty for the core group
  std::string version;
};

// Every group version served right now, in the order of the served types.
std::vector<GroupVersion> GroupVersions(const Cluster& cluster);

// /version: the release the server claims.
Response VersionInfo();
// /api and /apis, per group or aggregated as the Accept header asks.
Result<Response> Discovery(const Cluster& cluster, const Request& req, const Route& route);
// /apis/GROUP; 404 for a group not served.
Result<Response> GroupDiscovery(const Cluster& cluster, const Route& route);
// /api/v1 and /apis/GROUP/VERSION: the resources of one group version; 404 when not served.
Result<Response> ResourceDiscovery(const Cluster& cluster, const Route& route);

}  // namespace sim::api
