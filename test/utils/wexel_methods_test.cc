#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/utils/test_util.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"
#include "test/utils/workflow.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using utils_testing::Answer;
using utils_testing::ChildClock;
using utils_testing::FakeCommands;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

constexpr char kNs[] = "test-ns-wexel";
constexpr char kDeploy[] = "wexel-credit-scoring";

Argv Exec(std::vector<std::string> words) {
  Argv argv = {"kubectl", "exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

// Listings as the tool prints them, one per list command.
void HealthyTool(FakeCommands& fakes) {
  fakes.On(
      "kubectl",
      {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", "projects"},
      {Answer().Stdout("NAME                  DESCRIPTION\ncredit_scoring_local  A project\n")});
  fakes.On("kubectl",
           {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel",
            "feature-views"},
           {Answer().Stdout("NAME              ENTITIES\ncredit_history    {'dob_ssn'}\n"
                            "zipcode_features  {'zipcode'}\ntotal_debt_calc   {'dob_ssn'}\n")});
  fakes.On(
      "kubectl",
      {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", "entities"},
      {Answer().Stdout("NAME     DESCRIPTION\nzipcode\ndob_ssn\n")});
  fakes.On("kubectl",
           {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel",
            "data-sources"},
           {Answer().Stdout("NAME              CLASS\nZipcode source    FileSource\n"
                            "Credit history    FileSource\napplication_data  RequestSource\n")});
  fakes.On(
      "kubectl",
      {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", "features"},
      {Answer().Stdout(
          "credit_card_due mortgage_due student_loan_due vehicle_loan_due hard_pulls "
          "missed_payments_2y missed_payments_1y missed_payments_6m bankruptcies city state "
          "location_type tax_returns_filed population total_wages total_debt_due\n")});
}

TEST(VerifyWexelMethods, RunsTheFiveListCommandsInOrderThroughTheRunner) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  HealthyTool(fakes);

  auto o = RunInSpec([] { utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e"); });

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  EXPECT_EQ(fakes.Argvs(),
            (std::vector<Argv>{
                Exec({"wexel", "projects", "list"}), Exec({"wexel", "feature-views", "list"}),
                Exec({"wexel", "entities", "list"}), Exec({"wexel", "data-sources", "list"}),
                Exec({"wexel", "features", "list"})}));
  for (const auto& call : fakes.Calls()) EXPECT_EQ(call.Getenv("GO111MODULE"), "on");
  EXPECT_THAT(o.Progress(),
              HasSubstr("running: kubectl exec deploy/wexel-credit-scoring -n test-ns-wexel -c "
                        "online -- wexel projects list\n"));
  EXPECT_TRUE(o.Steps().empty());
  EXPECT_THAT(o.stdoutText,
              StartsWith("Projects List:\nNAME                  DESCRIPTION\ncredit_scoring_local  "
                         "A project\n\nFeature Views List:\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("\n\nEntities List:\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("\n\nData Sources List:\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("\n\nFeatures List:\n"));
}

TEST(VerifyWexelMethods, StopsAtTheFirstMissingFragment) {
  struct Case {
    const char* name;
    std::string verb;  // the list command whose output is replaced
    Answer answer;
    std::string failureHead;
    std::size_t calls;
  };
  const Case cases[] = {
      {"a feature view missing", "feature-views",
       Answer().Stdout("credit_history\ntotal_debt_calc\n"),
       "Expected output to contain: zipcode_features\n", 2},
      // The entity passes inside a longer name; dob_ssn is then what is missing.
      {"substring of a longer name counts", "entities", Answer().Stdout("zipcode_features\n"),
       "Expected output to contain: dob_ssn\n", 3},
      {"wording and case matter", "data-sources",
       Answer().Stdout("zipcode source\nCredit history\napplication_data\n"),
       "Expected output to contain: Zipcode source\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fakes;
    ChildClock clock(fakes);
    HealthyTool(fakes);
    fakes.On(
        "kubectl",
        {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", c.verb},
        {c.answer});

    auto o = RunInSpec([] { utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e"); });

    EXPECT_THAT(o.FailureMessage(), StartsWith(c.failureHead));
    EXPECT_EQ(fakes.Calls().size(), c.calls);
  }
}

TEST(VerifyWexelMethods, StderrOfTheToolIsPartOfTheOutput) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  HealthyTool(fakes);
  fakes.On(
      "kubectl",
      {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", "projects"},
      {Answer().Stderr("warning: project credit_scoring_local is stale\n")});

  auto o = RunInSpec([] { utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e"); });

  EXPECT_TRUE(!o.Failed()) << o.FailureMessage();
}

TEST(VerifyWexelMethods, FailedCommandIsReportedAtTheCallerWithoutPrintingItsOutput) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  HealthyTool(fakes);
  fakes.On(
      "kubectl",
      {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", "entities"},
      {Answer().Stderr("error: container online not found\n").Exit(1)});

  int line = 0;
  auto o = RunInSpec([&] {
    line = __LINE__ + 1;
    utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e");
  });

  EXPECT_THAT(o.FailureMessage(),
              StartsWith("Unexpected error:\n    kubectl exec deploy/wexel-credit-scoring -n "
                         "test-ns-wexel -c online -- wexel entities list failed with error: (exit "
                         "status 1) error: container online not found\n"));
  EXPECT_EQ(o.FailureLocation().value_or(spec::Location{}).line, line);
  EXPECT_THAT(o.FailureLocation().value_or(spec::Location{}).file,
              EndsWith("wexel_methods_test.cc"));
  EXPECT_THAT(o.stdoutText, Not(HasSubstr("Entities List")));
  EXPECT_EQ(fakes.Calls().size(), 3u);
}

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
  ChildClock clock(fakes);
  HealthyTool(fakes);
  const std::string available =
      R"({"status":{"conditions":[{"type":"Available","status":"True"}]}})";
  fakes.On("kubectl", {"apply"}, {Answer()});
  fakes.On("kubectl", {"get", "deployment"}, {Answer().Stdout(available)});
  fakes.On("kubectl", {"get", "wexel"}, {Answer().Stdout("Ready")});
  std::string tables;
  for (const std::string& t : utils::RegistryTables()) tables += " public | " + t + " | table\n";
  fakes.On("kubectl", {"exec", "deploy/postgres"}, {Answer().Stdout(tables)});
  fakes.On("kubectl", {"logs", "-f"}, {Answer().Stdout("Wexel repo creation complete\n")});
  fakes.On("kubectl",
           {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "cat"},
           {Answer().Stdout("offline_store:\n    type: duckdb\nonline_store:\n    type: redis\n"
                            "registry:\n    registry_type: sql\n")});
  fakes.On(
      "kubectl", {"get", "-n"},
      {Answer().Stdout(
          R"js(["wexel apply","wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')"])js")});
  fakes.On("kubectl", {"create", "job"}, {Answer()});
  fakes.On("kubectl", {"wait"}, {Answer()});
  std::string log;
  for (const std::string& f : utils::MaterializeLogFragments()) log += f + "\n";
  fakes.On("kubectl", {"logs", "job/wexel-test-apply"}, {Answer().Stdout(log)});

  utils::SpecBody body =
      utils::RunTestApplyAndMaterializeFunc("/test/e2e", kNs, "credit-scoring", kDeploy);
  auto o = RunInSpec(body);

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  std::vector<std::string> heads;
  for (const auto& call : fakes.Calls()) {
    heads.push_back(call.Args()[0] + " " + call.Args()[1] + " " + call.Args().back());
  }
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
  EXPECT_EQ(fakes.Calls()[1].Args()[2], "postgres");
  EXPECT_EQ(fakes.Calls()[2].Args()[2], "redis");
  EXPECT_EQ(fakes.Calls()[4].Args()[2], "wexel-credit-scoring");
}

}  // namespace
