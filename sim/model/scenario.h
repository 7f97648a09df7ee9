// Faults the simulated cluster plays on purpose, read from the file that
// WEXEL_SIM_SCENARIO names (JSON or YAML; see sim/README.md). An empty scenario
// is a healthy cluster. The model and the front ends only ask the questions
// below, so every fault is decided in one place.
//
// Example:
//   auto [sc, err] = sim::ParseScenario("missingTables: [permissions]\n");
//   sc.TableMissing("permissions");   // true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/text/error.h"
#include "pkg/text/result.h"

namespace sim {

// A command answered with a canned result, matched on the tool and a prefix of
// its arguments. Without `exitCode` the command runs normally after the sleep.
struct CommandFault {
  std::string tool;
  std::vector<std::string> args;
  std::optional<int> exitCode;
  std::string stdoutText;
  std::string stderrText;
  double sleepSeconds = 0;
};

// Names an object; an empty namespace matches every namespace.
struct ObjectKey {
  std::string kind;  // any name kubectl accepts for the type ("deployment", "wexel", ...)
  std::string ns;
  std::string name;
};

struct DeploymentFault {
  std::string ns, name;
  bool neverAvailable = false;
  int availableAfterQueries = 0;  // Available only from query N+1 on
};

// Times are seconds after the operator first saw the store (its creation, or
// the manager becoming Available if that came later).
struct FeatureStoreFault {
  std::string ns, name;
  std::string falseCondition;                    // this condition type is "False" ...
  double falseFromSeconds = 0;                   // ... from then (True before) ...
  std::optional<double> falseUntilSeconds;       // ... until then (True after); none: for good
  std::optional<double> conditionsAfterSeconds;  // no conditions listed before then
  bool statusNeverFilled = false;
  bool phaseNeverFilled = false;
  int emptyRegistryQueries = 0;  // the applied registry reads empty this many times

  // Whether `falseCondition` reads "False" `elapsedMs` after the store was seen.
  bool ConditionFalseAt(int64_t elapsedMs) const;
  // When, in ms after the store was seen, that condition last changed (0: never did).
  int64_t ConditionChangedAt(int64_t elapsedMs) const;
  bool ConditionsListedAt(int64_t elapsedMs) const;
};

struct Scenario {
  std::vector<CommandFault> commands;
  std::vector<DeploymentFault> deployments;
  std::vector<FeatureStoreFault> featureStores;
  std::vector<ObjectKey> invalidJson;
  std::vector<std::string> existingNamespaces;
  std::vector<std::string> missingTables;
  std::vector<std::string> missingLogFragments;
  std::vector<ObjectKey> jobsNeverComplete;  // kind is ignored
  std::vector<ObjectKey> followNeverEnds;    // kind is ignored; name is the Deployment
  std::string cluster = "kind";
  int deploymentReadyMs = 800;  // under the suite's first 2-second check
  int jobCompleteMs = 20;

  // The first command fault matching the tool and arguments; null for none.
  const CommandFault* MatchCommand(std::string_view tool,
                                   const std::vector<std::string>& args) const;
  const DeploymentFault* Deployment(std::string_view ns, std::string_view name) const;
  const FeatureStoreFault* FeatureStore(std::string_view ns, std::string_view name) const;
  // `kind` is a canonical kind such as "Deployment".
  bool InvalidJson(std::string_view kind, std::string_view ns, std::string_view name) const;
  bool TableMissing(std::string_view table) const;
  bool JobNeverCompletes(std::string_view ns, std::string_view name) const;
  bool FollowNeverEnds(std::string_view ns, std::string_view deployment) const;
  // Removes every missing log fragment from a log text.
  std::string FilterLog(std::string log) const;
};

using LoadedScenario = text::Result<Scenario>;

// Parses a scenario document; unknown keys are errors, so a typo never passes
// silently as a healthy cluster.
[[nodiscard]] LoadedScenario ParseScenario(std::string_view document);

// Reads the file that WEXEL_SIM_SCENARIO names; no variable means no faults.
[[nodiscard]] LoadedScenario LoadScenarioFromEnv();

}  // namespace sim
