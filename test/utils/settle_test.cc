/*
 * Checks how the settle mode is chosen and shown, then drives the conditions probe in poll mode
 * against a scripted kubectl. The poll tests share a fixture that puts the poll mode in force and
 * measures time on a fake clock, so a 60-second wait can be asserted exactly. Each of them scripts
 * kubectl's answers, runs the probe, and checks its result together with the time passed, the
 * calls recorded or the progress printed.
 */
#include "test/utils/settle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/spec/runner.h"
#include "test/utils/internal/probes.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using internal::checkIfFeatureStoreCustomResourceConditionsInReady;
using utils_testing::Answer;
using utils_testing::EnvGuard;
using utils_testing::Observed;
using utils_testing::RunInSpec;

// The "Poll" case proves two rules at once: names are case-sensitive, and a bad flag is an error
// even though the variable holds a valid "poll", so there is no falling back from one source to
// the next.
TEST(ChooseSettle, FlagWinsThenTheVariableThenFixed) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::optional<std::string> env;
    Settle want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing given", std::nullopt, std::nullopt, Settle::kFixed, ""},
      {"variable", std::nullopt, "poll", Settle::kPoll, ""},
      {"empty variable counts as unset", std::nullopt, "", Settle::kFixed, ""},
      {"flag over variable", "fixed", "poll", Settle::kFixed, ""},
      {"flag alone", "poll", std::nullopt, Settle::kPoll, ""},
      {"unknown flag value", "Poll", "poll", Settle::kFixed,
       "--settle: unknown settle mode \"Poll\" (want fixed or poll)"},
      {"unknown variable value", std::nullopt, "sleep", Settle::kFixed,
       "E2E_SETTLE: unknown settle mode \"sleep\" (want fixed or poll)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lives for one iteration, so a variable set by one case is put back before the next
    // case starts.
    EnvGuard env(kEnvSettle, c.env);
    SettleChoice got = ChooseSettle(c.flag);
    EXPECT_EQ(got.settle, c.want);
    EXPECT_EQ(got.err.Message(), c.err);
  }
}

TEST(SettleHeader, OnlyThePollModeAddsALine) {
  EXPECT_EQ(SettleHeader(Settle::kFixed), "");
  EXPECT_EQ(SettleHeader(Settle::kPoll),
            "Settle: poll (FeatureStore status conditions read every 2s, for at most 60s)\n");
}

// ---- the conditions probe with --settle=poll ----

const std::string kAllTrue =
    R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"UI","status":"True"}]}})";
// Ready is "True" and comes first, so a probe that looked only at the first condition or only at
// Ready would wrongly pass this answer.
const std::string kRegistryFalse = R"({"status":{"conditions":[{"type":"Ready","status":"True"},)"
                                   R"({"type":"Registry","status":"False"}]}})";
// The leading space belongs to the error text and is compared exactly; the progress line in the
// verbose test shows the same message with just one space after its colon.
const std::string kFalseMessage =
    " FeatureStore=fs condition 'Registry' is not in 'Ready' state. Status: False";

// Puts the poll mode in force for one test and undoes it afterwards. Both the mode and the spec
// options are process-wide, so leaving either changed would leak into tests that run later.
class PollTest : public ::testing::Test {
 protected:
  PollTest() : saved_(spec::CurrentOptions()) { SetSettle(Settle::kPoll); }
  ~PollTest() override {
    SetSettle(Settle::kFixed);
    spec::SetOptions(saved_);
  }

  utils_testing::FakeCommands fakes_;
  // Declared after fakes_ because its constructor asks fakes_ for the state directory, and members
  // are built in declaration order.
  utils_testing::ChildClock clock_{fakes_};
  spec::Options saved_;
};

