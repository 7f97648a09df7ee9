// What a cooperative cluster answers, written once: the JSON and listings the
// suite reads, and installers that make FakeCommands answer like a healthy
// cluster, so a test states only the piece it breaks (a later On() with the
// same prefix replaces the healthy answer, a longer prefix wins over it).
//
// Example:
//   utils_testing::FakeCommands fakes;
//   utils_testing::AnswerHealthyCluster(fakes);
//   fakes.On("kubectl", {"get", "wexel"}, {utils_testing::Answer().Stdout("Pending")});
#pragma once

#include <string>
#include <vector>

#include "test/utils/testing/fake_commands.h"

namespace utils_testing {

// `kubectl get deployment -o json` of a Deployment whose Available condition is
// "True" (behind another condition, as a real one has).
extern const std::string kAvailableDeployment;
// `kubectl get featurestores.wexel.dev -o json` with every condition "True".
extern const std::string kReadyFeatureStore;
// The registry query the probes send, and its answers for a local registry and
// for one that points at the default resource, with the quotes kubectl echoes.
extern const std::string kRegistryQuery;
extern const std::string kLocalRegistry;
extern const std::string kRemoteRegistry;
// The apply-and-materialize workflow's answers: psql's listing of the registry
// tables, the init container's log, the client configuration (four-blank
// indentation, as the operator writes it), the commands the operator records
// for the CronJob, and the Job's log with its words in colour, as the tool
// prints them.
extern const std::string kRegistryTableListing;
extern const std::string kInitContainerLog;
extern const std::string kClientConfig;
extern const std::string kCronJobCommands;
extern const std::string kMaterializeJobLog;

// One FeatureStore the cluster serves: its namespace, name and registry answer.
struct ServedFeatureStore {
  std::string ns;
  std::string name;
  std::string registry = kLocalRegistry;
};

// Every Deployment is available.
void AnswerDeploymentsAvailable(FakeCommands& fakes);

// The given resources exist with all their objects ("wexel-<name>" and its
// -client, -online, -offline, -ui and -registry objects listed for sa, cm and
// service), all conditions "True", and each answers the registry query.
void AnswerFeatureStores(FakeCommands& fakes, const std::vector<ServedFeatureStore>& stores);

// The default resource (local registry) and the remote one using its registry,
// in the suite's namespaces.
void AnswerDefaultFeatureStores(FakeCommands& fakes);

// The apply-and-materialize workflow of the "credit-scoring" resource: phase
// "Ready", the registry tables, the init container's log, the client
// configuration, the CronJob's commands, the Job's log (colour included) and
// the feature-store tool's five listings.
void AnswerWorkflow(FakeCommands& fakes);

// All of the above plus make, kind and docker, and kubectl apply, delete,
// create and wait succeeding: a whole passing run of the suite.
void AnswerHealthyCluster(FakeCommands& fakes);

}  // namespace utils_testing
