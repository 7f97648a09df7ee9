// The apply-and-materialize workflow: backing services and the project's
// resource file (apply_and_verify.cc), the CronJob's commands and one on-demand
// Job (materialize.cc), and the command-line tool's list commands
// (wexel_methods.cc); the spec body that chains them is in test_util.h. Every operation asserts and
// returns nothing; the first failed check ends the running spec. Tests run them
// against the fake commands of test/utils/testing and the fake clock.
//
// Example:
//   utils::ApplyWexelInfraManifestsAndVerify("test-ns-wexel", "/test/e2e");
//   utils::ApplyWexelYamlAndVerify("test-ns-wexel", "/test/e2e", "wexel-credit-scoring",
//                                  "credit-scoring", utils::kWexelYaml);
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "test/utils/operator_under_test.h"

namespace utils {

// ---- apply_and_verify.cc ----

// The registry tables the SQL registry creates in Postgres, in checking order.
inline const std::vector<std::string>& RegistryTables() {
  static const std::vector<std::string> tables = {
      "data_sources",  "entities",       "wexel_metadata",          "feature_services",
      "feature_views", "managed_infra",  "on_demand_feature_views", "permissions",
      "projects",      "saved_datasets", "stream_feature_views",    "validation_references"};
  return tables;
}

// ApplyWexelInfraManifestsAndVerify applies postgres.yaml and redis.yaml into
// `namespace_` through Run and waits for both Deployments, "postgres" first.
// A failed apply is reported at `where`.
void ApplyWexelInfraManifestsAndVerify(
    std::string_view namespace_, std::string_view testDir,
    std::source_location where = std::source_location::current());

// checkDeployment waits up to 6 minutes for the Deployment `name`, then prints
// "Deployment <name> is available".
void checkDeployment(std::string_view namespace_, std::string_view name);

// ApplyWexelYamlAndVerify applies the project's resource file and proves the
// feature store works: Deployment, phase "Ready", registry tables, init-container
// clone, client configuration. A failed apply is reported at `where`.
void ApplyWexelYamlAndVerify(std::string_view namespace_, std::string_view testDir,
                             std::string_view wexelDeploymentName, std::string_view wexelCRName,
                             std::string_view wexelYAMLFilePath,
                             std::source_location where = std::source_location::current());

// ValidateFeatureStoreCRStatus polls the resource's phase (first query at once,
// then every 5 seconds, 2 minutes at most) until it is exactly "Ready". A failing
// query counts as the empty phase; only the timeout fails the spec.
void ValidateFeatureStoreCRStatus(std::string_view namespace_, std::string_view crName);

// validateFeatureStoreYaml reads feature_store.yaml in the "online" container
// and checks the offline, online and registry store types, in that order.
void validateFeatureStoreYaml(std::string_view namespace_, std::string_view deployment);

// ---- materialize.cc ----

inline constexpr std::string_view kJobName = "wexel-test-apply";

// The lines the Job's log must show, in checking order.
inline const std::vector<std::string>& MaterializeLogFragments() {
  static const std::vector<std::string> fragments = {
      "No project found in the repository",
      "Applying changes for project credit_scoring_local",
      "Deploying infrastructure for credit_history",
      "Deploying infrastructure for zipcode_features",
      "Materializing 2 feature views to",
      "into the redis online store",
      "credit_history from",
      "zipcode_features from",
  };
  return fragments;
}

// VerifyApplyFeatureStoreDefinitions checks the CronJob commands recorded in
// the resource's applied status, then runs the CronJob once as the Job
// "wexel-test-apply" and checks its log.
void VerifyApplyFeatureStoreDefinitions(std::string_view namespace_, std::string_view wexelCRName,
                                        std::string_view wexelDeploymentName);

// CreateAndVerifyJobFromCron creates `jobName` from the CronJob `cronName`,
// waits (kubectl, 5 minutes) for it to complete, strips colour sequences from
// its logs and checks every fragment in order; an empty list checks nothing.
// Failed commands are reported at `where`. On success it prints
// "created Job <jobName> and Verified expected Logs " with no line feed.
void CreateAndVerifyJobFromCron(std::string_view namespace_, std::string_view cronName,
                                std::string_view jobName, std::string_view testDir,
                                const std::vector<std::string>& expectedLogSubstrings,
                                std::source_location where = std::source_location::current());

// VerifyOutputContains checks every fragment against the output as printed,
// colour sequences included; an empty list checks nothing.
void VerifyOutputContains(std::string_view output,
                          const std::vector<std::string>& expectedSubstrings);

// ---- wexel_methods.cc ----

// One list command of the feature-store tool and what its output must show.
struct wexelCheck {
  std::vector<std::string> command;   // follows the kubectl exec prefix, "wexel" first
  std::vector<std::string> expected;  // fragments, in checking order
  std::string logPrefix;              // label printed ahead of the output
};

// The five list commands, in running order.
const std::vector<wexelCheck>& WexelChecks();

// VerifyWexelMethods runs each check in the "online" container through Run,
// prints "<logPrefix>:\n<output>\n", then checks its fragments. Failed commands
// are reported at `where`.
void VerifyWexelMethods(std::string_view namespace_, std::string_view wexelDeploymentName,
                        std::string_view testDir,
                        std::source_location where = std::source_location::current());

}  // namespace utils
