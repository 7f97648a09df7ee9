// The one wait for a Kubernetes Deployment: ask kubectl every 2 seconds (the
// first time 2 seconds after the call) until the Deployment says
// Available=True or the deadline passes.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/k8s/deployment.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/wait.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"

namespace utils {
namespace {

bool IsAvailable(const k8s::Deployment& d) {
  for (const k8s::DeploymentCondition& c : d.Status.Conditions) {
    if (c.Type == "Available" && c.Status == "True") return true;
  }
  return false;
}

// "Available=False Progressing=True", for the -v line of a long wait.
std::string Conditions(const k8s::Deployment& d) {
  std::string out;
  for (const k8s::DeploymentCondition& c : d.Status.Conditions) {
    out += fmt::format("{}{}={}", out.empty() ? "" : " ", c.Type, c.Status);
  }
  return out.empty() ? "no conditions yet" : out;
}

}  // namespace

text::Error CheckIfDeploymentExistsAndAvailable(std::string_view namespace_,
                                                std::string_view deploymentName,
                                                clk::Duration timeout) {
  const std::vector<std::string> args{
      "get", "deployment", std::string(deploymentName), "-n", std::string(namespace_),
      "-o",  "json"};
  // The ticker keeps its grid and never queues missed ticks, so a slow kubectl
  // is followed by one attempt at once, not a burst.
  clk::Ticker ticker(kDeploymentPollInterval);
  const clk::Deadline deadline(timeout);
  spec::PollingWait wait(
      fmt::format("Deployment {}/{} to be Available", namespace_, deploymentName), timeout);
  while (clk::WaitFirst(ticker, deadline) == clk::Fired::kTick) {
    proc::Result r = internal::RunDirect("kubectl", args, proc::Capture::kSeparate);
    if (r.error) {
      wait.Answer(fmt::format("{}: {}", r.error, r.stderrText));
      internal::Print("Deployment not yet found, we may try again to find the updated status: {}\n",
                      r.stderrText);
      continue;
    }
    k8s::Deployment deployment;
    if (text::Error err = k8s::DecodeDeployment(r.out, &deployment)) {
      return text::Errorf("failed to parse deployment JSON: {}", err);
    }
    if (IsAvailable(deployment)) return text::Error();
    wait.Answer(Conditions(deployment));
  }
  return text::Errorf("timed out waiting for deployment {} to become available", deploymentName);
}

}  // namespace utils
