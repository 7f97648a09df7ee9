// The command front ends: kubectl, make, docker and kind as the simulated
// cluster answers them. Each takes the model, the invocation's context and its
// arguments (program name excluded) and returns a Reply; none of them prints,
// sleeps or touches the state directory, so tests can call them directly.
//
// Example:
//   sim::Cluster c(sim::Scenario{});
//   sim::Reply r = sim::Kubectl(c, ctx, {"create", "ns", "demo"});  // "namespace/demo created\n"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kubectl/reply.h"
#include "sim/model/cluster.h"
#include "sim/refusals.h"

namespace sim {

struct Context {
  int64_t startMs = 0;  // when the invocation began (wait timeouts count from here)
  int64_t nowMs = 0;
  std::map<std::string, std::string> env;  // the variables the tools read, when set
};

Reply Kubectl(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args);
Reply Make(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args);
Reply Docker(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args);
Reply Kind(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args);

// Dispatches on the tool name; an unknown tool is an error reply.
Reply RunTool(std::string_view tool, Cluster& cluster, const Context& ctx,
              const std::vector<std::string>& args);

// Parses a Go duration such as "5m", "180s", "1m30s", "250ms"; -1 when invalid.
int64_t ParseDurationMs(std::string_view s);

}  // namespace sim
