/*
 * Runs the apply-and-verify steps inside a captured spec, with kubectl replaced by scripted
 * answers, and compares the commands, step texts, output and failures exactly. FakeCommands picks
 * an answer by the leading arguments and records each call, while ChildClock supplies the time
 * that the waits use up. Both must exist before RunInSpec starts, and the answers must be
 * registered by then. The success tests fix the full order of calls; the failure tables change one
 * answer and check where the sequence stops.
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

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using utils_testing::Answer;
using utils_testing::AnswerHealthyCluster;
using utils_testing::ChildClock;
using utils_testing::FakeCommands;
using utils_testing::kAvailableDeployment;
using utils_testing::kClientConfig;
using utils_testing::kInitContainerLog;
using utils_testing::kRegistryTableListing;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

constexpr char kNs[] = "test-ns-wexel";
constexpr char kDeploy[] = "wexel-credit-scoring";
constexpr char kCR[] = "credit-scoring";
// The Argv helpers spell out each expected command in full, so a changed flag or argument order
// fails the comparison.
Argv ApplyArgv() { return {"kubectl", "apply", "-n", kNs, "-f", std::string(utils::kWexelYaml)}; }
Argv GetDeploymentArgv(const std::string& name) {
  return {"kubectl", "get", "deployment", name, "-n", kNs, "-o", "json"};
}
Argv PhaseArgv() {
  return {"kubectl", "get", "wexel", kCR, "-n", kNs, "-o", "jsonpath={.status.phase}"};
}
// The first "wexel" is the value of -U and the second is the database name. "\\dt" in C++ is the
// two-character-prefixed text \dt that psql receives as one argument.
Argv PsqlArgv() {
  return {"kubectl",   "exec", "deploy/postgres", "-n",    kNs,  "--",  "psql", "-h",
          "localhost", "-U",   "wexel",           "wexel", "-c", "\\dt"};
}
Argv InitLogArgv() {
  return {"kubectl", "logs", "-f", "-n", kNs, "deploy/wexel-credit-scoring", "-c", "wexel-init"};
}
Argv CatArgv() {
  return {"kubectl", "exec", "deploy/wexel-credit-scoring", "-n", kNs, "-c", "online",
          "--",      "cat",  "feature_store.yaml"};
}

// Success path: one apply with both files, then one query for each deployment, postgres first.
TEST(ApplyWexelInfraManifestsAndVerify, AppliesBothManifestsThenWaitsForPostgresThenRedis) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  fakes.On("kubectl", {"apply"}, {Answer().Stdout("deployment.apps/postgres created\n")});
  // The prefix stops before the name, so this one answer serves both deployments.
  fakes.On("kubectl", {"get", "deployment"}, {Answer().Stdout(kAvailableDeployment)});

  auto o = RunInSpec([] { utils::ApplyWexelInfraManifestsAndVerify(kNs, "/test/e2e"); });

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  EXPECT_EQ(fakes.Argvs(),
            (std::vector<Argv>{{"kubectl", "apply", "-n", kNs, "-f",
                                "test/testdata/wexel_integration_test_crs/postgres.yaml", "-f",
                                "test/testdata/wexel_integration_test_crs/redis.yaml"},
                               GetDeploymentArgv("postgres"),
                               GetDeploymentArgv("redis")}));
  // The apply goes through the runner, the waits do not.
  EXPECT_EQ(fakes.Calls()[0].Getenv("GO111MODULE"), "on");
  // GO111MODULE is set for commands that go through the runner. Its absence here shows that the
  // wait starts kubectl directly.
  EXPECT_EQ(fakes.Calls()[1].EnvCount("GO111MODULE"), 0u);
  EXPECT_THAT(o.Progress(), HasSubstr("running: kubectl apply -n test-ns-wexel -f "
                                      "test/testdata/wexel_integration_test_crs/postgres.yaml -f "
                                      "test/testdata/wexel_integration_test_crs/redis.yaml\n"));
  // Steps are compared as a whole list, so an additional or reordered step fails as well.
  EXPECT_EQ(o.Steps(),
            (std::vector<std::string>{"Applying postgres.yaml and redis.yaml manifests",
                                      "Waiting for postgres deployment to become available",
                                      "Waiting for redis deployment to become available"}));
  EXPECT_EQ(o.stdoutText, "Deployment postgres is available\nDeployment redis is available\n");
}

// A failed apply must point at the line that called the helper, not at a line inside it.
TEST(ApplyWexelInfraManifestsAndVerify, FailedApplyIsReportedAtTheCaller) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  fakes.On("kubectl", {"apply"}, {Answer().Stderr("error: the path does not exist\n").Exit(1)});

  int line = 0;
  auto o = RunInSpec([&] {
    // `__LINE__ + 1` names the next line, so the call has to stay directly below this one and on a
    // single line.
    line = __LINE__ + 1;
    utils::ApplyWexelInfraManifestsAndVerify(kNs, "/test/e2e");
  });

  ASSERT_FALSE(!o.Failed());
  // MustRun adds no message of its own in front, so the text starts with the error heading.
  EXPECT_THAT(o.FailureMessage(), StartsWith("Unexpected error:\n"));
  EXPECT_THAT(o.FailureMessage(),
              HasSubstr("redis.yaml failed with error: (exit status 1) error: the "
                        "path does not exist"));
  EXPECT_EQ(o.FailureLocation().value_or(spec::Location{}).line, line);
  EXPECT_THAT(o.FailureLocation().value_or(spec::Location{}).file,
              testing::EndsWith("apply_and_verify_test.cc"));
  // Only the apply ran: no deployment is queried after it fails.
  EXPECT_EQ(fakes.Calls().size(), 1u);
}

// The condition is present but "False" throughout, so the wait has to use its whole time limit.
TEST(ApplyWexelInfraManifestsAndVerify, PostgresNeverAvailableFailsAfterSixMinutesWithoutRedis) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  fakes.On("kubectl", {"apply"}, {Answer()});
  fakes.On(
      "kubectl", {"get", "deployment", "postgres"},
      {Answer().Stdout(R"({"status":{"conditions":[{"type":"Available","status":"False"}]}})")});
  // Redis would be available at once, so a query for it would succeed and add its line to stdout;
  // the checks below would then notice.
  fakes.On("kubectl", {"get", "deployment", "redis"}, {Answer().Stdout(kAvailableDeployment)});

  auto o = RunInSpec([] { utils::ApplyWexelInfraManifestsAndVerify(kNs, "/test/e2e"); });

  EXPECT_THAT(
      o.FailureMessage(),
      StartsWith("Deployment postgres is not available but expected to be.\nError: timed out "
                 "waiting for deployment postgres to become available\n"));
  // More than one call proves that the wait polled, and the last call still asking for postgres
  // proves that redis was not reached. Args()[2] is the deployment name, as the program itself is
  // not counted.
  EXPECT_TRUE(fakes.Calls().size() > 1 && fakes.Calls().back().Args()[2] == "postgres");
  // Compared without tolerance, so a changed limit or a wait that overshoots fails here.
  EXPECT_EQ(clock.Elapsed(), std::chrono::minutes(6));
  EXPECT_THAT(o.stdoutText, Not(HasSubstr("is available")));
}

// The healthy answers let each check pass at its first try, so six commands are expected, one for
// each step.
TEST(ApplyWexelYamlAndVerify, ProvesTheFeatureStoreStepByStep) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);

  auto o = RunInSpec(
      [] { utils::ApplyWexelYamlAndVerify(kNs, "/test/e2e", kDeploy, kCR, utils::kWexelYaml); });

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  // The order matters as much as the content: the deployment and phase queries have to come before
  // the commands that need running pods.
  EXPECT_EQ(fakes.Argvs(), (std::vector<Argv>{ApplyArgv(), GetDeploymentArgv(kDeploy), PhaseArgv(),
                                              PsqlArgv(), InitLogArgv(), CatArgv()}));
  EXPECT_EQ(o.Steps(),
            (std::vector<std::string>{
                "Applying Wexel yaml for secrets and Feature store CR",
                "Waiting for wexel-credit-scoring deployment to become available",
                "Verify Feature Store CR is in Ready state",
                "Verifying that the Postgres DB contains the expected Wexel tables",
                "Verifying that the Wexel repo was successfully cloned by the init container",
                "Verifying client feature_store.yaml for expected store types"}));
  // The listing and the log are each followed by one more line feed, which the print format adds
  // after the command's own text. The escaped bytes are the UTF-8 form of the check mark U+2705.
  EXPECT_EQ(o.stdoutText,
            "Deployment wexel-credit-scoring is available\n"
            "\xE2\x9C\x85 Feature Store CR test-ns-wexel/credit-scoring is in Ready state\n"
            "Postgres Tables:\n " +
                kRegistryTableListing + "\nInit Container Logs:\n " + kInitContainerLog + "\n");
  // Only the apply is logged on the progress writer; psql gets no password.
  EXPECT_EQ(o.Progress(),
            "running: kubectl apply -n test-ns-wexel -f "
            "test/testdata/wexel_integration_test_crs/wexel.yaml\n");
  // Looks at the arguments of every recorded call, not just those of psql.
  for (const auto& call : fakes.Calls())
    EXPECT_THAT(call.Args(), Not(testing::Contains(HasSubstr("PASSWORD"))));
}

// Each case spoils one answer of a healthy cluster. The expected number of calls shows where the
// sequence stopped, and the stdout fragments show which results were printed before that.
TEST(ApplyWexelYamlAndVerify, StopsAtTheFirstFailedCheck) {
  std::string listingWithoutPermissions = kRegistryTableListing;
  // Cuts one whole row out of the listing. sizeof counts the literal's closing NUL, hence the -1;
  // the literal must match the row's blanks exactly, or too much or too little is removed.
  listingWithoutPermissions.erase(
      listingWithoutPermissions.find(" public | permissions"),
      sizeof(" public | permissions             | table | wexel\n") - 1);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;  // the call that misbehaves
    Answer answer;
    std::string failureHead;              // the failure message starts with it
    std::size_t calls;                    // commands run in all
    std::vector<std::string> printed;     // must be on stdout
    std::vector<std::string> notPrinted;  // must not be
  };
  // Only the duckdb line has two blanks; the other two fragments are correct, so the failure must
  // come from the offline store check.
  const std::string twoBlank =
      "offline_store:\n  type: duckdb\nonline_store:\n    type: redis\n"
      "registry_type: sql\n";
  // Calls are counted from the start: apply, deployment, phase and psql make 4, the init log is
  // the 5th and the client configuration the 6th. A missing table also stops at 4, but after the
  // listing is printed, whereas a failed psql prints none. In the last case the expected text is
  // indented by four blanks in the message, so the four blanks before "type" show up as eight or
  // the two as six, depending on the text quoted.
  const Case cases[] = {
      {"psql fails",
       {"exec", "deploy/postgres"},
       Answer().Stderr("psql: error: connection refused\n").Exit(2),
       "Failed to get tables from Postgres. Output:\npsql: error: connection refused\n\nUnexpected "
       "error:",
       4,
       {},
       {"Postgres Tables"}},
      {"a table is missing",
       {"exec", "deploy/postgres"},
       Answer().Stdout(listingWithoutPermissions),
       "Expected table \"permissions\" not found in output:\n" + listingWithoutPermissions,
       4,
       {"Postgres Tables:\n " + listingWithoutPermissions + "\n"},
       {"Init Container Logs"}},
      {"init log unavailable",
       {"logs", "-f"},
       Answer().Stdout("Error from server (BadRequest)\n").Exit(1),
       "Failed to get logs from init container. Output:\nError from server (BadRequest)\n\n",
       5,
       {"Postgres Tables"},
       {"Init Container Logs"}},
      {"repo never cloned",
       {"logs", "-f"},
       Answer().Stdout("fatal: repository not found\n"),
       "Expected Wexel repo creation message not found\nExpected\n",
       5,
       {"Init Container Logs:\n fatal: repository not found\n\n"},
       {}},
      {"client config unreadable",
       {"exec", "deploy/wexel-credit-scoring"},
       Answer().Stderr("cat: feature_store.yaml: No such file or directory\n").Exit(1),
       "Failed to read feature_store.yaml\nUnexpected error:",
       6,
       {},
       {}},
      {"two-blank indentation",
       {"exec", "deploy/wexel-credit-scoring"},
       Answer().Stdout(twoBlank),
       "Expected\n    offline_store:\n      type: duckdb\n",
       6,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case keep the recorded calls and answers of one case out of the next.
    FakeCommands fakes;
    ChildClock clock(fakes);
    AnswerHealthyCluster(fakes);
    // Registered after the healthy answers and expected to take their place for this prefix; the
    // other commands keep answering normally.
    fakes.On("kubectl", c.prefix, {c.answer});

    auto o = RunInSpec(
        [] { utils::ApplyWexelYamlAndVerify(kNs, "/test/e2e", kDeploy, kCR, utils::kWexelYaml); });

    // Only the head is compared, because the rest of the message holds details that the case does
    // not fix.
    EXPECT_THAT(o.FailureMessage(), StartsWith(c.failureHead));
    EXPECT_EQ(fakes.Calls().size(), c.calls);
    for (const std::string& s : c.printed) EXPECT_THAT(o.stdoutText, HasSubstr(s));
    for (const std::string& s : c.notPrinted) EXPECT_THAT(o.stdoutText, Not(HasSubstr(s)));
  }
}

// Covers which answers end the wait and how much time each sequence takes.
TEST(ValidateFeatureStoreCRStatus, PollsTheStdoutPhaseUntilExactlyReady) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool passes;
    clk::Duration waited;
  };
  // Polls are five seconds apart and the first comes at once: with an empty answer at 0 s,
  // "Pending" at 5 s and "Ready" at 10 s, the wait is 10 s. The failing cases list one answer,
  // which is repeated until the two-minute limit.
  const Case cases[] = {
      {"ready at once", {Answer().Stdout("Ready")}, true, std::chrono::seconds(0)},
      {"no status, then pending, then ready",
       {Answer(), Answer().Stdout("Pending"), Answer().Stdout("Ready")},
       true,
       std::chrono::seconds(10)},
      {"not found counts as empty",
       {Answer().Stderr("Error from server (NotFound)\n").Exit(1), Answer().Stdout("Ready")},
       true,
       std::chrono::seconds(5)},
      {"a trailing line feed never matches",
       {Answer().Stdout("Ready\n")},
       false,
       std::chrono::minutes(2)},
      {"case matters", {Answer().Stdout("ready")}, false, std::chrono::minutes(2)},
      {"stderr is not read", {Answer().Stderr("Ready")}, false, std::chrono::minutes(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fakes;
    ChildClock clock(fakes);
    fakes.On("kubectl", c.answers);

    auto o = RunInSpec([] { utils::ValidateFeatureStoreCRStatus(kNs, kCR); });

    EXPECT_EQ(!o.Failed(), c.passes) << o.FailureMessage();
    // Checked for passing and failing cases alike, so a poll that starts late or sleeps once too
    // often is noticed.
    EXPECT_EQ(clock.Elapsed(), c.waited);
    // Only the first command is compared, as the number of polls differs between cases.
    EXPECT_EQ(fakes.Argvs().front(), PhaseArgv());
    if (c.passes) {
      EXPECT_EQ(o.stdoutText,
                "\xE2\x9C\x85 Feature Store CR test-ns-wexel/credit-scoring is in Ready state\n");
    } else {
      EXPECT_THAT(o.FailureMessage(),
                  StartsWith("Feature Store CR did not reach 'Ready' state in time\n"));
      // The success line must not appear after a timeout, so stdout has to be empty.
      EXPECT_EQ(o.stdoutText, "");
    }
  }
}

}  // namespace
