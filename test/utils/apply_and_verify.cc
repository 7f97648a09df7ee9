// The first two steps of the apply-and-materialize workflow: apply the backing
// services and wait for them, then apply the project's resource file (secrets
// and the FeatureStore) and prove the feature store works: its phase, the
// registry tables, the init container's clone and the client configuration.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/expect/expect.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/wait.h"
#include "pkg/text/text.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/test_util.h"
#include "test/utils/utils.h"
#include "test/utils/workflow.h"

namespace utils {

// Applies both manifests with one kubectl call, then waits for the deployments one after the
// other. `where` goes to MustRun so that a failed apply is reported at the caller's line; the
// waits do not receive it.
void ApplyWexelInfraManifestsAndVerify(std::string_view namespace_, std::string_view testDir,
                                       std::source_location where) {
  spec::By("Applying postgres.yaml and redis.yaml manifests");
  internal::MustRun("kubectl",
                    {"apply", "-n", std::string(namespace_), "-f", std::string(kPostgresYaml), "-f",
                     std::string(kRedisYaml)},
                    testDir, where);
  // Postgres comes first, and a failure here ends the step before redis is looked at.
  checkDeployment(namespace_, "postgres");
  checkDeployment(namespace_, "redis");
}

// Turns the error returned by the wait into a spec failure. The success line is printed only after
// the check, so its presence in the output means that the deployment was available.
void checkDeployment(std::string_view namespace_, std::string_view name) {
  spec::By(fmt::format("Waiting for {} deployment to become available", name));
  text::Error err =
      CheckIfDeploymentExistsAndAvailable(namespace_, name, kWorkflowDeploymentTimeout);
  // The message is built before the check runs, on success too, so `err` must be formattable when
  // it holds no error.
  expect::NoError(
      err, fmt::format("Deployment {} is not available but expected to be.\nError: {}", name, err));
  internal::Print("Deployment {} is available\n", name);
}

// Runs its checks from the outside in, and each relies on those before it: the pods must be up
// before a command can be executed in them or their logs read. The first failed check ends the
// function, so later commands are not run.
void ApplyWexelYamlAndVerify(std::string_view namespace_, std::string_view testDir,
                             std::string_view wexelDeploymentName, std::string_view wexelCRName,
                             std::string_view wexelYAMLFilePath, std::source_location where) {
  const std::string ns(namespace_);
  spec::By("Applying Wexel yaml for secrets and Feature store CR");
  internal::MustRun("kubectl", {"apply", "-n", ns, "-f", std::string(wexelYAMLFilePath)}, testDir,
                    where);

  // Waiting here also keeps the later exec and logs calls from meeting a deployment that has no
  // running pod yet.
  checkDeployment(namespace_, wexelDeploymentName);

  spec::By("Verify Feature Store CR is in Ready state");
  ValidateFeatureStoreCRStatus(namespace_, wexelCRName);

  spec::By("Verifying that the Postgres DB contains the expected Wexel tables");
  // No password on the command line: psql in the pod authenticates from the
  // pod's own environment, which the manifest fills from its Secret.
  proc::Result tables =
      internal::RunDirect("kubectl",
                          {"exec", "deploy/postgres", "-n", ns, "--", "psql", "-h", "localhost",
                           "-U", "wexel", "wexel", "-c", "\\dt"},
                          proc::Capture::kCombined);
  // The exit status is checked before the listing is searched, so a failed psql is reported with
  // its own output and not as a missing table. Combined capture puts psql's stderr into that
  // output.
  expect::NoError(tables.error,
                  fmt::format("Failed to get tables from Postgres. Output:\n{}", tables.out));
  // Printed before the table checks, so the full listing is on stdout even when one of them fails.
  internal::Print("Postgres Tables:\n {}\n", tables.out);
  // A plain substring test: a table name counts as found wherever it appears in the listing,
  // including inside a longer name.
  for (const std::string& table : RegistryTables()) {
    expect::ContainsSubstring(
        tables.out, table,
        fmt::format("Expected table {} not found in output:\n{}", text::Quote(table), tables.out));
  }

  spec::By("Verifying that the Wexel repo was successfully cloned by the init container");
  // With -f, kubectl follows the log until the container ends, so the completion message is not
  // missed when the init container is still writing.
  proc::Result logs = internal::RunDirect(
      "kubectl",
      {"logs", "-f", "-n", ns, fmt::format("deploy/{}", wexelDeploymentName), "-c", "wexel-init"},
      proc::Capture::kCombined);
  expect::NoError(logs.error,
                  fmt::format("Failed to get logs from init container. Output:\n{}", logs.out));
  internal::Print("Init Container Logs:\n {}\n", logs.out);
  // A clone can fail while kubectl logs succeeds, so the text is checked in addition to the exit
  // status.
  expect::ContainsSubstring(logs.out, "Wexel repo creation complete",
                            "Expected Wexel repo creation message not found");

  spec::By("Verifying client feature_store.yaml for expected store types");
  validateFeatureStoreYaml(namespace_, wexelDeploymentName);
}

// Polls the phase until it equals "Ready" exactly. An answer of "Ready\n" or "ready" does not
// match and runs into the timeout.
void ValidateFeatureStoreCRStatus(std::string_view namespace_, std::string_view crName) {
  spec::PollingWait wait(fmt::format("FeatureStore {}/{} to reach phase Ready", namespace_, crName),
                         kReadyPhaseTimeout);
  // The names are copied into the lambda, while `wait` is captured by reference so that every poll
  // reports to the same object; it must outlive the Eventually below.
  auto phase = [ns = std::string(namespace_), name = std::string(crName), &wait]() -> std::string {
    proc::Result r = internal::RunDirect(
        "kubectl", {"get", "wexel", name, "-n", ns, "-o", "jsonpath={.status.phase}"},
        proc::Capture::kStdoutOnly);
    // A resource the cluster does not know yet simply has no phase yet.
    std::string answer = r.error ? std::string() : r.out;
    // The wait is given the error text when kubectl fails, while the matcher sees only an empty
    // phase. The poll therefore goes on, and the reason is still recorded.
    wait.Answer(r.error ? fmt::format("{}", r.error) : answer);
    return answer;
  };
  expect::Eventually(phase)
      .WithTimeout(kReadyPhaseTimeout)
      .WithPolling(kReadyPhasePolling)
      .ShouldEqual("Ready", "Feature Store CR did not reach 'Ready' state in time");
  internal::Print("\u2705 Feature Store CR {}/{} is in Ready state\n", namespace_, crName);
}

// Reads the file from inside the "online" container, so it checks the configuration the running
// deployment has, not the one in the manifest.
void validateFeatureStoreYaml(std::string_view namespace_, std::string_view deployment) {
  proc::Result r = internal::RunDirect(
      "kubectl",
      {"exec", fmt::format("deploy/{}", deployment), "-n", std::string(namespace_), "-c", "online",
       "--", "cat", "feature_store.yaml"},
      proc::Capture::kCombined);
  expect::NoError(r.error, "Failed to read feature_store.yaml");
  // Four-blank indentation is what the operator writes; the check is textual.
  for (std::string_view fragment : {"offline_store:\n    type: duckdb",
                                    "online_store:\n    type: redis", "registry_type: sql"}) {
    // The store name and its type are matched as one fragment across the line break, so a redis
    // type under another store does not satisfy the check.
    expect::ContainsSubstring(r.out, fragment);
  }
}

}  // namespace utils
