// Scenario faults as the binary plays them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/testing/fixture.h"

namespace sim {
namespace {

using nlohmann::json;
using testing::Answers;
using testing::kTestdata;
using testing::Outcome;
using testing::Sim;

class Faults : public Sim {
 protected:
  // The operator, a namespace "f" and the project's feature store in it.
  void Project() {
    DeployOperator();
    ASSERT_EQ(Run("kubectl", {"create", "ns", "f"}).code, 0);
    Outcome o = Run("kubectl", {"apply", "-n", "f", "-f", kTestdata + "/backing.yaml", "-f",
                                kTestdata + "/project_featurestore.yaml"});
    ASSERT_EQ(o.code, 0) << o.stderrText;
  }

  std::string Field(const std::string& type, const std::string& name, const std::string& path) {
    return Run("kubectl", {"get", type, name, "-n", "f", "-o", "jsonpath=" + path}).out;
  }
};

TEST_F(Faults, CommandFailsWithTheGivenAnswer) {
  WithScenario(
      "commands:\n  - tool: make\n    args: [docker-build]\n    exitCode: 2\n"
      "    stdout: \"docker build -t x .\\n\"\n    stderr: \"make: *** [Makefile:1] Error "
      "1\\n\"\n");
  EXPECT_TRUE(Answers(Run("make", {"docker-build", "IMG=x"}), 2, "docker build -t x .\n",
                      "make: *** [Makefile:1] Error 1\n"));
  EXPECT_EQ(Run("make", {"install"}).code, 0) << "other commands run normally";
}

TEST_F(Faults, HangingCommandAnswersNormallyAfterItsSleep) {
  WithScenario("commands: [{tool: kubectl, args: [create, ns], sleepSeconds: 1}]\n");
  Outcome o = Run("kubectl", {"create", "ns", "slow"});
  EXPECT_TRUE(Answers(o, 0, "namespace/slow created\n", ""));
  EXPECT_GE(o.seconds, 0.9);
}

TEST_F(Faults, DeploymentAvailableOnlyAfterQueriesOrNever) {
  WithScenario(
      "deployments:\n  - {namespace: f, name: postgres, availableAfterQueries: 2}\n"
      "  - {namespace: f, name: wexel-credit, neverAvailable: true}\n");
  Project();
  for (const char* want : {"False", "False", "True"}) {
    Outcome o = Run("kubectl", {"get", "deployment", "postgres", "-n", "f", "-o", "json"});
    EXPECT_EQ(json::parse(o.out)["status"]["conditions"][0]["status"], want);
  }
  EXPECT_EQ(Field("deployment", "wexel-credit", "{.status.conditions[0].status}"), "False");
  EXPECT_EQ(Field("wexel", "credit", "{.status.phase}"), "Pending");
}

TEST_F(Faults, FeatureStoreStatusFaults) {
  WithScenario(
      "featureStores:\n  - {namespace: f, name: credit, falseCondition: OnlineStore}\n"
      "  - {namespace: f, name: quiet, statusNeverFilled: true}\n"
      "  - {namespace: f, name: phaseless, phaseNeverFilled: true}\n"
      "  - {namespace: f, name: late, emptyRegistryQueries: 1}\n");
  Project();
  json conditions = json::parse(Field("wexel", "credit", "{.status.conditions}"));
  EXPECT_EQ(conditions[3], (json{{"type", "OnlineStore"},
                                 {"status", "False"},
                                 {"reason", "Failed"},
                                 {"message", "Error: simulated failure"},
                                 {"lastTransitionTime", conditions[3]["lastTransitionTime"]}}));
  EXPECT_EQ(Field("wexel", "credit", "{.status.phase}"), "Failed");

  for (const char* name : {"quiet", "phaseless", "late"}) {
    std::string doc =
        std::string("apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata: {name: ") + name +
        "}\nspec: {wexelProject: p}\n";
    std::string path = home_.Dir() + "/" + name + ".yaml";
    std::ofstream(path) << doc;
    ASSERT_EQ(Run("kubectl", {"apply", "-f", path, "-n", "f"}).code, 0);
  }
  const std::string registry = "-o=jsonpath='{.status.applied.services.registry}'";
  auto ask = [&](const char* name) {
    return Run("kubectl", {"get", "featurestores.wexel.dev", name, "-n", "f", registry}).out;
  };
  EXPECT_EQ(ask("quiet"), "''");
  EXPECT_EQ(Field("wexel", "quiet", "{.status}"), "");
  EXPECT_EQ(Field("wexel", "phaseless", "{.status.phase}"), "");
  EXPECT_EQ(Field("wexel", "phaseless", "{.status.conditions[0].status}"), "True");
  EXPECT_EQ(ask("late"), "''") << "first query: not filled yet";
  EXPECT_EQ(ask("late"), R"('{"local":{"persistence":{"file":{"path":"registry.db"}}}}')");
}

TEST_F(Faults, InvalidJsonExistingNamespaceMissingTableAndLogFragment) {
  WithScenario(
      "invalidJson: [{kind: deployment, namespace: f, name: postgres}]\n"
      "existingNamespaces: [left-over]\n"
      "missingTables: [permissions]\n"
      "missingLogFragments: [Wexel repo creation complete]\n");
  Project();
  Outcome broken = Run("kubectl", {"get", "deployment", "postgres", "-n", "f", "-o", "json"});
  EXPECT_EQ(broken.code, 0);
  EXPECT_FALSE(json::accept(broken.out)) << broken.out;
  EXPECT_TRUE(
      Answers(Run("kubectl", {"create", "ns", "left-over"}), 1, "",
              "Error from server (AlreadyExists): namespaces \"left-over\" already exists\n"));
  Outcome tables = Run("kubectl", {"exec", "deploy/postgres", "-n", "f", "--", "psql", "-h",
                                   "localhost", "-U", "wexel", "wexel", "-c", "\\dt"});
  EXPECT_EQ(tables.out.find("permissions"), std::string::npos);
  EXPECT_NE(tables.out.find("projects"), std::string::npos);
  EXPECT_NE(tables.out.find("(11 rows)"), std::string::npos);
  Outcome init =
      Run("kubectl", {"logs", "-f", "-n", "f", "deploy/wexel-credit", "-c", "wexel-init"});
  EXPECT_EQ(init.code, 0);
  EXPECT_EQ(init.out.find("Wexel repo creation complete"), std::string::npos) << init.out;
}

TEST_F(Faults, JobThatNeverCompletesTimesOutTheWait) {
  WithScenario("jobsNeverComplete: [{namespace: f, name: stuck}]\n");
  Project();
  ASSERT_EQ(
      Run("kubectl", {"create", "job", "stuck", "--from=cronjob/wexel-credit", "-n", "f"}).code, 0);
  Outcome o =
      Run("kubectl", {"wait", "--for=condition=complete", "--timeout=1s", "job/stuck", "-n", "f"});
  EXPECT_TRUE(Answers(o, 1, "", "error: timed out waiting for the condition on jobs/stuck\n"));
  EXPECT_GE(o.seconds, 0.9);
}

TEST_F(Faults, FollowedLogThatNeverEnds) {
  WithScenario("followNeverEnds: [{namespace: f, name: wexel-credit}]\n");
  Project();
  Outcome o = home_.Run("kubectl",
                        {"logs", "-f", "-n", "f", "deploy/wexel-credit", "-c", "wexel-init"}, 1.5);
  EXPECT_TRUE(o.timedOut);
  EXPECT_NE(o.out.find("Wexel repo creation complete"), std::string::npos) << "printed, then held";
  Outcome plain = Run("kubectl", {"logs", "-n", "f", "deploy/wexel-credit", "-c", "wexel-init"});
  EXPECT_EQ(plain.code, 0) << "without -f it ends";
}

TEST_F(Faults, BrokenScenarioFailsEveryTool) {
  home_.SetScenario("missingTable: [x]\n");
  EXPECT_TRUE(Answers(Run("kubectl", {"get", "ns"}), 1, "",
                      "wexel-sim: scenario: scenario: unknown key \"missingTable\"\n"));
}

}  // namespace
}  // namespace sim
