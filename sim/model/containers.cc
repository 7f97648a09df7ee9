/*
 * Answers exec and log requests against a pod of the simulated cluster. Both entry points first
 * settle the container name, falling back to the pod's first container, then go through their
 * checks until one refuses. Only a request that passes them reaches RunInContainer, JobLog or
 * ContainerLog, which work from the pod's owner, so pod.owner must be set.
 */
#include "sim/model/containers.h"

namespace sim {

namespace {

bool IsJobPod(const Pod& pod) { return pod.owner->type->kind == "Job"; }

std::string Chosen(const Pod& pod, std::string_view container) {
  return container.empty() ? DefaultContainer(pod) : std::string(container);
}

// A running Job has only got as far as applying its project.
std::string CutBeforeDeploying(std::string log) {
  // Without a match the log stays whole; a match at position 0 leaves it empty.
  size_t cut = log.find("Deploying");
  if (cut != std::string::npos) log.resize(cut);
  return log;
}

}  // namespace

std::string DefaultContainer(const Pod& pod) {
  std::vector<std::string> names = pod.Containers();
  return names.empty() ? "" : names[0];
}

ExecAnswer ExecIn(const Cluster& cluster, const Pod& pod, std::string_view container,
                  const std::vector<std::string>& command) {
  ExecAnswer a;
  a.container = Chosen(pod, container);
  if (command.empty()) {
    a.refusal = ExecRefusal::kNoCommand;
  } else if (IsJobPod(pod)) {
    // Phase plays no part here, so a Job still running is refused too, and before its container
    // name is checked.
    a.refusal = ExecRefusal::kCompletedPod;
  } else if (!pod.HasContainer(a.container)) {
    a.refusal = ExecRefusal::kInvalidContainer;
  } else if (pod.Phase() == "Pending") {
    a.refusal = ExecRefusal::kNotStarted;
  } else {
    a.run = RunInContainer(cluster, *pod.owner, a.container, command);
  }
  return a;
}

LogAnswer LogOf(const Cluster& cluster, const Pod& pod, std::string_view container) {
  LogAnswer a;
  a.container = Chosen(pod, container);
  const Object& owner = *pod.owner;
  if (!pod.HasContainer(a.container)) {
    a.refusal = LogRefusal::kInvalidContainer;
  } else if (IsJobPod(pod)) {
    a.complete = pod.Phase() == "Succeeded";
    // An init container of a Job passes the name check but gets an empty text, not a refusal.
    if (a.container == DefaultContainer(pod)) {
      a.text = a.complete ? JobLog(cluster, owner) : CutBeforeDeploying(JobLog(cluster, owner));
    }
  } else if (pod.Phase() == "Pending") {
    a.refusal = LogRefusal::kWaitingToStart;
  } else {
    a.text = ContainerLog(cluster, owner, a.container);
    a.endless = cluster.Faults().FollowNeverEnds(owner.Namespace(), owner.Name());
  }
  return a;
}

}  // namespace sim
