/*
 * Checks the kubectl-backed probes against scripted child processes and a controlled clock, so
 * waits of minutes can be compared as exact durations. A test scripts kubectl's answers with On,
 * calls a probe, then compares the error text, the recorded argv and the elapsed time. Where
 * printed output matters, the call goes through RunInSpec, which captures it. The remote-registry
 * tests share Ask, which gathers the answer, the time taken and the output of one question.
 */
#include "test/utils/internal/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "api/v1/featurestore_types.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace utils::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using utils_testing::Answer;
using utils_testing::Observed;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

const char* const kResource = "featurestores.wexel.dev";
// The single quotes are part of the argument, so the JSON can come back wrapped in them and the
// probe has to strip them before decoding.
const char* const kJsonpath = "-o=jsonpath='{.status.applied.services.registry}'";
const Argv kExistsPrefix{"get", kResource, "fs", "-n", "ns"};
// Every command that matches this prefix also matches kExistsPrefix. Each test that scripts both
// registers this one second.
const Argv kRegistryPrefix{"get", kResource, "fs", "-n", "ns", kJsonpath};

class ProbesTest : public ::testing::Test {
 protected:
  utils_testing::FakeCommands fakes_;
  // Built from fakes_, so it must stay declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  utils_testing::ChildClock clock_{fakes_};
};

// ---- existence probes ----

TEST_F(ProbesTest, ExistenceProbesLookForTheNameInTheListing) {
  struct Probe {
    const char* kind;
    std::function<text::Error(std::string_view, std::string_view)> call;
    const char* what;  // as the error texts name it
  };
  const std::vector<Probe> probes = {
      {"sa", checkIfServiceAccountExists, "service account"},
      {"cm", checkIfConfigMapExists, "config map"},
      {"service", checkIfKubernetesServiceExists, "kubernetes service"},
  };
  struct Outcome {
    const char* name;
    Answer answer;
    std::string error;  // {0}: what; empty: passes
  };
  // The name is searched as plain text in stdout only, so "obj-extra 1m" passes for obj while the
  // same name on stderr does not. The failing case prints obj on stdout as well, which shows that
  // the exit status is judged before the listing.
  const std::vector<Outcome> outcomes = {
      {"listed", Answer().Stdout("NAME   AGE\nobj    1m\n"), ""},
      {"longer name containing it", Answer().Stdout("obj-extra 1m\n"), ""},
      {"not in the listing", Answer().Stdout("other 1m\n"), "{0} obj not found in namespace ns"},
      {"listed on stderr only", Answer().Stderr("obj\n"), "{0} obj not found in namespace ns"},
      {"kubectl fails", Answer().Stdout("obj").Stderr("Error from server (NotFound)\n").Exit(1),
       "failed to find {0} obj in namespace ns. Error: exit status 1. Stderr: Error from server "
       "(NotFound)\n"},
  };
  for (const Probe& p : probes) {
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(std::string(p.kind) + ": " + o.name);
      // The fake lives for the whole test, so each pass scripts kubectl anew and the newest answer
      // has to replace the one from the pass before.
      fakes_.On("kubectl", {o.answer});
      text::Error err;
      Observed seen = RunInSpec([&] { err = p.call("ns", "obj"); });
      // The pattern is picked at run time, so fmt needs runtime() to accept it. For "cm" and "not
      // in the listing" it gives "config map obj not found in namespace ns".
      EXPECT_EQ(err.Message(), o.error.empty() ? "" : fmt::format(fmt::runtime(o.error), p.what));
      EXPECT_THAT(fakes_.Argvs().back(), ElementsAre("kubectl", "get", p.kind, "obj", "-n", "ns"));
      EXPECT_EQ(seen.stdoutText, "");
      EXPECT_EQ(seen.Progress(), "");
    }
  }
}

// Nothing is scripted for kubectl here, so the child never starts. The error then carries the
// lookup failure where an exit status would stand, and the stderr part stays empty.
TEST_F(ProbesTest, ExistenceProbeWithoutKubectlReportsTheStartFailure) {
  text::Error err = checkIfConfigMapExists("ns", "obj");
  EXPECT_EQ(err.Message(),
            "failed to find config map obj in namespace ns. Error: exec: \"kubectl\": executable "
            "file not found in $PATH. Stderr: ");
}

// ---- conditions probe ----