TEST_F(PollTest, PassesOnTheFirstSettledReadingElseJudgesTheLastAsFixedDoes) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // the last one repeats
    std::string error;            // empty: passes
    // Time on the fake clock from the start to the end of the probe. Readings at 0, 2 and 4 s give
    // 4s, because an answer without Takes adds no time of its own.
    clk::Duration took;
    size_t reads;
  };
  const std::vector<Case> cases = {
      {"settled at once", {Answer().Stdout(kAllTrue)}, "", 0s, 1},
      {"settles on the third reading",
       {Answer().Stdout(kRegistryFalse), Answer().Stdout(kRegistryFalse),
        Answer().Stdout(kAllTrue)},
       "",
       4s,
       3},
      {"an empty list is not settled yet",
       {Answer().Stdout(R"({"status":{"conditions":[]}})"), Answer().Stdout(R"({"metadata":{}})"),
        Answer().Stdout(kAllTrue)},
       "",
       4s,
       3},
      {"kubectl failing and torn JSON are retried",
       {Answer().Stderr("NotFound\n").Exit(1), Answer().Stdout("{\"status\""),
        Answer().Stdout(kAllTrue)},
       "",
       4s,
       3},
      // Readings at 0, 2, ..., 58 s, then the judged one at 60 s.
      {"stays False", {Answer().Stdout(kRegistryFalse)}, kFalseMessage, 60s, 31},
      {"never any condition: judged like fixed, so it passes",
       {Answer().Stdout(R"({"status":{}})")},
       "",
       60s,
       31},
      {"kubectl keeps failing",
       {Answer().Stderr("NotFound\n").Exit(1)},
       "failed to get resource fs in namespace ns. Error: exit status 1. Stderr: NotFound\n",
       60s,
       31},
      // Slow readings start at 0, 25 and 50 s (a missed tick is served at once);
      // the limit has passed when the third ends, so one judged reading follows.
      {"slow kubectl", {Answer().Stdout(kRegistryFalse).Takes(25s)}, kFalseMessage, 100s, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one FakeCommands. Registering the same program and empty prefix again
    // replaces the rule and resets its count, so each case begins at its own first answer.
    fakes_.On("kubectl", c.answers);
    // The call log keeps growing over the cases, so only the calls past this index belong to the
    // current one.
    size_t before = fakes_.Calls().size();
    clk::TimePoint start = clk::Now();
    text::Error err;
    Observed seen =
        RunInSpec([&] { err = checkIfFeatureStoreCustomResourceConditionsInReady("fs", "ns"); });
    EXPECT_EQ(err.Message(), c.error);
    // For the slow case this is four readings of 25 s each: three end at 75 s, past the limit of
    // 60, and the judged one ends at 100.
    EXPECT_EQ(clk::Since(start), c.took);
    std::vector<utils_testing::Call> calls = fakes_.Calls();
    // Fatal on a mismatch, and placed before the loop so that a wrong number of readings is
    // reported once rather than through the arguments of unexpected calls.
    ASSERT_EQ(calls.size() - before, c.reads);
    for (size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].Args(), (std::vector<std::string>{"get", "featurestores.wexel.dev", "fs",
                                                           "-n", "ns", "-o", "json"}));
    }
    EXPECT_EQ(seen.Progress(), "") << "quiet without -v";
    EXPECT_EQ(seen.stdoutText, "");
  }
}

TEST_F(PollTest, FinalReadingDecidesEvenAfterEarlierFailures) {
  // 30 unsettled readings (0..58 s), then the judged one at 60 s sees all True.
  std::vector<Answer> answers(30, Answer().Stdout(kRegistryFalse));
  // As the 31st answer it is reached only by the reading after the polling ones. A probe that
  // reused its last polled result would still see Registry "False" and fail.
  answers.push_back(Answer().Stdout(kAllTrue));
  fakes_.On("kubectl", answers);
  clk::TimePoint start = clk::Now();
  EXPECT_FALSE(checkIfFeatureStoreCustomResourceConditionsInReady("fs", "ns"));
  EXPECT_EQ(clk::Since(start), 60s);
  EXPECT_EQ(fakes_.Calls().size(), 31u);
}

TEST_F(PollTest, VerboseRunSaysWhatEachUnsettledReadingSaw) {
  // Starts from the saved options so that only verbosity differs; the fixture's destructor puts
  // the saved ones back.
  spec::Options verbose = saved_;
  verbose.verbose = true;
  spec::SetOptions(verbose);
  fakes_.On("kubectl", {Answer().Stdout(R"({"status":{}})"), Answer().Stderr("boom\n").Exit(1),
                        Answer().Stdout(kRegistryFalse), Answer().Stdout(kAllTrue)});
  Observed seen = RunInSpec(
      [] { EXPECT_FALSE(checkIfFeatureStoreCustomResourceConditionsInReady("fs", "ns")); });
  // Three lines for four readings: the fourth, at 6 s, finds everything "True" and ends the wait
  // without printing.
  EXPECT_EQ(seen.Progress(),
            "FeatureStore ns/fs not settled after 0s: no conditions yet\n"
            "FeatureStore ns/fs not settled after 2s: failed to get resource fs in namespace ns. "
            "Error: exit status 1. Stderr: boom\n"
            "FeatureStore ns/fs not settled after 4s: FeatureStore=fs condition 'Registry' is not "
            "in 'Ready' state. Status: False\n");
  EXPECT_EQ(seen.stdoutText, "");
}

}  // namespace
}  // namespace utils
