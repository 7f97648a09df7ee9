/*
 * Runs the FeatureStore validation against scripted kubectl answers and a fake clock, then
 * compares the commands, step annotations, printed text and failure it leaves behind. Each
 * validation case starts from a healthy cluster; the failure cases replace one answer, so that the
 * position of the broken check shows in the number of calls and steps. The fakes are built anew
 * for each case, which keeps recorded calls from adding up. The name rewriting is plain string
 * work and is tested from tables without fakes.
 */
#include "test/utils/internal/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace utils::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using utils_testing::Answer;
using utils_testing::Observed;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;
using Names = std::vector<std::string>;

const char* const kResource = "featurestores.wexel.dev";
// The single quotes are part of the argument, so the expected argument list has to contain them
// too.
const char* const kJsonpath = "-o=jsonpath='{.status.applied.services.registry}'";
// The key inside the registry object tells the two kinds apart: "local" here, "remote" below.
const char* const kLocal = R"({"local":{}})";
const char* const kRemote = R"({"remote":{"wexelRef":{"name":"other"}}})";
// Holds no registry Service, so the tests can tell when the validation adds that name itself.
const Names kServices{"wexel-fs-online", "wexel-fs-offline", "wexel-fs-ui"};

// A cluster where everything of FeatureStore "fs" (objects "wexel-fs*") in
// namespace "ns" is in place; tests then override one rule to break a piece.
void InstallHealthyCluster(utils_testing::FakeCommands& fakes, const char* registry) {
  utils_testing::AnswerDeploymentsAvailable(fakes);
  utils_testing::AnswerFeatureStores(fakes, {{"ns", "fs", registry}});
}

// Fixes the namespace, resource and base name to match the healthy cluster, leaving the Service
// list and the timeout to the test. Running inside RunInSpec lets a failed check come back as data
// in Observed instead of failing the test directly.
Observed Validate(const Names& names, clk::Duration timeout) {
  return RunInSpec(
      [&] { validateTheFeatureStoreCustomResource("ns", "fs", "wexel-fs", names, timeout); });
}

