// wexel-sim-operator: the simulated wexel operator as a controller against a
// Kubernetes API server, the program behind `wexel-sim operator`. A program of
// its own for the same reason as wexel-sim-serve: the TLS and HTTP libraries it
// needs stay out of every simulated tool call.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/controller/controller.h"
#include "sim/flags.h"

namespace {

constexpr const char* kUsage =
    "usage: wexel-sim operator --kubeconfig FILE [--scenario FILE]\n"
    "Runs the wexel operator as a controller against the API server the kubeconfig\n"
    "names, until SIGINT or SIGTERM: it watches FeatureStores and the Deployments it\n"
    "owns, creates what each store needs and writes its status.\n"
    "  --kubeconfig FILE  the API server, its authority and the credentials (required)\n"
    "  --scenario FILE    faults for the stores (default: $WEXEL_SIM_SCENARIO)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (sim::IsHelpFlag(a)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  sim::controller::Options options;
  if (auto err = sim::ReadFlags(
          "operator", args,
          {{"--kubeconfig", &options.kubeconfig}, {"--scenario", &options.scenario}})) {
    fmt::print(stderr, "wexel-sim: {}\n", err.Message());
    return 1;
  }
  return sim::controller::Run(options);
}
