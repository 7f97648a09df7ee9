/*
 * Checks exec and log answers through tables of cases, each run on a small cluster of its own that
 * is reconciled to the case's moment before the pod is looked up. The moment decides whether a
 * Deployment's pod is Pending or running and whether the Job has succeeded. Rows with more than
 * one fault pin the order of the checks, which differs between exec and logs. A last test covers
 * logs whose follower never sees the end.
 */
#include "sim/model/containers.h"

#include <gtest/gtest.h>

#include "sim/model/testing/small_cluster.h"

namespace sim {
namespace {

using testing::kRunning;
using testing::kStarting;
using testing::PodIn;
using testing::SmallCluster;

// What each pod phase, container and command come to: the checks' order
// decides which refusal a request with several faults gets.
TEST(ExecIn, AnswersOrRefusesByPodPhaseContainerAndCommand) {
  // The same command tells containers apart: online holds the file and prints it, while wexel-init
  // lacks it and gives code 1 with cat's error.
  const std::vector<std::string> cat = {"cat", "feature_store.yaml"};
  struct Case {
    const char* name;
    // Passed to Reconcile: at kStarting the Deployment's pod is Pending and the Job still runs, at
    // kRunning the pod runs and the Job has succeeded.
    int64_t at;
    const char* type;
    const char* owner;
    const char* container;
    std::vector<std::string> command;
    ExecRefusal refusal;
    // Expected even on a refusal: "nope" comes back as given, while "" comes back as online or
    // cronjob.
    const char* chosen;
    // Rows that expect a refusal leave out the rest, as the run then keeps its initial values. A
    // program that cannot be started also has code 0, so startError is what marks it.
    int code = 0;
    std::string outStart = "";
    std::string err = "";
    std::string startError = "";
  } cases[] = {
      {"Pending pod", kStarting, "deployment", "wexel-local", "online", cat,
       ExecRefusal::kNotStarted, "online"},
      {"Pending pod, its init container", kStarting, "deployment", "wexel-local", "wexel-init", cat,
       ExecRefusal::kNotStarted, "wexel-init"},
      {"Pending pod, a container it lacks", kStarting, "deployment", "wexel-local", "nope", cat,
       ExecRefusal::kInvalidContainer, "nope"},
      {"Pending pod, no command",
       kStarting,
       "deployment",
       "wexel-local",
       "nope",
       {},
       ExecRefusal::kNoCommand,
       "nope"},
      {"Running pod, the default container", kRunning, "deployment", "wexel-local", "", cat,
       ExecRefusal::kNone, "online", 0, "project: demo\nprovider: local\n"},
      {"Running pod, a file only the online container holds", kRunning, "deployment", "wexel-local",
       "wexel-init", cat, ExecRefusal::kNone, "wexel-init", 1, "",
       "cat: feature_store.yaml: No such file or directory\n"},
      {"Running pod, a program it lacks",
       kRunning,
       "deployment",
       "wexel-local",
       "ui",
       {"ls"},
       ExecRefusal::kNone,
       "ui",
       0,
       "",
       "",
       "error executing command in container: failed to exec in container: failed to start "
       "exec: OCI runtime exec failed: exec failed: unable to start container process: exec: "
       "\"ls\": executable file not found in $PATH: unknown"},
      {"Running pod, a container it lacks", kRunning, "deployment", "postgres", "online", cat,
       ExecRefusal::kInvalidContainer, "online"},
      {"Running Job pod", kStarting, "job", "once", "", cat, ExecRefusal::kCompletedPod, "cronjob"},
      {"Succeeded Job pod, a container it lacks", kRunning, "job", "once", "nope", cat,
       ExecRefusal::kCompletedPod, "nope"},
      {"Succeeded Job pod, no command",
       kRunning,
       "job",
       "once",
       "",
       {},
       ExecRefusal::kNoCommand,
       "cronjob"},
  };
  // A new cluster for each row keeps the time and state reached by one row from leaking into the
  // next, so rows can go back from kRunning to kStarting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cluster = SmallCluster();
    cluster.Reconcile(c.at);
    ExecAnswer a = ExecIn(cluster, PodIn(cluster, c.type, c.owner), c.container, c.command);
    EXPECT_EQ(a.refusal, c.refusal);
    EXPECT_EQ(a.container, c.chosen);
    EXPECT_EQ(a.run.code, c.code);
    // Only the start is compared, so the rest of feature_store.yaml may change freely; an empty
    // outStart accepts whatever was printed.
    EXPECT_TRUE(a.run.out.starts_with(c.outStart)) << a.run.out;
    EXPECT_EQ(a.run.err, c.err);
    EXPECT_EQ(a.run.startError, c.startError);
  }
}

// A Job's log grows with the Job: up to the first "Deploying" line while it
// runs, then whole; a Deployment's pod has none until it runs.
TEST(LogOf, HoldsWhatTheContainerWroteByThen) {
  // All that a running Job has logged. It ends with the newline before "Deploying", so a cut one
  // character off would fail the exact comparison.
  const std::string applying =
      "No project found in the repository. Using project name demo defined in "
      "feature_store.yaml\nApplying changes for project demo\n";
  struct Case {
    const char* name;
    int64_t at;
    const char* type;
    const char* owner;
    const char* container;
    LogRefusal refusal;
    const char* chosen;
    // False only in the rows where the Job still runs; refused rows expect true, the initial value
    // in LogAnswer.
    bool complete;
    std::string text;  // a prefix of the text when `whole` is false
    bool whole = true;
  } cases[] = {
      {"running Job: cut before Deploying", kStarting, "job", "once", "", LogRefusal::kNone,
       "cronjob", false, applying},
      {"running Job, one moment before it succeeds", testing::kT0 + 1020, "job", "once", "",
       LogRefusal::kNone, "cronjob", false, applying},
      {"succeeded Job: whole", kRunning, "job", "once", "", LogRefusal::kNone, "cronjob", true,
       applying + "Deploying infrastructure for \x1b[1m\x1b[32mcredit_history\x1b[0m\n", false},
      {"Job pod, a container it lacks", kRunning, "job", "once", "nope",
       LogRefusal::kInvalidContainer, "nope", true, ""},
      {"Pending pod", kStarting, "deployment", "wexel-local", "wexel-init",
       LogRefusal::kWaitingToStart, "wexel-init", true, ""},
      {"Pending pod, a container it lacks", kStarting, "deployment", "wexel-local", "nope",
       LogRefusal::kInvalidContainer, "nope", true, ""},
      {"Running pod, the default container", kRunning, "deployment", "wexel-local", "",
       LogRefusal::kNone, "online", true, "[online] Starting the online server\n"},
      {"Running pod, its init container", kRunning, "deployment", "wexel-local", "wexel-init",
       LogRefusal::kNone, "wexel-init", true,
       "Creating a new Wexel repository in /wexel-data/demo.\nWexel repo creation complete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cluster = SmallCluster();
    cluster.Reconcile(c.at);
    // The pod is looked up after Reconcile, so it stands as of the row's moment.
    LogAnswer a = LogOf(cluster, PodIn(cluster, c.type, c.owner), c.container);
    EXPECT_EQ(a.refusal, c.refusal);
    EXPECT_EQ(a.container, c.chosen);
    EXPECT_EQ(a.complete, c.complete);
    // SmallCluster() is built here without a scenario that names endless logs, so no row may
    // report one.
    EXPECT_FALSE(a.endless);
    if (c.whole) {
      EXPECT_EQ(a.text, c.text);
    } else {
      EXPECT_TRUE(a.text.starts_with(c.text)) << a.text;
      // The log must go on past the prefix: one that stopped right after the first "Deploying"
      // line would pass the check above but fail here.
      EXPECT_GT(a.text.size(), c.text.size());
    }
  }
}

TEST(LogOf, FollowerNeverSeesTheEndOnlyWhereTheScenarioSays) {
  auto [scenario, err] = ParseScenario("followNeverEnds: [{namespace: a, name: postgres}]\n");
  // Stops the test here if the scenario does not parse, before a cluster is built from it.
  ASSERT_FALSE(err) << err.Message();
  Cluster cluster = SmallCluster(scenario);
  cluster.Reconcile(kRunning);
  // Both pods run in the same cluster at the same moment, so only the scenario entry for postgres
  // can account for the different answers.
  EXPECT_TRUE(LogOf(cluster, PodIn(cluster, "deployment", "postgres"), "").endless);
  EXPECT_FALSE(LogOf(cluster, PodIn(cluster, "deployment", "wexel-local"), "").endless);
}

}  // namespace
}  // namespace sim