TEST_F(ProbesTest, ConditionsProbeWaitsAMinuteThenWantsEveryConditionTrue) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: passes
  };
  // A missing status or an empty list passes, as no condition contradicts readiness. Only the
  // exact text "True" counts, and the first condition that differs is the one reported: with
  // Registry and X both False, X is not mentioned. Further lines of a message are indented by four
  // spaces, under their "Message:" line.
  const std::vector<Case> cases = {
      {"empty list", Answer().Stdout(R"({"status":{"conditions":[]}})"), ""},
      {"no status", Answer().Stdout(R"({"metadata":{"name":"fs"}})"), ""},
      {"all True",
       Answer().Stdout(R"({"status":{"conditions":[{"type":"Ready","status":"True"},)"
                       R"({"type":"Registry","status":"True"}]}})"),
       ""},
      {"second False",
       Answer().Stdout(R"({"status":{"conditions":[{"type":"Ready","status":"True"},)"
                       R"({"type":"Registry","status":"False"},{"type":"X","status":"False"}]}})"),
       " FeatureStore=fs condition 'Registry' is not in 'Ready' state. Status: False"},
      // The operator's own words come under the judgement, which stays as it was.
      {"False with a reason and a two-line message",
       Answer().Stdout(R"({"status":{"conditions":[{"type":"Registry","status":"False",)"
                       R"("reason":"Failed","message":"registry unreachable\nretrying"}]}})"),
       " FeatureStore=fs condition 'Registry' is not in 'Ready' state. Status: False\n"
       "  Reason: Failed\n  Message: registry unreachable\n    retrying"},
      {"False with a reason only",
       Answer().Stdout(
           R"({"status":{"conditions":[{"type":"Registry","status":"False","reason":"Failed"}]}})"),
       " FeatureStore=fs condition 'Registry' is not in 'Ready' state. Status: False\n"
       "  Reason: Failed"},
      {"lower-case true",
       Answer().Stdout(R"({"status":{"conditions":[{"type":"Ready","status":"true"}]}})"),
       " FeatureStore=fs condition 'Ready' is not in 'Ready' state. Status: true"},
      {"kubectl fails", Answer().Stdout("x").Stderr("NotFound\n").Exit(1),
       "failed to get resource fs in namespace ns. Error: exit status 1. Stderr: NotFound\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.On("kubectl", {c.answer});
    clk::TimePoint start = clk::Now();
    // The resource name comes first here, whereas the existence probes and the registry question
    // take the namespace first.
    text::Error err = checkIfFeatureStoreCustomResourceConditionsInReady("fs", "ns");
    EXPECT_EQ(err.Message(), c.error);
    // The minute passes in every case, including those that pass, so it is one fixed wait and not
    // a poll that ends early.
    EXPECT_EQ(clk::Since(start), 60s);
    EXPECT_THAT(fakes_.Argvs().back(),
                ElementsAre("kubectl", "get", kResource, "fs", "-n", "ns", "-o", "json"));
  }
}

TEST_F(ProbesTest, ConditionsProbeReportsUndecodableJson) {
  const std::string out = R"({"status":{"conditions":{}}})";
  v1::FeatureStore fs;
  text::Error decodeErr = v1::Decode(out, &fs);
  // Guards the premise: an object where a list belongs must really fail to decode. Taking the
  // expected text from the decoder keeps its wording out of this test.
  ASSERT_TRUE(decodeErr);
  fakes_.On("kubectl", {Answer().Stdout(out)});
  EXPECT_EQ(checkIfFeatureStoreCustomResourceConditionsInReady("fs", "ns").Message(),
            "failed to parse the resource JSON. Error: " + decodeErr.Message());
}

// ---- remote-registry question ----

struct Asked {
  RemoteRegistryAnswer answer;
  clk::Duration took{};
  Observed observed;
};
Asked Ask() {
  Asked a;
  clk::TimePoint start = clk::Now();
  // Namespace and name are fixed to the values in kExistsPrefix and kRegistryPrefix, so scripted
  // answers match only while these agree.
  a.observed = RunInSpec([&] { a.answer = isFeatureStoreHavingRemoteRegistry("ns", "fs"); });
  a.took = clk::Since(start);
  return a;
}

