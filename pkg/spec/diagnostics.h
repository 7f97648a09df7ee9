// The hook through which the suite gathers diagnostics when a spec fails:
// with a diagnostics directory set (--diagnostics-dir), the runner calls the
// collector once per spec, at the first failure of the spec or one of its
// hooks, before any after-all hook or deferred cleanup runs. What the
// collector does (which commands, which namespaces) is the suite's business.
//
// Example:
//   spec::SetDiagnosticsCollector([](const std::string& dir) {
//     WriteFile(dir + "/index.txt", "...");
//     return std::vector<std::string>{"index.txt"};
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"

namespace spec {

// Writes into `dir` (created, empty) and returns the files it wrote, relative
// to `dir`, the index first. It runs with a hard deadline of
// kDiagnosticsTimeLimit; an interrupt ends it like any node. Its failures
// must land in its own files: they never change the spec's outcome.
using DiagnosticsCollector = std::function<std::vector<std::string>(const std::string& dir)>;

// Installs the collector (null: none).
void SetDiagnosticsCollector(DiagnosticsCollector collector);

// The whole collection's bound, commands included.
inline constexpr clk::Duration kDiagnosticsTimeLimit = std::chrono::minutes(2);

// "03-controller-operator-e2e-tests-should-be-able-to-deploy": the spec's
// number (1-based, two digits at least) and its full text in lower case with
// every run of other characters made one '-', cut to 80 characters.
std::string DiagnosticsDirName(int number, std::string_view fullText);

}  // namespace spec
