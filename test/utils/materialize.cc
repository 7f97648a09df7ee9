// The CronJob that applies and materialises the feature definitions: its
// recorded commands, and one run of it as a Job whose log is checked.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/expect/expect.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/spec.h"
#include "test/utils/ansi.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/utils.h"
#include "test/utils/workflow.h"

namespace utils {
namespace {

// Compared as plain text: the shell expression and its '%' signs are part of
// the command the operator must record, never a format template.
constexpr std::string_view kApplyCommand = "wexel apply";
constexpr std::string_view kMaterializeCommand =
    "wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')";

}  // namespace

void VerifyApplyFeatureStoreDefinitions(std::string_view namespace_, std::string_view wexelCRName,
                                        std::string_view wexelDeploymentName) {
  spec::By("Verify CronJob commands in FeatureStore CR");
  proc::Result r = internal::RunDirect(
      "kubectl",
      {"get", "-n", std::string(namespace_), fmt::format("wexel/{}", wexelCRName), "-o",
       "jsonpath={.status.applied.cronJob.containerConfigs.commands}"},
      proc::Capture::kCombined);
  expect::NoError(r.error, fmt::format("Failed to fetch CronJob commands:\n{}", r.out));
  internal::Print("CronJob commands: {}\n", r.out);
  expect::ContainsSubstring(r.out, kApplyCommand);
  expect::ContainsSubstring(r.out, kMaterializeCommand);

  // An empty test directory: D2 to D4 name no files, so any directory will do.
  CreateAndVerifyJobFromCron(namespace_, wexelDeploymentName, kJobName, "",
                             MaterializeLogFragments());
}

void CreateAndVerifyJobFromCron(std::string_view namespace_, std::string_view cronName,
                                std::string_view jobName, std::string_view testDir,
                                const std::vector<std::string>& expectedLogSubstrings,
                                std::source_location where) {
  const std::string ns(namespace_);
  const std::string job(jobName);

  spec::By(fmt::format("Creating Job {} from CronJob {}", jobName, cronName));
  internal::MustRun("kubectl",
                    {"create", "job", fmt::format("--from=cronjob/{}", cronName), job, "-n", ns},
                    testDir, where);

  spec::By("Waiting for Job completion");
  internal::MustRun(
      "kubectl",
      {"wait", "--for=condition=complete", std::string(kJobWaitTimeoutArg), "job/" + job, "-n", ns},
      testDir, where);

  spec::By("Checking logs of completed job");
  const std::string logs = internal::MustRun(
      "kubectl", {"logs", "job/" + job, "-n", ns, "--all-containers=true"}, testDir, where);

  const std::string cleaned = StripColour(logs);
  for (const std::string& fragment : expectedLogSubstrings) {
    expect::ContainsSubstring(cleaned, fragment);
  }
  internal::Print("created Job {} and Verified expected Logs ", jobName);
}

void VerifyOutputContains(std::string_view output,
                          const std::vector<std::string>& expectedSubstrings) {
  for (const std::string& fragment : expectedSubstrings) {
    expect::ContainsSubstring(output, fragment,
                              fmt::format("Expected output to contain: {}", fragment));
  }
}

}  // namespace utils
