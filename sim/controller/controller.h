// `wexel-sim operator`: the simulated wexel operator as a controller process
// against a real Kubernetes API server (or `wexel-sim serve`). It lists and
// then watches FeatureStores in every namespace and the Deployments it owns,
// queues the stores those events name, and reconciles each with the same
// operator rules the simulated cluster plays (sim/model/operator_rules.h).
// It reacts to watch events only; errors back off, bounded. One line per
// action goes to standard error. SIGINT or SIGTERM stop it: exit 0, every
// thread joined.
//
// Example:
//   sim::controller::Options o{.kubeconfig = "/tmp/kubeconfig"};
//   return sim::controller::Run(o);   // after SIGTERM: 0
#pragma once

#include <string>

namespace sim::controller {

struct Options {
  std::string kubeconfig;  // required
  std::string scenario;    // a scenario file for the stores' faults; empty: $WEXEL_SIM_SCENARIO
};

// Runs until SIGINT or SIGTERM, then returns 0 with every thread joined; 2
// without a kubeconfig, 1 when it cannot start (an unreadable kubeconfig or
// scenario, a certificate OpenSSL cannot load).
int Run(const Options& options);

}  // namespace sim::controller
