// Runs a piece of code as the one spec of an in-process spec run, so a test can
// see what an operation leaves in each output channel: the step annotations and
// the progress writer's text (from the spec's report), the failure the
// assertion library reported (message and location), and what went to
// standard output. The assertion library is connected to the runner's failure
// handler for the run, as the suite's entry does.
//
// Example:
//   utils_testing::Observed o = utils_testing::RunInSpec([] {
//   utils::DeleteOperatorDeployment("/t"); }); EXPECT_THAT(o.Steps(), ElementsAre("Uninstalling the
//   wexel CRD"));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/spec/runner.h"

namespace utils_testing {

struct Observed {
  spec::SpecReport report;
  std::string stdoutText;  // what reached fd 1 / stdout during the run

  std::vector<std::string> Steps() const;
  // The progress writer's text.
  const std::string& Progress() const { return report.output; }
  bool Failed() const { return !report.failures.empty(); }
  // The first failure's message; empty when the spec passed.
  std::string FailureMessage() const;
  // The first failure's location.
  std::optional<spec::Location> FailureLocation() const;
};

// Runs `body` as a spec under whatever clock is installed; does not handle
// signals and writes the runner's own report to a scratch file, not stdout.
Observed RunInSpec(std::function<void()> body);

}  // namespace utils_testing
