/*
 * Runs the list-command checks against scripted kubectl answers and looks at the commands sent,
 * the text printed and the way a failure is reported. AnswerWorkflow supplies listings that pass,
 * and a test then overrides the answer of one command by its argument prefix. Because the checks
 * stop at the first failure, the number of recorded calls tells which command was the last to run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"
#include "test/utils/workflow.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using utils_testing::Answer;
using utils_testing::AnswerWorkflow;
using utils_testing::ChildClock;
using utils_testing::FakeCommands;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

constexpr char kNs[] = "test-ns-wexel";
constexpr char kDeploy[] = "wexel-credit-scoring";

// Gives the full command line with "kubectl" in front, as Argvs() reports it. The override
// prefixes further down start at "exec" because the program name is passed separately.
Argv Exec(std::vector<std::string> words) {
  Argv argv = {"kubectl", "exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

TEST(VerifyWexelMethods, RunsTheFiveListCommandsInOrderThroughTheRunner) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerWorkflow(fakes);

  auto o = RunInSpec([] { utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e"); });

  // Stops here on failure, so the comparisons below are not made on the records of a run that was
  // cut short.
  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  EXPECT_EQ(fakes.Argvs(),
            (std::vector<Argv>{
                Exec({"wexel", "projects", "list"}), Exec({"wexel", "feature-views", "list"}),
                Exec({"wexel", "entities", "list"}), Exec({"wexel", "data-sources", "list"}),
                Exec({"wexel", "features", "list"})}));
  // The variable is expected in the environment of every call, which shows that the commands went
  // through the shared runner.
  for (const auto& call : fakes.Calls()) EXPECT_EQ(call.Getenv("GO111MODULE"), "on");
  EXPECT_THAT(o.Progress(),
              HasSubstr("running: kubectl exec deploy/wexel-credit-scoring -n test-ns-wexel -c "
                        "online -- wexel projects list\n"));
  EXPECT_TRUE(o.Steps().empty());
  // The listing ends with its own line feed and the print adds another, which gives the blank line
  // before the next label.
  EXPECT_THAT(o.stdoutText,
              StartsWith("Projects List:\nNAME                  DESCRIPTION\ncredit_scoring_local  "
                         "A project\n\nFeature Views List:\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("\n\nEntities List:\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("\n\nData Sources List:\n"));
  EXPECT_THAT(o.stdoutText, HasSubstr("\n\nFeatures List:\n"));
}

// Replaces one listing at a time with a faulty one. The earlier commands still pass, so the call
// count equals the position of the replaced command: feature-views is second, entities third,
// data-sources fourth.
TEST(VerifyWexelMethods, StopsAtTheFirstMissingFragment) {
  struct Case {
    const char* name;
    std::string verb;  // the list command whose output is replaced
    Answer answer;
    std::string failureHead;
    std::size_t calls;
  };
  // Fragments are tested in their listed order and the first one not found is named. In the first
  // case "credit_history" passes, "zipcode_features" fails, and "total_debt_calc" is not reached.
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
    AnswerWorkflow(fakes);
    // The prefix ends at the verb, so it covers this one list command and leaves the other four
    // with their passing answers.
    fakes.On(
        "kubectl",
        {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", c.verb},
        {c.answer});

    auto o = RunInSpec([] { utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e"); });

    EXPECT_THAT(o.FailureMessage(), StartsWith(c.failureHead));
    EXPECT_EQ(fakes.Calls().size(), c.calls);
  }
}

// The project name is put on standard error alone, so the check can pass only if both streams are
// searched.
TEST(VerifyWexelMethods, StderrOfTheToolIsPartOfTheOutput) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerWorkflow(fakes);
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
  AnswerWorkflow(fakes);
  fakes.On(
      "kubectl",
      {"exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online", "--", "wexel", "entities"},
      {Answer().Stderr("error: container online not found\n").Exit(1)});

  // Filled in by the lambda, which captures it by reference, and read again after the spec has
  // ended.
  int line = 0;
  auto o = RunInSpec([&] {
    // Must stay directly above the call: the + 1 stands for the next source line, and anything
    // inserted between the two would shift the expected location.
    line = __LINE__ + 1;
    utils::VerifyWexelMethods(kNs, kDeploy, "/test/e2e");
  });

  EXPECT_THAT(o.FailureMessage(),
              StartsWith("Unexpected error:\n    kubectl exec deploy/wexel-credit-scoring -n "
                         "test-ns-wexel -c online -- wexel entities list failed with error: (exit "
                         "status 1) error: container online not found\n"));
  // The default location stands in when no failure was recorded, so the comparison fails normally
  // instead of reading an empty optional. The match with the test's own line works because the
  // source location default argument is evaluated at the call.
  EXPECT_EQ(o.FailureLocation().value_or(spec::Location{}).line, line);
  EXPECT_THAT(o.FailureLocation().value_or(spec::Location{}).file,
              EndsWith("wexel_methods_test.cc"));
  // The label is printed after the command succeeds, so its absence shows that the failure came
  // before the print.
  EXPECT_THAT(o.stdoutText, Not(HasSubstr("Entities List")));
  // Projects and feature views succeed and entities fails, which makes three calls; data sources
  // and features are not asked for.
  EXPECT_EQ(fakes.Calls().size(), 3u);
}

}  // namespace
