// `wexel-sim runtime`: the container runtime a real control plane lacks here.
// kwok plays the node and its pods' lifecycle; this process plays what runs in
// the pods. For every pod on the node it writes each container's log (in the
// container runtime's log format, which kwok serves to `kubectl logs`) and
// gives kwok an Exec and a Logs object for the pod, so that `kubectl exec`
// runs this program under the name of the command (`psql`, `wexel`, `cat`)
// with the pod and container in its environment. What a command answers and
// what a log holds come from the simulated cluster's own container rules
// (sim/model/containers.h), read against a snapshot of the real cluster.
//
// Example:
//   sim::controller::RuntimeOptions o{.kubeconfig = "/tmp/cp/kubeconfig", .logDir = "/tmp/logs"};
//   return sim::controller::RunRuntime(o);        // until SIGTERM: 0
//   // and, as kwok runs it for `kubectl exec pod -- psql -c '\dt'`:
//   return sim::controller::RunInPod("psql", {"-c", "\\dt"});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::controller {

struct RuntimeOptions {
  std::string kubeconfig;  // required: the API server
  std::string logDir;      // required: where the containers' logs go
  std::string scenario;    // faults for the logs and commands; empty: $WEXEL_SIM_SCENARIO
  std::string node = "kind-control-plane";
};

// The programs a container runs through this one: `kubectl exec` finds them
// in the directory InstallPrograms links them into.
extern const std::vector<std::string> kContainerPrograms;

// `text` as the container runtime's log format reads it: a line each, written
// at `nowMs` to stdout ("F"), a last line without its newline a partial one ("P").
std::string CriLog(std::string_view text, int64_t nowMs);

// Links every container program in `dir` to this executable; 0 or 1.
int InstallPrograms(const std::string& dir);

// Runs until SIGINT or SIGTERM, then returns 0; 2 for missing options, 1 when
// it cannot start.
int RunRuntime(const RuntimeOptions& options);

// Runs `program args` as the container that the environment names
// (WEXEL_POD "namespace/name", WEXEL_CONTAINER, WEXEL_KUBECONFIG, and
// WEXEL_SIM_SCENARIO for faults), printing what it prints; its exit status.
int RunInPod(const std::string& program, const std::vector<std::string>& args);

}  // namespace sim::controller
