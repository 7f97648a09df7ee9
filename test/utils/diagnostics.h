// What the suite gathers from the cluster when a spec fails: for each
// namespace, the objects of the kinds the suite deals with as YAML, the events
// by time, descriptions of FeatureStores, Deployments and Pods, Secrets by name
// and keys only (never their values), and the logs of every container (also of
// the previous instance where one restarted), each capped. Every command runs
// through pkg/proc with its own time limit; the whole collection has one too.
// An index lists each file, the command behind it, its exit status and time.
//
// Example:
//   std::vector<std::string> files = utils::CollectDiagnostics(
//       "/tmp/diag/01-spec", {"wexel-operator-system", "test-ns-wexel"}, {});
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"

namespace utils {

struct DiagnosticsLimits {
  clk::Duration perCommand = std::chrono::seconds(20);
  clk::Duration overall = std::chrono::seconds(90);
  size_t logBytes = 10 * 1024 * 1024;  // per container log, passed as --limit-bytes
};

// The index's name inside the directory.
inline constexpr const char* kDiagnosticsIndex = "index.txt";

// Collects into `dir` (existing) for `namespaces` in the order given (the
// operator's first, so its manager's logs come first) and returns the files
// written, relative to `dir`, the index first. A command that fails or runs
// out of time is noted in the index and its file; nothing here fails the
// caller. An interrupt ends the collection (clk::Interrupted) with the index
// written up to that point.
std::vector<std::string> CollectDiagnostics(const std::string& dir,
                                            const std::vector<std::string>& namespaces,
                                            const DiagnosticsLimits& limits = {});

// The namespaces to collect from now: the operator's manager namespace, then
// every namespace the suite created so far, without repeats.
std::vector<std::string> DiagnosticsNamespaces();
// Called by CreateNamespace on success.
void NoteCreatedNamespace(std::string namespace_);

}  // namespace utils
