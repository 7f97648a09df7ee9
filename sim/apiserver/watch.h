// Watches: a client that lists with watch=true gets ADDED, MODIFIED and DELETED
// events for the objects its selectors select, from the resourceVersion it
// names on. The server polls WatchEvents under the state lock and streams what
// it returns; this part only compares what it sent with what the cluster holds.
//
// Example:
//   Result<Watch> w = StartWatch(cluster, req, route);   // 404 unknown type, 400 bad version
//   for (const std::string& line : WatchEvents(cluster, *w)) send(line);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/apiserver/selectors.h"
#include "sim/model/cluster.h"

namespace sim::api {

// A watch in progress: which objects it follows and the versions it has sent.
struct Watch {
  std::string group;
  std::string resource;
  std::string ns;
  Selection selection;
  int64_t since = 0;  // events newer than this version; 0: everything, as ADDED
  bool started = false;
  std::map<std::string, std::string> seen;  // namespace/name -> resourceVersion sent
};

// A watch for the request's collection: 404 for a type not served, 400 for a
// selector or resourceVersion the server cannot read.
Result<Watch> StartWatch(const Cluster& cluster, const Request& req, const Route& route);

// The events since the last call, each a complete JSON line. A type no longer
// served (its CRD gone) has none.
std::vector<std::string> WatchEvents(const Cluster& cluster, Watch& w);

}  // namespace sim::api
