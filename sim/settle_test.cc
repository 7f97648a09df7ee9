// Both settle modes of the suite, whole runs against the simulated cluster: the
// passing run and each fault of the status conditions, the Deployments and the
// FeatureStore status must end alike in both (the same specs pass and fail, with
// the same failure messages), except where polling by its nature cannot: a
// condition that turns "False" after the poll has already passed. The rows run
// side by side, so the table costs about its longest run (a fixed-mode run
// through spec 3's two-minute phase wait) instead of their sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "sim/testing/sim_process.h"

namespace sim {
namespace {

using nlohmann::json;
using testing::Outcome;
using testing::SimHome;

// One whole run: the exit status and, per spec, "<state> <full text>" followed by
// its first failure message.
struct Verdict {
  int code = -1;
  std::vector<std::string> specs;
  double seconds = 0;
  std::string output;  // for the failure message of this test

  std::string FirstFailure() const {
    for (const std::string& s : specs) {
      size_t nl = s.find('\n');
      if (nl != std::string::npos) return s.substr(nl + 1);
    }
    return "";
  }
};

// The phase wait's message names the time it waited, which differs run to run.
std::string Normalized(const std::string& message) {
  static const std::regex kTimedOut("Timed out after [0-9.]+s\\.");
  return std::regex_replace(message, kTimedOut, "Timed out after <t>s.");
}

Verdict RunWhole(const std::string& scenario, bool poll) {
  SimHome home;
  if (!scenario.empty()) home.SetScenario(scenario);
  std::string root = home.Dir() + "/repo";
  std::filesystem::create_directories(root + "/test/e2e");
  std::filesystem::create_directory_symlink(WEXEL_REPO_TESTDATA, root + "/test/testdata");
  std::string report = home.Dir() + "/report.json";
  std::map<std::string, std::string> env = home.Env();
  std::vector<std::string> unset = {"GO111MODULE", "KIND_CLUSTER", "RUN_ON_OPENSHIFT_CI"};
  if (poll) {
    env["E2E_SETTLE"] = "poll";
  } else {
    unset.push_back("E2E_SETTLE");  // the default
  }
  if (scenario.empty()) unset.push_back("WEXEL_SIM_SCENARIO");
  Outcome o =
      testing::RunProcess(WEXEL_E2E_BINARY, "e2e", {"--no-color", "--json-report=" + report}, env,
                          unset, root + "/test/e2e", 900);
  Verdict v;
  v.code = o.code;
  v.seconds = o.seconds;
  v.output = o.out + o.stderrText;
  std::ifstream in(report);
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded()) return v;
  for (const json& s : doc["specs"]) {
    std::string line = s["state"].get<std::string>() + " " + s["fullText"].get<std::string>();
    if (!s["failures"].empty()) line += "\n" + Normalized(s["failures"][0]["message"]);
    v.specs.push_back(line);
  }
  return v;
}

const char* const kDefault = "{namespace: test-ns-wexel, name: simple-wexel-setup, ";

std::string Fault(const char* list, const std::string& fields) {
  return std::string(list) + ": [" + kDefault + fields + "}]\n";
}

TEST(SettleModes, GiveTheSameVerdictsOverWholeRuns) {
  const std::string notReady =
      "FeatureStore custom resource simple-wexel-setup all conditions are "
      "not in ready state. \nError: ";
  const std::string registryFalse =
      notReady +
      " FeatureStore=simple-wexel-setup condition 'Registry' is not in 'Ready' state. "
      "Status: False\n";
  struct Case {
    std::string name, scenario, failure;
  };
  const std::vector<Case> cases = {
      {"healthy cluster", "", ""},
      {"a condition stays False", Fault("featureStores", "falseCondition: Registry"),
       registryFalse},
      {"a condition turns True after 40 s",
       Fault("featureStores", "falseCondition: Registry, falseUntilSeconds: 40"), ""},
      {"conditions appear only after 30 s", Fault("featureStores", "conditionsAfterSeconds: 30"),
       ""},
      {"no conditions within the minute: an empty list passes",
       Fault("featureStores", "conditionsAfterSeconds: 3600"), ""},
      {"status never filled", Fault("featureStores", "statusNeverFilled: true"),
       "Error occurred while checking FeatureStore simple-wexel-setup is having remote registry "
       "or not. \nError: timeout waiting for featurestore registry status to be ready\n"},
      {"the conditions query fails",
       "commands:\n  - tool: kubectl\n    args: [get, featurestores.wexel.dev, simple-wexel-setup, "
       "-n, test-ns-wexel, -o, json]\n    exitCode: 1\n"
       "    stderr: \"Error from server (InternalError): etcdserver: request timed out\\n\"\n",
       notReady + "failed to get resource simple-wexel-setup in namespace test-ns-wexel. Error: "
                  "exit status 1. Stderr: Error from server (InternalError): etcdserver: request "
                  "timed out\n"},
      {"the resource prints torn JSON",
       "invalidJson: [{kind: wexel, namespace: test-ns-wexel, name: simple-wexel-setup}]\n",
       notReady + "failed to parse the resource JSON. Error: "},
      {"the Deployment never becomes Available",
       "deployments: [{namespace: test-ns-wexel, name: wexel-simple-wexel-setup, "
       "neverAvailable: true}]\n",
       "Deployment wexel-simple-wexel-setup is not available but expected to be available. "},
      {"the Deployment becomes Available late",
       "deployments: [{namespace: test-ns-wexel, name: wexel-simple-wexel-setup, "
       "availableAfterQueries: 3}]\n",
       ""},
      {"the applied registry reads empty twice", Fault("featureStores", "emptyRegistryQueries: 2"),
       ""},
      {"the phase is never filled",
       "featureStores: [{namespace: test-ns-wexel, name: credit-scoring, phaseNeverFilled: "
       "true}]\n",
       "Timed out after <t>s."},
  };
  // The one case that differs by nature: True at first, "False" from 20 s on.
  // The poll passes at its first reading; the fixed delay reads at 60 s.
  const std::string flips =
      Fault("featureStores", "falseCondition: Registry, falseFromSeconds: 20");

  std::vector<std::future<Verdict>> fixed, poll;
  for (const Case& c : cases) {
    fixed.push_back(std::async(std::launch::async, RunWhole, c.scenario, false));
    poll.push_back(std::async(std::launch::async, RunWhole, c.scenario, true));
  }
  std::future<Verdict> flipsFixed = std::async(std::launch::async, RunWhole, flips, false);
  std::future<Verdict> flipsPoll = std::async(std::launch::async, RunWhole, flips, true);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Verdict f = fixed[i].get(), p = poll[i].get();
    std::printf("%-55s fixed %6.1f s  poll %6.1f s\n", c.name.c_str(), f.seconds, p.seconds);
    ASSERT_FALSE(f.specs.empty()) << f.output;
    ASSERT_FALSE(p.specs.empty()) << p.output;
    EXPECT_EQ(f.code, p.code);
    EXPECT_EQ(f.specs, p.specs) << "fixed:\n" << f.output << "\npoll:\n" << p.output;
    if (c.failure.empty()) {
      EXPECT_EQ(f.code, 0) << f.output;
    } else {
      EXPECT_NE(f.code, 0);
      EXPECT_NE(f.FirstFailure().find(c.failure), std::string::npos) << f.FirstFailure();
    }
  }

  SCOPED_TRACE("a condition True first turns False at 20 s");
  Verdict f = flipsFixed.get(), p = flipsPoll.get();
  std::printf("%-55s fixed %6.1f s  poll %6.1f s\n", "True, then False from 20 s", f.seconds,
              p.seconds);
  EXPECT_NE(f.code, 0);
  EXPECT_EQ(f.FirstFailure().rfind(registryFalse, 0), 0u) << f.output;
  EXPECT_EQ(p.code, 0) << "the poll passed before the condition turned: " << p.output;
}

}  // namespace
}  // namespace sim
