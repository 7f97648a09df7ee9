// The object handlers: get, list, create, update (PUT), patch and delete on a
// served type, each answering with the object as served or a Status. Types
// derived from others (pods, events, ReplicaSets) only reach get and list; the
// router refuses writes to them.
//
// Example:
//   ObjectRequest call{cluster, req, route, *FindByName("deployment"), nowMs};
//   Result<Response> r = Get(call);   // the Deployment, or a Table of it, or 404
#pragma once

#include <cstdint>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/cluster.h"

namespace sim::api {

// A request for objects of one served type, with the cluster as of `nowMs`.
struct ObjectRequest {
  Cluster& cluster;
  const Request& req;
  const Route& route;
  const ResourceType& type;
  int64_t nowMs;
};

using ObjectHandler = Result<Response> (*)(const ObjectRequest&);

// The object, or its Table.
Result<Response> Get(const ObjectRequest& call);
// The objects the selectors select, sorted by namespace and name, or their Table.
Result<Response> List(const ObjectRequest& call);
// 201 and the stored object; 409 when it exists. dryRun=All stores nothing.
Result<Response> Create(const ObjectRequest& call);
// Replaces an existing object whole.
Result<Response> Update(const ObjectRequest& call);
// PUT .../status: only the status changes, and only from the version the writer
// read (409 otherwise; a body without a resourceVersion always writes).
Result<Response> UpdateStatus(const ObjectRequest& call);
// Applies a merge or strategic merge patch (sim/apiserver/patch.h) to an existing object.
Result<Response> Patch(const ObjectRequest& call);
// The object as it was, marked deleted; a namespace answers as Terminating.
Result<Response> Delete(const ObjectRequest& call);

}  // namespace sim::api
