// wexel-sim-runtime: the program behind `wexel-sim runtime`, the containers'
// side of a real control plane whose node kwok plays. Linked as `psql`, `wexel`
// or `cat` in the directory kwok runs `kubectl exec` commands from, it is that
// command run in the pod its environment names.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/controller/runtime.h"
#include "sim/flags.h"

namespace {

// The program names in this text are prose, while main goes by kContainerPrograms; a program added
// there has to be added here by hand.
constexpr const char* kUsage =
    "usage: wexel-sim runtime --kubeconfig FILE --logs DIR [--scenario FILE] [--node NAME]\n"
    "       wexel-sim runtime install-programs DIR\n"
    "Plays what runs in the pods of a real control plane's kwok node, until SIGINT or\n"
    "SIGTERM: writes every container's log under DIR and gives kwok each pod's Exec and\n"
    "Logs objects, so `kubectl exec` and `kubectl logs` answer as the simulated cluster's\n"
    "containers do.\n"
    "  --kubeconfig FILE  the API server, its authority and the credentials (required)\n"
    "  --logs DIR         where the containers' logs are written (required)\n"
    "  --scenario FILE    faults for the logs and commands (default: $WEXEL_SIM_SCENARIO)\n"
    "  --node NAME        the node whose pods it plays (default: kind-control-plane)\n"
    "install-programs DIR links the programs the containers run (psql, wexel, cat) into\n"
    "DIR: give that directory to kwok as its PATH.\n";

}  // namespace

int main(int argc, char** argv) {
  // Drops the directory, so a link called as /some/dir/psql compares as "psql".
  std::string self = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before any reading of arguments: under a linked name they belong to that command,
  // and "psql --help" would otherwise print this program's usage.
  for (const std::string& program : sim::controller::kContainerPrograms) {
    if (self == program) return sim::controller::RunInPod(program, args);
  }
  // A help flag anywhere wins, even beside install-programs or without the required flags, and
  // counts as success.
  for (const std::string& a : args) {
    if (sim::IsHelpFlag(a)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Handled ahead of the flags because it is a plain word with one positional argument. The size
  // of 2 counts the word itself and DIR.
  if (!args.empty() && args[0] == "install-programs") {
    if (args.size() != 2) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return sim::controller::InstallPrograms(args[1]);
  }
  sim::controller::RuntimeOptions options;
  // Values are written through these pointers into options, which therefore has to be declared
  // first and outlive the call.
  if (auto err = sim::ReadFlags("runtime", args,
                                {{"--kubeconfig", &options.kubeconfig},
                                 {"--logs", &options.logDir},
                                 {"--scenario", &options.scenario},
                                 {"--node", &options.node}})) {
    fmt::print(stderr, "wexel-sim: {}\n", err.Message());
    // The same status as a malformed install-programs call, so a caller sees 2 for either kind of
    // usage error.
    return 2;
  }
  return sim::controller::RunRuntime(options);
}
