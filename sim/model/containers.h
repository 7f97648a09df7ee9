// The rules of the simulated containers, once for every front end: which
// container exec and logs use when none is named, when exec is refused and why,
// what a command run in a container answers, and what a container's log holds
// as the cluster stands. Answers are data and reasons; each front end words
// them for its own client (the kubectl imitation's stderr lines, the API
// server's Status objects). Time enters through the cluster: reconcile it to
// the moment first, and the answers are the ones of that moment.
//
// Example:
//   std::optional<sim::Pod> pod = sim::FindPod(cluster, "demo", name);
//   sim::ExecAnswer a = sim::ExecIn(cluster, *pod, "", {"cat", "feature_store.yaml"});
//   if (a.refusal == sim::ExecRefusal::kNone) fmt::print("{}", a.run.out);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/model/cluster.h"
#include "sim/model/pods.h"
#include "sim/model/workload.h"

namespace sim {

// The container exec and logs use when none is named: the pod's first one
// (never an init container); "" for a pod without containers.
std::string DefaultContainer(const Pod& pod);

// Why exec did not run a command, in the order the checks are made.
enum class ExecRefusal {
  kNone,              // the command ran, or the runtime could not start it (run.startError)
  kNoCommand,         // nothing to run
  kCompletedPod,      // a Job's pod: its container counts as finished (phase Succeeded)
  kInvalidContainer,  // the pod has no container or init container of that name
  kNotStarted,        // the pod is still Pending: its containers do not exist yet
};

struct ExecAnswer {
  ExecRefusal refusal = ExecRefusal::kNone;
  std::string container;  // the one asked for, or the default one
  ContainerRun run;       // with kNone: what the command gave
};

// Runs `command` in `container` of the pod ("" for the default one). A command
// that fails is still an answer (run.code != 0); one the container lacks is
// run.startError.
ExecAnswer ExecIn(const Cluster& cluster, const Pod& pod, std::string_view container,
                  const std::vector<std::string>& command);

// Why a log could not be read.
enum class LogRefusal {
  kNone,
  kInvalidContainer,  // the pod has no container or init container of that name
  kWaitingToStart,    // a Deployment's pod still Pending: PodInitializing
};

struct LogAnswer {
  LogRefusal refusal = LogRefusal::kNone;
  std::string container;  // the one asked for, or the default one
  std::string text;       // what the container has written so far
  bool complete = true;   // false while it still writes (a running Job): a follower waits
  bool endless = false;   // a follower never sees the end (the scenario's followNeverEnds)
};

// What `container` of the pod ("" for the default one) has logged. A running
// Job has got as far as applying its project: its log stops before the first
// "Deploying" line until the Job succeeds. Only a Job's default container logs.
LogAnswer LogOf(const Cluster& cluster, const Pod& pod, std::string_view container);

}  // namespace sim
