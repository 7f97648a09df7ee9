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
    // The operator goes in before the store is applied. Tests that need faults set their scenario
    // before calling Project.
    DeployOperator();
    ASSERT_EQ(Run("kubectl", {"create", "ns", "f"}).code, 0);
    Outcome o = Run("kubectl", {"apply", "-n", "f", "-f", kTestdata + "/backing.yaml", "-f",
                                kTestdata + "/project_featurestore.yaml"});
    ASSERT_EQ(o.code, 0) << o.stderrText;
  }

  // Returns standard output alone, without checking the exit code. A field that is not set reads
  // as an empty string.
  std::string Field(const std::string& type, const std::string& name, const std::string& path) {
    return Run("kubectl", {"get", type, name, "-n", "f", "-o", "jsonpath=" + path}).out;
  }
};

TEST_F(Faults, CommandFailsWithTheGivenAnswer) {
  // The fault names only docker-build, yet it also applies to a command line with IMG=x after it:
  // the listed arguments need not be the whole line.
  WithScenario(
      "commands:\n  - tool: make\n    args: [docker-build]\n    exitCode: 2\n"
      "    stdout: \"docker build -t x .\\n\"\n    stderr: \"make: *** [Makefile:1] Error "
      "1\\n\"\n");
  EXPECT_TRUE(Answers(Run("make", {"docker-build", "IMG=x"}), 2, "docker build -t x .\n",
                      "make: *** [Makefile:1] Error 1\n"));
  // The same tool with another argument is untouched, so a fault is tied to its arguments as well
  // as to the tool.
  EXPECT_EQ(Run("make", {"install"}).code, 0) << "other commands run normally";
}

TEST_F(Faults, HangingCommandAnswersNormallyAfterItsSleep) {
  WithScenario("commands: [{tool: kubectl, args: [create, ns], sleepSeconds: 1}]\n");
  Outcome o = Run("kubectl", {"create", "ns", "slow"});
  EXPECT_TRUE(Answers(o, 0, "namespace/slow created\n", ""));
  // The bound is a little under the one second of sleep, to leave room for inexact timing.
  EXPECT_GE(o.seconds, 0.9);
}

TEST_F(Faults, DeploymentAvailableOnlyAfterQueriesOrNever) {
  WithScenario(
      "deployments:\n  - {namespace: f, name: postgres, availableAfterQueries: 2}\n"
      "  - {namespace: f, name: wexel-credit, neverAvailable: true}\n");
  Project();
  // With availableAfterQueries at 2, the first two queries see "False" and the third "True". The
  // count carries over from one command to the next, so another query of this Deployment before
  // the loop would shift the sequence.
  for (const char* want : {"False", "False", "True"}) {
    Outcome o = Run("kubectl", {"get", "deployment", "postgres", "-n", "f", "-o", "json"});
    EXPECT_EQ(json::parse(o.out)["status"]["conditions"][0]["status"], want);
  }
  EXPECT_EQ(Field("deployment", "wexel-credit", "{.status.conditions[0].status}"), "False");
  // A Deployment that does not become available leaves its store Pending; a false condition, as in
  // the next test, makes it Failed.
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
  // Compares the whole condition, so an extra or missing key fails too. The transition time varies
  // from run to run and is copied from the answer itself. Index 3 relies on the order in which the
  // conditions are listed.
  EXPECT_EQ(conditions[3], (json{{"type", "OnlineStore"},
                                 {"status", "False"},
                                 {"reason", "Failed"},
                                 {"message", "Error: simulated failure"},
                                 {"lastTransitionTime", conditions[3]["lastTransitionTime"]}}));
  // One false condition is enough to turn the phase to Failed.
  EXPECT_EQ(Field("wexel", "credit", "{.status.phase}"), "Failed");

  for (const char* name : {"quiet", "phaseless", "late"}) {
    std::string doc =
        std::string("apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata: {name: ") + name +
        "}\nspec: {wexelProject: p}\n";
    std::string path = home_.Dir() + "/" + name + ".yaml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // kubectl reads it.
    std::ofstream(path) << doc;
    ASSERT_EQ(Run("kubectl", {"apply", "-f", path, "-n", "f"}).code, 0);
  }
  // No shell strips the single quotes here: they reach the program as part of the template and
  // come back in the output. That is why an empty result reads '' below.
  const std::string registry = "-o=jsonpath='{.status.applied.services.registry}'";
  auto ask = [&](const char* name) {
    return Run("kubectl", {"get", "featurestores.wexel.dev", name, "-n", "f", registry}).out;
  };
  EXPECT_EQ(ask("quiet"), "''");
  // Here the status is missing as a whole, whereas "phaseless" lacks the phase but still has its
  // conditions.
  EXPECT_EQ(Field("wexel", "quiet", "{.status}"), "");
  EXPECT_EQ(Field("wexel", "phaseless", "{.status.phase}"), "");
  EXPECT_EQ(Field("wexel", "phaseless", "{.status.conditions[0].status}"), "True");
  // With emptyRegistryQueries at 1, the first query uses up the fault and the second gets the real
  // value. The order of these two calls matters.
  EXPECT_EQ(ask("late"), "''") << "first query: not filled yet";
  // The manifest names no registry, so this is the default one: a local file, registry.db.
  EXPECT_EQ(ask("late"), R"('{"local":{"persistence":{"file":{"path":"registry.db"}}}}')");
}