TEST_F(ProbesTest, RegistryQuestionAnswersFromTheAppliedRegistry) {
  struct Case {
    const char* name;
    std::string printed;  // by the jsonpath query
    bool remote;
  };
  // The two remote forms follow different rules. A hostname counts as soon as it is present and
  // not null, even when empty, while a wexelRef needs a name that is not empty.
  const std::vector<Case> cases = {
      {"hostname, in quotes", R"('{"remote":{"hostname":"reg.ns.svc:80"}}')", true},
      {"empty hostname", R"({"remote":{"hostname":""}})", true},
      {"null hostname counts as absent", R"({"remote":{"hostname":null}})", false},
      {"wexelRef with a name", R"({"remote":{"wexelRef":{"name":"simple-wexel-setup"}}})", true},
      {"wexelRef with an empty name", R"({"remote":{"wexelRef":{"name":""}}})", false},
      {"empty remote", R"({"remote":{}})", false},
      {"local", R"({"local":{"persistence":{}}})", false},
      {"quote runs and blanks around", " \n''{\"remote\":{\"hostname\":\"h\"}}''\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.On("kubectl", kExistsPrefix, {Answer().Stdout("fs  1m\n")})
        .On("kubectl", kRegistryPrefix,
            {Answer().Stderr("Warning: deprecated\n").Stdout(c.printed)});
    // The call log grows across the cases, so the two calls of this pass are found by their offset
    // from its size beforehand.
    size_t before = fakes_.Calls().size();
    Asked a = Ask();
    EXPECT_FALSE(a.answer.err) << a.answer.err.Message();
    EXPECT_EQ(a.answer.remote, c.remote);
    EXPECT_EQ(a.took, 0s);
    std::vector<utils_testing::Call> calls = fakes_.Calls();
    ASSERT_EQ(calls.size() - before, 2u);
    EXPECT_EQ(calls[before].Args(), kExistsPrefix);
    EXPECT_EQ(calls[before + 1].Args(), kRegistryPrefix);  // the quotes reach kubectl
    // Neither child's output reaches our stdout; stderr does not spoil the JSON.
    EXPECT_EQ(a.observed.stdoutText, "");
    EXPECT_EQ(a.observed.Progress(), "");
  }
}

TEST_F(ProbesTest, RegistryQuestionRetriesEveryTwoSecondsUntilTheStatusIsFilledIn) {
  // The last answer of a list serves all later calls, so the store exists from the third attempt
  // on, even with nothing on stdout: the exit status alone decides. Attempts three to six then
  // meet quotes only, blanks only, a failing exit and a killed child, and the seventh gets the
  // registry.
  fakes_
      .On("kubectl", kExistsPrefix,
          {Answer().Stderr("NotFound").Exit(1), Answer().Exit(1), Answer()})
      .On("kubectl", kRegistryPrefix,
          {Answer().Stdout("''"), Answer().Stdout("  \n"), Answer().Exit(1),
           Answer().KillSelf(SIGKILL), Answer().Stdout(R"('{"remote":{"hostname":"h"}}')")});
  Asked a = Ask();
  EXPECT_FALSE(a.answer.err);
  EXPECT_TRUE(a.answer.remote);
  EXPECT_EQ(a.took, 12s);  // two missing, two empty, two unsuccessful: six sleeps
  // Only the two attempts that miss the store print a line; waiting for the registry status is
  // silent.
  EXPECT_EQ(a.observed.stdoutText,
            "FeatureStore ns/fs does not exist yet, waiting...\n"
            "FeatureStore ns/fs does not exist yet, waiting...\n");
}

TEST_F(ProbesTest, RegistryQuestionReturnsTheDecoderErrorAtOnce) {
  const std::string printed = R"({"remote":{"hostname":5}})";
  v1::Registry reg;
  text::Error decodeErr = v1::Decode(printed, &reg);
  ASSERT_TRUE(decodeErr);
  fakes_.On("kubectl", kExistsPrefix, {Answer()})
      .On("kubectl", kRegistryPrefix, {Answer().Stdout(printed)});
  Asked a = Ask();
  EXPECT_FALSE(a.answer.remote);
  // Passed on without the prefix that the conditions probe adds. The two calls below show that bad
  // JSON is not retried, unlike empty output.
  EXPECT_EQ(a.answer.err.Message(), decodeErr.Message());
  EXPECT_EQ(fakes_.Calls().size(), 2u);
}

TEST_F(ProbesTest, RegistryQuestionStopsWhenKubectlCannotStart) {
  // A kubectl that cannot start ends the question at once, while one that exits with an error is
  // asked again after two seconds.
  fakes_.On("kubectl", kExistsPrefix, {Answer().Vanish()});
  Asked a = Ask();
  EXPECT_FALSE(a.answer.remote);
  EXPECT_TRUE(a.answer.err.IsStartFailure());
  EXPECT_EQ(a.took, 0s);
}

TEST_F(ProbesTest, RegistryQuestionGivesUpAfterFiveMinutes) {
  fakes_.On("kubectl", {Answer().Stderr("NotFound").Exit(1)});
  Asked a = Ask();
  EXPECT_FALSE(a.answer.remote);
  EXPECT_EQ(a.answer.err.Message(), "timeout waiting for featurestore registry status to be ready");
  // 150 attempts with a two-second sleep after each make 300 s, and no further attempt starts at
  // the limit itself.
  EXPECT_EQ(a.took, 5min);
  std::string line = "FeatureStore ns/fs does not exist yet, waiting...\n";
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += line;  // at 0, 2, ..., 298 s
  EXPECT_EQ(a.observed.stdoutText, expected);
}

TEST_F(ProbesTest, RegistryQuestionChecksTheLimitOnlyWhenAnAttemptStarts) {
  // The attempt starts in time; its slow existence query ends past the limit,
  // and the attempt still finishes and answers.
  fakes_.On("kubectl", kExistsPrefix, {Answer().Takes(301s)})
      .On("kubectl", kRegistryPrefix, {Answer().Stdout(R"({"remote":{"hostname":"h"}})")});
  Asked a = Ask();
  EXPECT_FALSE(a.answer.err);
  EXPECT_TRUE(a.answer.remote);
  // All of it is the existence query: no sleep is added, and the registry query still runs past
  // the 300 s limit.
  EXPECT_EQ(a.took, 301s);
}

}  // namespace
}  // namespace utils::internal
