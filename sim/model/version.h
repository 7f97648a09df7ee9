// The Kubernetes release the whole simulated cluster reports: the API server's
// /version and OpenAPI documents and the kubectl imitation's `version` agree on
// it, so a client sees one cluster whichever front end it asks.
//
// Example:
//   fmt::print("Server Version: {}\n", sim::kServerGitVersion);   // "v1.33.0-wexel-sim"
#pragma once

#include <string_view>

namespace sim {

inline constexpr std::string_view kKubernetesMajor = "1";
inline constexpr std::string_view kKubernetesMinor = "33";
inline constexpr std::string_view kKubernetesVersion = "v1.33.0";
// The server's build of that release, as /version's gitVersion (and so
// `kubectl version`'s "Server Version") names it.
inline constexpr std::string_view kServerGitVersion = "v1.33.0-wexel-sim";
static_assert(kServerGitVersion.starts_with(kKubernetesVersion));

}  // namespace sim