// Each fault the operator plays leaves what a real operator's failure leaves:
// a Warning event on the store (in `get events` and `describe`) and a line in
// the controller manager's log. A healthy store leaves neither.
TEST_F(Faults, EachOperatorFaultLeavesAWarningEventAndALogLine) {
  struct Case {
    const char* store;
    const char* reason;  // nullptr: healthy
    const char* message;
  };
  const std::vector<Case> cases = {
      {"broken", "OnlineStoreFailed", "Online Store installation failed: Error: simulated failure"},
      {"slow", "ConditionsWithheld",
       "Status conditions withheld for 30s after the FeatureStore was seen"},
      {"quiet", "StatusNotWritten", "Not writing the status of this FeatureStore"},
      {"phaseless", "PhaseNotSet", "Status written without a phase"},
      {"healthy", nullptr, nullptr},
  };
  // The store "healthy" has no entry here and serves as the control: it shows that the warnings
  // come from the faults and not from applying a store.
  WithScenario(
      "featureStores:\n  - {namespace: f, name: broken, falseCondition: OnlineStore}\n"
      "  - {namespace: f, name: slow, conditionsAfterSeconds: 30}\n"
      "  - {namespace: f, name: quiet, statusNeverFilled: true}\n"
      "  - {namespace: f, name: phaseless, phaseNeverFilled: true}\n");
  DeployOperator();
  ASSERT_EQ(Run("kubectl", {"create", "ns", "f"}).code, 0);
  for (const Case& c : cases) {
    std::string path = home_.Dir() + "/" + c.store + ".yaml";
    std::ofstream(path) << "apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata: {name: "
                        << c.store << "}\nspec: {wexelProject: p}\n";
    ASSERT_EQ(Run("kubectl", {"apply", "-f", path, "-n", "f"}).code, 0);
  }
  // Events and log are read once, after all the stores are applied, so each case also has to pick
  // out its own store among the others.
  Outcome events = Run("kubectl", {"get", "events", "-n", "f", "-o", "json"});
  ASSERT_EQ(events.code, 0) << events.stderrText;
  const json listed = json::parse(events.out);
  Outcome log = Run("kubectl", {"logs", "deploy/wexel-operator-controller-manager", "-n",
                                "wexel-operator-system"});
  ASSERT_EQ(log.code, 0) << log.stderrText;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    std::vector<json> warnings;
    for (const json& e : listed["items"]) {
      // Filters on the type, so events that are not warnings do not affect the count.
      if (e["involvedObject"]["name"] == c.store && e["type"] == "Warning") warnings.push_back(e);
    }
    // The colon ends the store's name, so the search cannot match a longer name that begins the
    // same way.
    std::string logged = std::string("warning on FeatureStore f/") + c.store + ":";
    if (c.reason == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.size();
      EXPECT_EQ(log.out.find(logged), std::string::npos) << log.out;
      continue;
    }
    // Has to be an ASSERT: the checks below index warnings[0].
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["reason"], c.reason);
    EXPECT_EQ(warnings[0]["message"], c.message);
    EXPECT_EQ(warnings[0]["involvedObject"]["kind"], "FeatureStore");
    EXPECT_EQ(warnings[0]["source"]["component"], "wexel-operator");
    EXPECT_EQ(warnings[0]["count"], 1);
    // For "phaseless" this is "warning on FeatureStore f/phaseless: PhaseNotSet: Status written
    // without a phase" and a newline.
    std::string line = logged + " " + c.reason + ": " + c.message + "\n";
    EXPECT_NE(log.out.find(line), std::string::npos) << log.out;
    // The first and the last match are at the same place only if the line occurs once.
    EXPECT_EQ(log.out.find(line), log.out.rfind(line)) << "logged once\n" << log.out;
    Outcome described = Run("kubectl", {"describe", "featurestore", c.store, "-n", "f"});
    // The two spaces are the gap between the type and reason columns in describe's table.
    EXPECT_NE(described.out.find(std::string("Warning  ") + c.reason), std::string::npos)
        << described.out;
  }
}

