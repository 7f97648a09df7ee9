// The cluster as the state directory holds it: every front end loads it the
// same way before it answers, under the store's lock.
//
// Example:
//   sim::Cluster cluster(scenario);
//   if (auto err = sim::LoadCluster(store, scenario, cluster)) return Fail(err.Message());
#pragma once

#include "pkg/text/error.h"
#include "sim/model/cluster.h"
#include "sim/model/scenario.h"
#include "sim/model/store.h"

namespace sim {

// Replaces `into` with the stored cluster under `scenario`; no saved state yet
// is an empty cluster. Unreadable or damaged state is an error naming the file
// or the entry, and leaves `into` empty.
[[nodiscard]] text::Error LoadCluster(const Store& store, const Scenario& scenario, Cluster& into);

}  // namespace sim