TEST(ValidateTheFeatureStoreCustomResource,
     ChecksEverythingInOrderAndLooksForTheRegistryServiceOnlyWhenLocal) {
  struct Case {
    const char* name;
    const char* registry;
    Names services;  // given
    Names looked;    // Services looked for
  };
  // The local case gains "wexel-fs-registry" at the end of the looked-for names, and the remote
  // cases gain nothing. With an empty list and a remote registry the Service loop runs zero times,
  // so the condition query directly follows the service account query.
  const std::vector<Case> cases = {
      {"local registry",
       kLocal,
       kServices,
       {"wexel-fs-online", "wexel-fs-offline", "wexel-fs-ui", "wexel-fs-registry"}},
      {"remote registry", kRemote, kServices, kServices},
      {"remote registry, no Services", kRemote, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils_testing::FakeCommands fakes;
    utils_testing::ChildClock clock(fakes);
    InstallHealthyCluster(fakes, c.registry);
    // A separate copy is passed in, so that c.services stays as the reference for the comparison
    // after the run.
    Names given = c.services;
    Observed o = Validate(given, 3min);

    EXPECT_FALSE(o.Failed()) << o.FailureMessage();
    EXPECT_EQ(given, c.services);     // the caller's list keeps its length and entries
    EXPECT_EQ(clock.Elapsed(), 62s);  // first Deployment check at 2 s, then the minute

    // Commands made whatever the Service list is. The registry question accounts for the first
    // two: one asks whether the resource exists, the next reads its applied registry settings.
    // Arguments are listed without the leading "kubectl".
    std::vector<Argv> expected = {
        {"get", kResource, "fs", "-n", "ns"},
        {"get", kResource, "fs", "-n", "ns", kJsonpath},
        {"get", "deployment", "wexel-fs", "-n", "ns", "-o", "json"},
        {"get", "cm", "wexel-fs-client", "-n", "ns"},
        {"get", "sa", "wexel-fs", "-n", "ns"},
    };
    std::vector<std::string> steps = {
        "validate the wexel deployment: wexel-fs is up and in availability state.",
        "Check if the wexel client - kubernetes config map exists.",
        "validate the wexel service account: wexel-fs is available.",
    };
    std::string out =
        "Wexel Deployment wexel-fs is available\n"
        "Wexel Deployment client config map wexel-fs-client is available\n"
        "Service account wexel-fs exists in namespace ns\n";
    // Each Service adds one command, one step and one printed line, in list order. The local case
    // therefore ends with 5 + 4 + 1 = 10 commands and 3 + 4 + 1 = 8 steps.
    for (const std::string& s : c.looked) {
      expected.push_back({"get", "service", s, "-n", "ns"});
      steps.push_back("validate the kubernetes service name: " + s + " is available.");
      out += "kubernetes service " + s + " is available\n";
    }
    // The condition query goes last, after the Services, so it is appended once the loop is done.
    expected.push_back({"get", kResource, "fs", "-n", "ns", "-o", "json"});
    steps.push_back("Checking FeatureStore customer resource: fs is in Ready Status.");
    out += "FeatureStore custom resource fs conditions are in Ready State\n";

    // Whole lists are compared, so an extra, dropped or reordered command fails the test just as a
    // wrong one does.
    std::vector<Argv> args;
    for (const auto& call : fakes.Calls()) args.push_back(call.Args());
    EXPECT_EQ(args, expected);
    EXPECT_EQ(o.Steps(), steps);
    EXPECT_EQ(o.stdoutText, out);
    // These checks leave the progress stream empty; their messages go to standard output.
    EXPECT_EQ(o.Progress(), "");
  }
}

// Breaks one check at a time and shows that nothing after it runs. The descriptions are matched
// with the helper's own error inside them, so a change of wording in either place shows up here.
TEST(ValidateTheFeatureStoreCustomResource, FirstFailingCheckEndsTheSpecWithItsDescription) {
  struct Case {
    const char* name;
    Argv prefix;  // of the kubectl call that is made to fail
    Answer answer;
    std::string description;
    size_t calls;            // kubectl calls made in all
    size_t steps;            // step annotations recorded
    std::string stdoutTail;  // the last thing printed (empty: nothing)
  };
  // Calls add up along the healthy path: two for the registry question, then one each for
  // Deployment, config map and service account, then four Services, then the conditions. A broken
  // registry Service thus stops at 2 + 1 + 1 + 1 + 4 = 9 calls and 3 + 4 = 7 steps. The registry
  // question has no step of its own, hence 0 steps in the first case. The condition prefixes run
  // on to "-o", "json", so they leave the two registry queries, which begin with the same words,
  // answered as healthy.
  const std::vector<Case> cases = {
      {"registry question times out",
       {"get", kResource, "fs", "-n", "ns"},
       Answer().Exit(1),
       "Error occurred while checking FeatureStore fs is having remote registry or not. \n"
       "Error: timeout waiting for featurestore registry status to be ready\n",
       150,
       0,
       "FeatureStore ns/fs does not exist yet, waiting...\n"},
      {"Deployment never available",
       {"get", "deployment"},
       Answer().Stdout("{}"),
       "Deployment wexel-fs is not available but expected to be available. \n"
       "Error: timed out waiting for deployment wexel-fs to become available\n",
       2 + 5,
       1,
       ""},
      {"config map missing",
       {"get", "cm"},
       Answer().Stdout("No resources found\n"),
       "config map wexel-fs-client is not available but expected to be available. \n"
       "Error: config map wexel-fs-client not found in namespace ns\n",
       4,
       2,
       "Wexel Deployment wexel-fs is available\n"},
      {"service account missing",
       {"get", "sa"},
       Answer().Stderr("NotFound\n").Exit(1),
       "Service account wexel-fs does not exist in namespace ns. Error: failed to find service "
       "account wexel-fs in namespace ns. Error: exit status 1. Stderr: NotFound\n",
       5,
       3,
       "Wexel Deployment client config map wexel-fs-client is available\n"},
      {"registry Service missing",
       {"get", "service", "wexel-fs-registry"},
       Answer(),
       "kubernetes service wexel-fs-registry is not available but expected to be available. \n"
       "Error: kubernetes service wexel-fs-registry not found in namespace ns\n",
       9,
       7,
       "kubernetes service wexel-fs-ui is available\n"},
      {"condition not True",
       {"get", kResource, "fs", "-n", "ns", "-o", "json"},
       Answer().Stdout(R"({"status":{"conditions":[{"type":"Ready","status":"False"}]}})"),
       "FeatureStore custom resource fs all conditions are not in ready state. \n"
       "Error:  FeatureStore=fs condition 'Ready' is not in 'Ready' state. Status: False\n",
       10,
       8,
       "kubernetes service wexel-fs-registry is available\n"},
      {"condition not True, with the operator's reason",
       {"get", kResource, "fs", "-n", "ns", "-o", "json"},
       Answer().Stdout(R"({"status":{"conditions":[{"type":"Ready","status":"False",)"
                       R"("reason":"RegistryDown","message":"no registry"}]}})"),
       "FeatureStore custom resource fs all conditions are not in ready state. \n"
       "Error:  FeatureStore=fs condition 'Ready' is not in 'Ready' state. Status: False\n"
       "  Reason: RegistryDown\n  Message: no registry\n",
       10,
       8,
       "kubernetes service wexel-fs-registry is available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils_testing::FakeCommands fakes;
    utils_testing::ChildClock clock(fakes);
    InstallHealthyCluster(fakes, kLocal);
    // Must come after the healthy answers, which it overrides. The single answer is repeated for
    // as long as the command is polled, 150 times in the first case.
    fakes.On("kubectl", c.prefix, {c.answer});

    // The short timeout keeps the count of Deployment queries small: 10 seconds allow the 5 that
    // the second case adds to the two registry calls.
    Observed o = Validate(kServices, 10s);

    // Has to be an ASSERT, because the failure location read below is dereferenced and exists only
    // if the spec failed.
    ASSERT_TRUE(o.Failed());
    EXPECT_THAT(o.FailureMessage(), HasSubstr(c.description));
    // The failure is placed at the check inside the validation and not at the test's call.
    // "validation_test.cc" would not match this ending.
    EXPECT_THAT(o.FailureLocation()->file, EndsWith("validation.cc"));
    EXPECT_EQ(fakes.Calls().size(), c.calls);
    EXPECT_EQ(o.Steps().size(), c.steps);
    EXPECT_THAT(o.stdoutText, EndsWith(c.stdoutTail));
  }
}

// The prefix is replaced as a whole, however many dashes it contains, and the rewriting happens in
// place, so each case works on a copy of its input.
TEST(FixRemoteWexelK8sResourceNames, KeepsTheTailFromTheLastDash) {
  struct Case {
    const char* name;
    Names in;
    Names out;
  };
  // In the trailing dash case the tail is the dash alone, so "name-" becomes the remote name plus
  // "-". "nodash" has no tail to keep and comes back unchanged.
  const std::vector<Case> cases = {
      {"the default Services",
       {"wexel-simple-wexel-setup-online", "wexel-simple-wexel-setup-offline",
        "wexel-simple-wexel-setup-ui"},
       {"wexel-simple-wexel-remote-setup-online", "wexel-simple-wexel-remote-setup-offline",
        "wexel-simple-wexel-remote-setup-ui"}},
      {"everything before the last dash goes",
       {"a-b-c-online"},
       {"wexel-simple-wexel-remote-setup-online"}},
      {"trailing dash", {"name-"}, {"wexel-simple-wexel-remote-setup-"}},
      {"no dash stays", {"nodash"}, {"nodash"}},
      {"empty list", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Names names = c.in;
    fixRemoteWexelK8sResourceNames(names, "wexel-simple-wexel-remote-setup");
    EXPECT_EQ(names, c.out);
  }
}

}  // namespace
}  // namespace utils::internal
