/*
 * Tests the wait for a Deployment against a scripted kubectl, on a simulated clock that makes
 * minutes of polling cheap and lets elapsed times be compared exactly. Each test queues answers in
 * fakes_, runs the wait, then checks the returned error, the simulated time taken, the commands
 * started and the text printed. Polls fall at 2, 4, 6 seconds and so on, so the time taken also
 * tells which attempt ended the wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/k8s/deployment.h"
#include "test/utils/test_util.h"
#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using utils_testing::Answer;
using utils_testing::Observed;
using utils_testing::RunInSpec;

const std::string& kAvailable = utils_testing::kAvailableDeployment;
// The wait prints this followed by the attempt's stderr and a line feed of its own.
const std::string kNotFoundLine =
    "Deployment not yet found, we may try again to find the updated status: ";

class DeploymentWaitTest : public ::testing::Test {
 protected:
  struct Outcome {
    text::Error err;
    clk::Duration took{};
    Observed observed;
  };
  // Runs the wait inside a captured spec and measures it on clk, the same clock the wait sleeps
  // on.
  Outcome Wait(clk::Duration timeout) {
    Outcome o;
    clk::TimePoint start = clk::Now();
    o.observed =
        RunInSpec([&] { o.err = CheckIfDeploymentExistsAndAvailable("ns", "app", timeout); });
    o.took = clk::Since(start);
    return o;
  }

  // Must stay declared before clock_, which is built from it and has to be destroyed first.
  utils_testing::FakeCommands fakes_;
  utils_testing::ChildClock clock_{fakes_};
};

TEST_F(DeploymentWaitTest, FirstCheckComesOneIntervalAfterTheCall) {
  utils_testing::EnvGuard go("GO111MODULE", "off");
  fakes_.On("kubectl", {Answer().Stdout(kAvailable)});
  Outcome o = Wait(3min);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.took, 2s);
  std::vector<utils_testing::Call> calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv,
              ElementsAre("kubectl", "get", "deployment", "app", "-n", "ns", "-o", "json"));
  // A direct child: our cwd and environment as they are, nothing logged.
  EXPECT_EQ(calls[0].cwd, std::filesystem::current_path().string());
  EXPECT_EQ(calls[0].Getenv("GO111MODULE"), "off");
  EXPECT_EQ(o.observed.Progress(), "");
  EXPECT_EQ(o.observed.stdoutText, "");
}

TEST_F(DeploymentWaitTest, OnlyAnExactAvailableTrueConditionCounts) {
  struct Case {
    const char* name;
    std::string json;
  };
  // Every row decodes without error, so each answer means "not yet" and polling goes on to the
  // deadline. The comparison is exact, including upper and lower case.
  const std::vector<Case> cases = {
      {"Available False", R"({"status":{"conditions":[{"type":"Available","status":"False"}]}})"},
      {"Available Unknown",
       R"({"status":{"conditions":[{"type":"Available","status":"Unknown"}]}})"},
      {"lower-case type", R"({"status":{"conditions":[{"type":"available","status":"True"}]}})"},
      {"lower-case status", R"({"status":{"conditions":[{"type":"Available","status":"true"}]}})"},
      {"True on another type",
       R"({"status":{"conditions":[{"type":"Progressing","status":"True"}]}})"},
      {"no conditions", R"({"status":{"replicas":1}})"},
      {"no status", R"({"metadata":{"name":"app"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.On("kubectl", {Answer().Stdout(c.json)});
    // The call log keeps growing over the rows, so each row counts only what it added.
    size_t before = fakes_.Calls().size();
    Outcome o = Wait(10s);
    EXPECT_EQ(o.err.Message(), "timed out waiting for deployment app to become available");
    EXPECT_EQ(o.took, 10s);
    // The tick at 10 s coincides with the deadline and still gets its attempt.
    EXPECT_EQ(fakes_.Calls().size() - before, 5u);  // at 2, 4, 6, 8 and 10 seconds
    EXPECT_EQ(o.observed.stdoutText, "");
  }
}

TEST_F(DeploymentWaitTest, FailedQueriesPrintOnlyThatAttemptsStderrAndGoOn) {
  // One attempt exits with 1, one dies from a signal and the third succeeds, at 2, 4 and 6
  // seconds. Both kinds of failure are retried.
  fakes_.On("kubectl",
            {Answer().Stdout("partial").Stderr("Error from server (NotFound): app\n").Exit(1),
             Answer().Stderr("connection refused").KillSelf(SIGTERM), Answer().Stdout(kAvailable)});
  Outcome o = Wait(3min);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.took, 6s);
  // The first stderr already ends in a line feed, so the added one leaves a blank line; the second
  // has none. The "partial" on stdout must not show up.
  EXPECT_EQ(o.observed.stdoutText, kNotFoundLine + "Error from server (NotFound): app\n\n" +
                                       kNotFoundLine + "connection refused\n");
}

TEST_F(DeploymentWaitTest, KubectlThatCannotStartCountsAsNotFoundUntilTheDeadline) {
  // No kubectl answer was set up, so starting it fails with empty stderr. The attempts at 2 and 4
  // seconds each print the bare line, and the deadline at 5 comes before the third.
  Outcome o = Wait(5s);
  EXPECT_EQ(o.err.Message(), "timed out waiting for deployment app to become available");
  EXPECT_EQ(o.took, 5s);
  EXPECT_EQ(o.observed.stdoutText, kNotFoundLine + "\n" + kNotFoundLine + "\n");
}

TEST_F(DeploymentWaitTest, UndecodableOutputEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"not JSON", "deployment.apps/app"},
      {"wrong type", R"({"status":{"conditions":"Available"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k8s::Deployment d;
    text::Error decodeErr = k8s::DecodeDeployment(c.out, &d);
    // Guards the test itself: a row that decoded after all would prove nothing.
    ASSERT_TRUE(decodeErr);
    // The second answer is a trap: if a decoding error were retried, the wait would succeed at 4 s
    // instead of failing at 2 s.
    fakes_.On("kubectl", {Answer().Stdout(c.out), Answer().Stdout(kAvailable)});
    Outcome o = Wait(3min);
    EXPECT_EQ(o.err.Message(), "failed to parse deployment JSON: " + decodeErr.Message());
    EXPECT_EQ(o.took, 2s);
  }
}

TEST_F(DeploymentWaitTest, TimeoutShorterThanTheIntervalRunsNoCommand) {
  fakes_.On("kubectl", {Answer().Stdout(kAvailable)});
  // The deadline at 1.5 s passes before the first tick at 2 s, so even a Deployment that is ready
  // is never asked about.
  Outcome o = Wait(1500ms);
  EXPECT_EQ(o.err.Message(), "timed out waiting for deployment app to become available");
  EXPECT_EQ(o.took, 1500ms);
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(DeploymentWaitTest, SlowAttemptIsFollowedByOneImmediateAttemptNotABurst) {
  // The first attempt (at 2 s) takes 5 s. The next one starts at once, at 7 s;
  // the one after keeps the 2-second grid, at 8 s. Queued ticks would give 7 s twice.
  fakes_.On("kubectl", {Answer().Stderr("slow").Exit(1).Takes(5s), Answer().Stderr("no").Exit(1),
                        Answer().Stdout(kAvailable)});
  Outcome o = Wait(3min);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.took, 8s);
  EXPECT_EQ(fakes_.Calls().size(), 3u);
}

TEST_F(DeploymentWaitTest, InterruptEndsTheWait) {
  fakes_.On("kubectl", {Answer().Stdout("{}")});
  // Requested before the call, so the first wait for a tick throws and no command is started.
  clk::RequestInterrupt();
  EXPECT_THROW((void)CheckIfDeploymentExistsAndAvailable("ns", "app", 3min), clk::Interrupted);
  // The request is not tied to this fixture, so it is withdrawn before another test waits on the
  // clock.
  clk::ClearInterrupt();
  EXPECT_TRUE(fakes_.Calls().empty());
}

}  // namespace
}  // namespace utils
