/*
 * Runs the CronJob checks against a fake kubectl inside a captured spec, then compares the exact
 * commands, steps, printed lines and failure text. The full path is one direct query for the
 * recorded commands, followed by create, wait and logs for the Job, and each failure must stop the
 * path where it happens. Tests start from a healthy set of workflow answers and replace the one
 * they are about. The last test covers the plain output check, which starts no command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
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
using utils_testing::CwdGuard;
using utils_testing::FakeCommands;
using utils_testing::kCronJobCommands;
using utils_testing::kMaterializeJobLog;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

constexpr char kNs[] = "test-ns-wexel";
// The expected argument lists in the order they run, program name included. This first one reads
// the commands recorded in the resource's status.
Argv D1() {
  return {"kubectl",
          "get",
          "-n",
          kNs,
          "wexel/credit-scoring",
          "-o",
          "jsonpath={.status.applied.cronJob.containerConfigs.commands}"};
}
Argv D2() {
  return {"kubectl",          "create", "job", "--from=cronjob/wexel-credit-scoring",
          "wexel-test-apply", "-n",     kNs};
}
// The five-minute limit belongs to kubectl wait itself, which exits with an error when it runs
// out.
Argv D3() {
  return {"kubectl", "wait", "--for=condition=complete", "--timeout=5m", "job/wexel-test-apply",
          "-n",      kNs};
}
// All containers are asked for, so the checked fragments may come from any of them.
Argv D4() {
  return {"kubectl", "logs", "job/wexel-test-apply", "-n", kNs, "--all-containers=true"};
}

// The healthy path from start to end. Comparing the whole list of calls also shows that the Job is
// created once and nothing is retried.
TEST(VerifyApplyFeatureStoreDefinitions, ChecksCommandsThenRunsTheCronJobOnce) {
  CwdGuard cwd;
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerWorkflow(fakes);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);

  auto o = RunInSpec([] {
    utils::VerifyApplyFeatureStoreDefinitions(kNs, "credit-scoring", "wexel-credit-scoring");
  });

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  EXPECT_EQ(fakes.Argvs(), (std::vector<Argv>{D1(), D2(), D3(), D4()}));
  // D1 is direct; D2 to D4 go through the runner, which with an empty test
  // directory keeps the current directory.
  EXPECT_EQ(fakes.Calls()[0].EnvCount("GO111MODULE"), 0u);
  // Calls 1 to 3 are create, wait and logs. The variable set to "on" marks a command that went
  // through the runner.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(fakes.Calls()[i].Getenv("GO111MODULE"), "on");
    EXPECT_EQ(fakes.Calls()[i].cwd, here);
  }
  EXPECT_EQ(o.Steps(), (std::vector<std::string>{"Verify CronJob commands in FeatureStore CR",
                                                 "Creating Job wexel-test-apply from CronJob "
                                                 "wexel-credit-scoring",
                                                 "Waiting for Job completion",
                                                 "Checking logs of completed job"}));
  // Both lines are compared exactly: the second ends in a space and has no newline.
  EXPECT_EQ(o.stdoutText, "CronJob commands: " + kCronJobCommands +
                              "\ncreated Job wexel-test-apply and Verified expected Logs ");
  // The first query is missing here because a direct command is not logged.
  EXPECT_EQ(o.Progress(),
            "running: kubectl create job --from=cronjob/wexel-credit-scoring wexel-test-apply -n "
            "test-ns-wexel\n"
            "running: kubectl wait --for=condition=complete --timeout=5m job/wexel-test-apply -n "
            "test-ns-wexel\n"
            "running: kubectl logs job/wexel-test-apply -n test-ns-wexel --all-containers=true\n");
}

// A wrong or unreadable command list must end the spec before any Job is created.
TEST(VerifyApplyFeatureStoreDefinitions, FailsOnTheRecordedCommands) {
  struct Case {
    const char* name;
    Answer d1;
    std::string failureHead;
    std::string printed;
  };
  // The first case fails before the commands are printed, and its message holds stderr because
  // that query captures both streams together. In the second, "wexel materialize" does not contain
  // "wexel apply". In the third the apply check passes and the materialize check fails, since it
  // looks for the literal $(date ...) text.
  const Case cases[] = {
      {"query fails", Answer().Stderr("Error from server (NotFound): not found\n").Exit(1),
       "Failed to fetch CronJob commands:\nError from server (NotFound): not found\n\nUnexpected "
       "error:",
       ""},
      {"no apply", Answer().Stdout(R"(["wexel materialize"])"),
       "Expected\n    [\"wexel materialize\"]\nto contain substring\n    wexel apply",
       "CronJob commands: [\"wexel materialize\"]\n"},
      // A shell that already expanded the date is not the command we asked for.
      {"date expanded",
       Answer().Stdout(R"(["wexel apply","wexel materialize-incremental 2026-12-15T06:00:00"])"),
       "Expected\n", "CronJob commands: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fakes;
    ChildClock clock(fakes);
    AnswerWorkflow(fakes);
    // The query's arguments begin with "get -n", so this answer takes the place of the healthy
    // one.
    fakes.On("kubectl", {"get", "-n"}, {c.d1});

    auto o = RunInSpec([] {
      utils::VerifyApplyFeatureStoreDefinitions(kNs, "credit-scoring", "wexel-credit-scoring");
    });

    EXPECT_THAT(o.FailureMessage(), StartsWith(c.failureHead));
    // Only the start of the output is compared, as the third case gives just a prefix. An empty
    // prefix matches anything, so the empty case needs the separate check below.
    EXPECT_EQ(o.stdoutText.substr(0, c.printed.size()), c.printed);
    if (c.printed.empty()) {
      EXPECT_EQ(o.stdoutText, "");
    }
    // Just the query ran: no create, wait or logs.
    EXPECT_EQ(fakes.Calls().size(), 1u);
  }
}

// Each of the three Job commands fails in turn. The call count shows where the sequence stopped: 1
// for create, 2 for wait, 3 for logs.
TEST(CreateAndVerifyJobFromCron, CommandFailuresAreReportedAtTheCaller) {
  struct Case {
    const char* name;
    std::string verb;
    std::string runnerError;
    std::size_t calls;
  };
  const Case cases[] = {
      {"job exists", "create",
       "kubectl create job --from=cronjob/cron wexel-test-apply -n ns failed with error: (exit "
       "status 1) error: jobs.batch \"wexel-test-apply\" already exists\n",
       1},
      {"job never completes", "wait",
       "kubectl wait --for=condition=complete --timeout=5m job/wexel-test-apply -n ns failed with "
       "error: (exit status 1) error: timed out waiting for the condition on "
       "jobs/wexel-test-apply\n",
       2},
      {"logs unavailable", "logs",
       "kubectl logs job/wexel-test-apply -n ns --all-containers=true failed with error: (exit "
       "status 1) error: pod not found\n",
       3},
  };
  // The prefixes the healthy answers use, so these replace them.
  const std::map<std::string, std::vector<std::string>> prefixOf = {
      {"create", {"create", "job"}},
      {"wait", {"wait"}},
      {"logs", {"logs", "job/wexel-test-apply"}}};
  const std::map<std::string, std::string> stderrOf = {
      {"create", "error: jobs.batch \"wexel-test-apply\" already exists\n"},
      {"wait", "error: timed out waiting for the condition on jobs/wexel-test-apply\n"},
      {"logs", "error: pod not found\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fakes;
    ChildClock clock(fakes);
    AnswerWorkflow(fakes);
    fakes.On("kubectl", prefixOf.at(c.verb), {Answer().Stderr(stderrOf.at(c.verb)).Exit(1)});

    int line = 0;
    auto o = RunInSpec([&] {
      // The call must stay on the very next line, or the expected line number no longer matches.
      line = __LINE__ + 1;
      utils::CreateAndVerifyJobFromCron("ns", "cron", "wexel-test-apply", "", {"x"});
    });

    // The runner's error ends in a newline that the failure message does not keep, so the last
    // character is dropped before comparing.
    EXPECT_EQ(o.FailureMessage(), "Unexpected error:\n    " +
                                      c.runnerError.substr(0, c.runnerError.size() - 1) +
                                      "\noccurred");
    // A missing location is compared as a default one, so the test reports a mismatch and does not
    // read an empty optional.
    EXPECT_EQ(o.FailureLocation().value_or(spec::Location{}).line, line);
    EXPECT_THAT(o.FailureLocation().value_or(spec::Location{}).file,
                EndsWith("materialize_test.cc"));
    EXPECT_EQ(fakes.Calls().size(), c.calls);
    // The success line is printed after the log check, so a failed command leaves stdout empty.
    EXPECT_EQ(o.stdoutText, "");
  }
}

// The Job commands succeed here and only the log text varies. In the third case "b" is found in "b
// c", "a" is not, and the spec ends before "z" is looked at.
TEST(CreateAndVerifyJobFromCron, ChecksCleanedLogFragmentsInOrder) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> fragments;
    std::string missing;  // "" when the spec passes
  };
  const Case cases[] = {
      {"colour wraps the count", kMaterializeJobLog, utils::MaterializeLogFragments(), ""},
      {"empty fragment list", "anything", {}, ""},
      {"first missing one fails, in list order", "b c", {"b", "a", "z"}, "a"},
      // Only sequences ending in 'm' are colours; a cursor move stays and breaks the match.
      {"other control sequences stay",
       "Materializing \x1b[1K2 feature views to",
       {"Materializing 2 feature views to"},
       "Materializing 2 feature views to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fakes;
    ChildClock clock(fakes);
    AnswerWorkflow(fakes);
    fakes.On("kubectl", {"logs", "job/wexel-test-apply"}, {Answer().Stdout(c.log)});

    auto o = RunInSpec([&] {
      utils::CreateAndVerifyJobFromCron(kNs, "wexel-credit-scoring", "wexel-test-apply", "",
                                        c.fragments);
    });

    if (c.missing.empty()) {
      EXPECT_TRUE(!o.Failed()) << o.FailureMessage();
      EXPECT_EQ(o.stdoutText, "created Job wexel-test-apply and Verified expected Logs ");
    } else {
      // The message ends with the fragment that failed, which shows which one was reached first.
      EXPECT_THAT(o.FailureMessage(), EndsWith("to contain substring\n    " + c.missing));
      EXPECT_EQ(o.stdoutText, "");
    }
  }
}

// Unlike the Job's log, this output is matched without removing colour codes.
TEST(VerifyOutputContains, MatchesTheOutputAsPrinted) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> fragments;
    std::string failure;  // "" when it passes
  };
  // A colour code in front of a word is harmless if the fragment includes it, but one inside the
  // word splits it: "ci", code, "ty" does not contain "city". An empty list passes even on empty
  // output. Braces in a fragment are kept because it is formatted as an argument, not used as the
  // template.
  const Case cases[] = {
      {"all present", "zipcode_features\ndob_ssn\n", {"zipcode", "dob_ssn"}, ""},
      {"nothing to check", "", {}, ""},
      {"first missing fragment named",
       "a",
       {"b", "c"},
       "Expected output to contain: b\nExpected\n    a\nto contain substring\n    b"},
      // No cleaning here: a coloured word does not match its plain form.
      {"colours kept", "\x1b[32mcity\x1b[0m", {"\x1b[32mcity"}, ""},
      {"colours not stripped", "ci\x1b[0mty", {"city"}, "Expected output to contain: city\n"},
      {"percent and braces are plain text", "100% {x}", {"100% {x}"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured spec turns a failed assertion into a value, so cases that are meant to fail do
    // not fail this test.
    auto o = RunInSpec([&] { utils::VerifyOutputContains(c.output, c.fragments); });
    if (c.failure.empty()) {
      EXPECT_TRUE(!o.Failed()) << o.FailureMessage();
    } else {
      // Some cases give just the first line of the message, so only its start is compared.
      EXPECT_THAT(o.FailureMessage(), StartsWith(c.failure));
    }
  }
}

}  // namespace