// The same fault again (the store's next generation) is one event that
// counts, worded by describe as kubectl words a repeated event.
TEST_F(Faults, ARepeatedFaultIsOneEventThatCounts) {
  WithScenario("featureStores: [{namespace: f, name: broken, falseCondition: UI}]\n");
  DeployOperator();
  ASSERT_EQ(Run("kubectl", {"create", "ns", "f"}).code, 0);
  std::string path = home_.Dir() + "/broken.yaml";
  // The second round changes wexelProject from p to q, so the apply alters the spec and the
  // operator meets the fault again.
  for (const char* project : {"p", "q"}) {
    std::ofstream(path) << "apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata: {name: "
                           "broken}\nspec: {wexelProject: "
                        << project << "}\n";
    ASSERT_EQ(Run("kubectl", {"apply", "-f", path, "-n", "f"}).code, 0);
    ASSERT_EQ(Run("kubectl", {"get", "wexel", "broken", "-n", "f"}).code, 0);
  }
  Outcome events = Run("kubectl", {"get", "events", "-n", "f", "-o", "json"});
  ASSERT_EQ(events.code, 0) << events.stderrText;
  const json listed = json::parse(events.out);
  std::vector<json> warnings;
  for (const json& e : listed["items"]) {
    if (e["type"] == "Warning") warnings.push_back(e);
  }
  // The repeat must raise the count of the existing event to 2; a second event with a count of 1
  // each would fail here.
  ASSERT_EQ(warnings.size(), 1u) << events.out;
  EXPECT_EQ(warnings[0]["count"], 2);
  Outcome described = Run("kubectl", {"describe", "featurestore", "broken", "-n", "f"});
  EXPECT_NE(described.out.find(" (x2 over "), std::string::npos) << described.out;
}

