// wexel-sim-serve: the simulated cluster as a Kubernetes API server, the
// program behind `wexel-sim serve`. It is an executable of its own so that
// the TLS, protobuf and HTTP libraries it needs are loaded by the server alone,
// not at the start of every simulated kubectl, make, docker or kind call.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/apiserver/server.h"
#include "sim/flags.h"
#include "sim/model/scenario.h"
#include "sim/model/store.h"

namespace {

constexpr const char* kUsage =
    "usage: wexel-sim serve --kubeconfig FILE [--listen 127.0.0.1:0]\n"
    "Serves the simulated cluster as a Kubernetes API server for the real kubectl\n"
    "until SIGINT or SIGTERM, and writes a kubeconfig (mode 0600) with its address\n"
    "and access token.\n"
    "  --kubeconfig FILE  where to write the kubeconfig (required)\n"
    "  --listen ADDR      loopback address and port to listen on (default 127.0.0.1:0,\n"
    "                     a free port)\n"
    "State lives in $WEXEL_SIM_HOME; faults come from $WEXEL_SIM_SCENARIO.\n";

int Fail(const std::string& message) {
  fmt::print(stderr, "wexel-sim: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sim::api::ServeOptions options;
  for (const std::string& a : args) {
    if (sim::IsHelpFlag(a)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (auto err = sim::ReadFlags(
          "serve", args, {{"--listen", &options.listen}, {"--kubeconfig", &options.kubeconfig}})) {
    return Fail(err.Message());
  }
  sim::LoadedScenario sc = sim::LoadScenarioFromEnv();
  if (sc.err) return Fail(sc.err.Message());
  sim::Store store(sim::Store::DefaultHome());
  if (auto err = store.Open()) return Fail(err.Message());
  return sim::api::Serve(options, store, sc.value);
}
