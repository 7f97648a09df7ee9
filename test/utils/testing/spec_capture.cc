/*
 * Runs a function as the only spec of a suite inside the calling test and returns its report with
 * the text that reached standard output. RunInSpec connects the assertion library to the runner
 * first, then captures stdout around the run. The Observed accessors read the stored report
 * afterwards and run nothing themselves.
 */
#include "test/utils/testing/spec_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "pkg/expect/expect.h"
#include "pkg/spec/spec.h"

namespace utils_testing {

std::vector<std::string> Observed::Steps() const {
  std::vector<std::string> out;
  for (const spec::Step& s : report.steps) out.push_back(s.text);
  return out;
}

std::string Observed::FailureMessage() const {
  return report.failures.empty() ? "" : report.failures.front().message;
}

std::optional<spec::Location> Observed::FailureLocation() const {
  if (report.failures.empty()) return std::nullopt;
  return report.failures.front().location;
}

Observed RunInSpec(std::function<void()> body) {
  expect::RegisterFailHandler(&spec::Fail);
  spec::Options options;
  std::FILE* scratch = std::tmpfile();
  if (scratch == nullptr) throw std::runtime_error("tmpfile failed");
  options.out = scratch;
  options.handleSignals = false;
  options.noColor = true;

  ::testing::internal::CaptureStdout();
  spec::SuiteReport suite = spec::Run(
      "utils", {spec::TopLevel{"operation", false, [body] { spec::It("runs", body); }}}, options);
  std::string captured = ::testing::internal::GetCapturedStdout();
  // Closed only after Run has returned, since the options hold this handle; closing also deletes
  // the temporary file.
  std::fclose(scratch);
  if (suite.specs.size() != 1) throw std::runtime_error("expected exactly one spec in the run");
  return {suite.specs.front(), captured};
}

}  // namespace utils_testing
