// What runs inside the simulated containers: the Postgres server's `psql`, the
// feature server's `cat feature_store.yaml` and `wexel ... list` commands, and
// the logs of the init container and of the materialisation Job. Everything is
// derived from the cluster model, so answers change as the cluster does (the
// registry tables appear once the feature store runs; the lists fill once the
// Job applied the definitions).
//
// When a front end may run them, and which container it means, is for the
// rules in containers.h.
//
// Example:
//   sim::ContainerRun r = sim::RunInContainer(cluster, *deployment, "online",
//                                             {"cat", "feature_store.yaml"});
#pragma once

#include <string>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

// What a command run in a container gave: its output, its error output and exit
// status, or the runtime's words when it could not start at all.
struct ContainerRun {
  std::string out;
  std::string err;
  int code = 0;
  std::string startError;  // non-empty: the command never ran
};

ContainerRun RunInContainer(const Cluster& cluster, const Object& deployment,
                            const std::string& container, const std::vector<std::string>& command);

// The log of a container of a Deployment's pod.
std::string ContainerLog(const Cluster& cluster, const Object& deployment,
                         const std::string& container);

// The log of a Job's pod, colour sequences included.
std::string JobLog(const Cluster& cluster, const Object& job);

// The feature_store.yaml that the feature server's container holds.
std::string FeatureStoreYaml(const nlohmann::json& applied);

}  // namespace sim
