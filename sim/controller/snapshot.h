// The cluster model rebuilt from what a real API server holds, for the programs
// that play the containers on a real control plane: the same rules that answer
// exec and logs in the simulated cluster (sim/model/containers.h) then answer
// them there. Only what those rules read is carried over: FeatureStores,
// Deployments, CronJobs and Jobs of every namespace, with the model's notes
// derived from their status (available since, complete since, which store owns
// them, whether a store's definitions were applied).
//
// Example:
//   sim::Cluster cluster(scenario);
//   if (auto err = sim::controller::Snapshot(api, cluster)) ...;
//   const sim::Object* owner = sim::controller::PodOwner(api, cluster, pod);
//   sim::ExecAnswer a = sim::ExecIn(cluster, sim::Pod{owner, pod}, "online", argv);
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/text/error.h"
#include "sim/controller/client.h"
#include "sim/model/cluster.h"

namespace sim::controller {

// Replaces `into`'s objects with the server's (its scenario stays).
[[nodiscard]] text::Error Snapshot(Caller& api, Cluster& into);

// The model object that runs `pod`: its Job, or the Deployment of its
// ReplicaSet (read from the server); nullptr for a pod of anything else.
const Object* PodOwner(Caller& api, const Cluster& cluster, const nlohmann::json& pod);

// Milliseconds since the epoch of an RFC 3339 time in UTC; -1 when unreadable.
int64_t EpochMs(const std::string& rfc3339);

}  // namespace sim::controller