TEST_F(Faults, InvalidJsonExistingNamespaceMissingTableAndLogFragment) {
  // The four faults act on different commands, so one scenario can hold them all without one
  // hiding another.
  WithScenario(
      "invalidJson: [{kind: deployment, namespace: f, name: postgres}]\n"
      "existingNamespaces: [left-over]\n"
      "missingTables: [permissions]\n"
      "missingLogFragments: [Wexel repo creation complete]\n");
  Project();
  Outcome broken = Run("kubectl", {"get", "deployment", "postgres", "-n", "f", "-o", "json"});
  // The command still succeeds; just the JSON it prints is broken. A caller that checks the exit
  // code alone would not notice.
  EXPECT_EQ(broken.code, 0);
  EXPECT_FALSE(json::accept(broken.out)) << broken.out;
  // The test does not create this namespace itself; the scenario alone makes it exist.
  EXPECT_TRUE(
      Answers(Run("kubectl", {"create", "ns", "left-over"}), 1, "",
              "Error from server (AlreadyExists): namespaces \"left-over\" already exists\n"));
  Outcome tables = Run("kubectl", {"exec", "deploy/postgres", "-n", "f", "--", "psql", "-h",
                                   "localhost", "-U", "wexel", "wexel", "-c", "\\dt"});
  // The table is gone from the list while others remain, and the footer's row count is pinned
  // along with it.
  EXPECT_EQ(tables.out.find("permissions"), std::string::npos);
  EXPECT_NE(tables.out.find("projects"), std::string::npos);
  EXPECT_NE(tables.out.find("(11 rows)"), std::string::npos);
  Outcome init =
      Run("kubectl", {"logs", "-f", "-n", "f", "deploy/wexel-credit", "-c", "wexel-init"});
  EXPECT_EQ(init.code, 0);
  // The log command ends normally, and the fragment is simply absent from what it prints.
  EXPECT_EQ(init.out.find("Wexel repo creation complete"), std::string::npos) << init.out;
}

TEST_F(Faults, JobThatNeverCompletesTimesOutTheWait) {
  WithScenario("jobsNeverComplete: [{namespace: f, name: stuck}]\n");
  Project();
  // Creating the Job works as usual. The fault shows only when something waits for it to complete.
  ASSERT_EQ(
      Run("kubectl", {"create", "job", "stuck", "--from=cronjob/wexel-credit", "-n", "f"}).code, 0);
  Outcome o =
      Run("kubectl", {"wait", "--for=condition=complete", "--timeout=1s", "job/stuck", "-n", "f"});
  EXPECT_TRUE(Answers(o, 1, "", "error: timed out waiting for the condition on jobs/stuck\n"));
  // Shows that the wait really lasted for its timeout and did not fail at once; the bound again
  // leaves some slack below one second.
  EXPECT_GE(o.seconds, 0.9);
}

TEST_F(Faults, FollowedLogThatNeverEnds) {
  WithScenario("followNeverEnds: [{namespace: f, name: wexel-credit}]\n");
  Project();
  // The limit of 1.5 seconds ends the command from outside, since under this fault it would not
  // return by itself.
  Outcome o = home_.Run("kubectl",
                        {"logs", "-f", "-n", "f", "deploy/wexel-credit", "-c", "wexel-init"}, 1.5);
  EXPECT_TRUE(o.timedOut);
  // Output printed before the command was stopped is still captured, so the log's text must come
  // before the hold.
  EXPECT_NE(o.out.find("Wexel repo creation complete"), std::string::npos) << "printed, then held";
  Outcome plain = Run("kubectl", {"logs", "-n", "f", "deploy/wexel-credit", "-c", "wexel-init"});
  EXPECT_EQ(plain.code, 0) << "without -f it ends";
}

TEST_F(Faults, BrokenScenarioFailsEveryTool) {
  // The key is one letter short of "missingTables", used above. An unknown key is an error and is
  // not skipped, so a misspelt fault cannot pass unnoticed.
  home_.SetScenario("missingTable: [x]\n");
  // Listing namespaces has nothing to do with tables, yet it fails too: the scenario is read
  // before the command is answered.
  EXPECT_TRUE(Answers(Run("kubectl", {"get", "ns"}), 1, "",
                      "wexel-sim: scenario: scenario: unknown key \"missingTable\"\n"));
}

}  // namespace
}  // namespace sim
