// Where kubectl will go: the kubeconfig it reads, its current context and the
// API server's address, found the way kubectl finds them, without running it;
// and whether that address takes a TCP connection. Preflight uses it to stop
// a run against a cluster nobody can reach before the first command, and the
// operator's set-up to explain a first kubectl command that could not connect.
//
// Example:
//   utils::ClusterAccess access = utils::FindClusterAccess();
//   if (access.FromConfig())
//     if (text::Error err = utils::Dial(access.server, std::chrono::seconds(3)))
//       fmt::print(stderr, "{}\n", utils::UnreachableMessage(access, err));
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/text/error.h"

namespace utils {

struct ClusterAccess {
  // The files read, as kubectl takes them: $KUBECONFIG's existing entries or
  // ~/.kube/config; empty when there is none.
  std::vector<std::string> kubeconfigs;
  std::string context;  // the current context; empty when none is set
  std::string server;   // its cluster's server; kubectl's fallback when none
  // How the server was found: "kubeconfig", "in-cluster" or "default".
  std::string source;
  // Set when a kubeconfig could not be read (its path and the parser's reason).
  text::Error readError;

  // True when a kubeconfig or the in-cluster variables named the server.
  bool FromConfig() const { return source != "default"; }
};

// Reads KUBECONFIG (a colon-separated list; missing files are skipped; the
// first file that sets current-context, and the first definition of each
// context and cluster, win), else $HOME/.kube/config, else the in-cluster
// variables KUBERNETES_SERVICE_HOST and _PORT; with none of them kubectl
// goes to http://localhost:8080 (source "default"). Never runs a command.
ClusterAccess FindClusterAccess();

// Opens and closes a TCP connection to the host and port of `server` (an
// http or https URL; 443 or 80 when no port is given) within `timeout`
// (zero or negative: one immediate try). Absent when it connected.
text::Error Dial(std::string_view server, clk::Duration timeout);

// True when kubectl's output says it could not reach the API server at all
// ("The connection to the server ... was refused", "Unable to connect to the
// server", "dial tcp ...: connect:"), as opposed to the server refusing the
// request.
bool LooksUnreachable(std::string_view kubectlOutput);

// "kubectl cannot reach the cluster: kubeconfig /k (context kind-kind), server
// https://127.0.0.1:6443: <err>", naming what was tried; one line, no line feed.
std::string UnreachableMessage(const ClusterAccess& access, const text::Error& err);

// How long a dial may take before the address counts as unreachable.
inline constexpr clk::Duration kDialTimeout = std::chrono::seconds(3);

// After a kubectl command failed with `output`: when the output says kubectl
// could not connect, looks closer (where kubectl went, whether the address
// takes a connection), keeps the verdict for UnreachableCluster() and fails
// the running node with it at `where`. Otherwise does nothing. So a healthy
// run gets no extra command, and one without a cluster stops at its first.
void FailIfUnreachable(const text::Error& err, std::string_view output,
                       std::source_location where = std::source_location::current());

// The verdict of the latest FailIfUnreachable that failed; empty when none
// did. The executable turns it into the usage status.
const std::string& UnreachableCluster();

}  // namespace utils
