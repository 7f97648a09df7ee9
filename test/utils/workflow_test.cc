/*
 * Tests the spec body that joins the workflow's steps, first as an object that has been made but
 * not run, then by running it on a fully scripted cluster. The recorded kubectl calls are the
 * evidence in both tests: none after making the body, and the complete ordered sequence after
 * running it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/utils/test_util.h"
#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace {

using utils_testing::AnswerHealthyCluster;
using utils_testing::ChildClock;
using utils_testing::FakeCommands;
using utils_testing::RunInSpec;

constexpr char kNs[] = "test-ns-wexel";
constexpr char kDeploy[] = "wexel-credit-scoring";

// Making the body must have no effect on the cluster, because the strings are merely stored in it
// until the spec runs.
TEST(RunTestApplyAndMaterializeFunc, MakingTheBodyRunsNothing) {
  FakeCommands fakes;
  utils::SpecBody body =
      utils::RunTestApplyAndMaterializeFunc("/test/e2e", kNs, "credit-scoring", kDeploy);
  EXPECT_TRUE(static_cast<bool>(body));
  EXPECT_TRUE(fakes.Calls().empty());
}

// The whole scenario on a cooperative cluster: infra, resource, CronJob, tool.
TEST(RunTestApplyAndMaterializeFunc, ChainsTheWorkflowInOrder) {
  FakeCommands fakes;
  // Stands in for real time, so the waits inside the workflow do not hold up the test.
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);

  utils::SpecBody body =
      utils::RunTestApplyAndMaterializeFunc("/test/e2e", kNs, "credit-scoring", kDeploy);
  auto o = RunInSpec(body);

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  // Each call is shortened to its first two arguments and its last one, which is enough to show
  // the order without repeating every option. "get deployment postgres -n ... -o json" becomes
  // "get deployment json".
  std::vector<std::string> heads;
  for (const auto& call : fakes.Calls()) {
    heads.push_back(call.Args()[0] + " " + call.Args()[1] + " " + call.Args().back());
  }
  // The 18 entries are 13 calls for infrastructure, resource and Job, followed by the tool's five
  // list commands. Those five shorten to the same text, so this comparison fixes their number and
  // place but not their subjects.
  EXPECT_EQ(
      heads,
      (std::vector<std::string>{
          "apply -n test/testdata/wexel_integration_test_crs/redis.yaml", "get deployment json",
          "get deployment json", "apply -n test/testdata/wexel_integration_test_crs/wexel.yaml",
          "get deployment json", "get wexel jsonpath={.status.phase}", "exec deploy/postgres \\dt",
          "logs -f wexel-init", "exec deploy/wexel-credit-scoring feature_store.yaml",
          "get -n jsonpath={.status.applied.cronJob.containerConfigs.commands}",
          "create job test-ns-wexel", "wait --for=condition=complete test-ns-wexel",
          "logs job/wexel-test-apply --all-containers=true",
          "exec deploy/wexel-credit-scoring list", "exec deploy/wexel-credit-scoring list",
          "exec deploy/wexel-credit-scoring list", "exec deploy/wexel-credit-scoring list",
          "exec deploy/wexel-credit-scoring list"}));
  // The shortened form drops the Deployment's name, so the third argument is checked separately.
  // Indexes start at 0, and index 3 is the apply between the infrastructure and the feature
  // store's own Deployment.
  EXPECT_EQ(fakes.Calls()[1].Args()[2], "postgres");
  EXPECT_EQ(fakes.Calls()[2].Args()[2], "redis");
  EXPECT_EQ(fakes.Calls()[4].Args()[2], "wexel-credit-scoring");
}

}  // namespace
