// The set-up check the executable makes before the suite starts its first
// child: the tools the chosen mode drives are on PATH and executable, and the
// run starts in an operator repository (its test/e2e directory or its root),
// whose project directory holds the resource files the suite applies, and the
// API server its kubeconfig names takes a TCP connection. Without
// it a missing kubectl costs minutes of polling, and an unrelated directory
// gets a namespace created on whatever cluster kubectl reaches.
//
// Example:
//   std::vector<std::string> problems = e2e::Preflight(e2e::OperatorPredeployed());
//   if (!problems.empty()) fmt::print(stderr, "{}", e2e::PreflightMessage(problems));
#pragma once

#include <string>
#include <vector>

namespace e2e {

// True when RUN_ON_OPENSHIFT_CI is present (any value, even empty): the
// operator is already deployed, so only kubectl is needed.
bool OperatorPredeployed();

// What is missing, one line each (no line feed); empty when the run can start.
// Reads PATH, the current directory and the kubeconfig, and dials the server
// it names (at most utils::kDialTimeout); starts no command.
std::vector<std::string> Preflight(bool operatorPredeployed);

// The message printed for `problems`, ending in a line feed.
std::string PreflightMessage(const std::vector<std::string>& problems);

}  // namespace e2e
