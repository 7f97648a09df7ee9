// The real spec tree, built and run in-process against fake commands under a
// fake clock: the order of hooks, specs and cleanups, what an ordered
// container does after a failure, and the OpenShift switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pkg/expect/expect.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using utils_testing::Answer;
using utils_testing::ChildClock;
using utils_testing::EnvGuard;
using utils_testing::FakeCommands;

// Compared character for character with the registered texts, so the double space in the second
// entry has to stay.
const std::vector<std::string> kSpecTexts = {
    "Should be able to deploy and run a TesDefaultWexelCR successfully",
    "Should be able to deploy and run a TestRemoteRegistryWexelCR  successfully",
    "Should be able to apply and run a TestApplyAndMaterializeWexelDefinitions materialize "
    "feature store definitions using CronJob successfully"};

// Runs the registered tree inside the test process and returns its report. The fail handler is set
// first, because expect reports failures through it; the runner's output goes to a temporary file
// and captured stdout, both thrown away, so the cases judge the report and the recorded commands
// alone.
spec::SuiteReport RunTree(bool dryRun = false) {
  expect::RegisterFailHandler(&spec::Fail);
  spec::Options options;
  std::FILE* report = std::tmpfile();
  options.out = report;
  options.handleSignals = false;
  options.noColor = true;
  options.dryRun = dryRun;
  testing::internal::CaptureStdout();
  spec::SuiteReport r = spec::Run("e2e suite", spec::Registered(), options);
  // Ends the capture begun above; the text is dropped on purpose. GoogleTest allows one stdout
  // capture at a time, so leaving it open would break the next RunTree.
  testing::internal::GetCapturedStdout();
  // Closing waits until Run has returned, since the runner was given this stream; the temporary
  // file disappears with it.
  std::fclose(report);
  return r;
}

// The calls that change something, as command lines.
std::vector<std::string> Changes(const FakeCommands& fakes) {
  std::vector<std::string> out;
  for (const auto& call : fakes.Calls()) {
    std::vector<std::string> a = call.Args();
    // These kubectl calls are left out, so the expected lists stay the same however many of them
    // the tree makes. Calls of other programs are kept whatever their arguments. A kubectl call
    // must have at least one argument, as a[0] is read directly.
    if (call.program == "kubectl" &&
        (a[0] == "get" || a[0] == "exec" || a[0] == "logs" || a[0] == "wait")) {
      continue;
    }
    std::string line = call.program;
    // Arguments are joined by single spaces without quoting: {"create", "ns", "x"} gives "kubectl
    // create ns x".
    for (const std::string& arg : a) line += " " + arg;
    out.push_back(line);
  }
  return out;
}

std::vector<spec::State> States(const spec::SuiteReport& r) {
  std::vector<spec::State> out;
  for (const auto& s : r.specs) out.push_back(s.state);
  return out;
}

const std::string kDefaultYaml =
    "test/testdata/wexel_integration_test_crs/v1_default_featurestore.yaml";
const std::string kRemoteYaml =
    "test/testdata/wexel_integration_test_crs/v1_remote_registry_featurestore.yaml";
// In the order the before-all hook issues them. The build failure test below picks entries 0 and
// 1, the namespace and the image build, by index, so a new step has to keep those two in front or
// change that test.
const std::vector<std::string> kDeployOperator = {
    "kubectl create ns wexel-operator-system",
    "make docker-build IMG=localhost/wexel-operator:v0.0.1",
    "kind load docker-image localhost/wexel-operator:v0.0.1 --name kind",
    "make wexel-ci-dev-docker-img",
    "docker image tag wexeldev/feature-server:dev localhost/wexeldev/feature-server:dev",
    "kind load docker-image localhost/wexeldev/feature-server:dev --name kind",
    "make install",
    "make deploy IMG=localhost/wexel-operator:v0.0.1 FS_IMG=localhost/wexeldev/feature-server:dev"};
const std::string kUndeploy =
    "kubectl delete deployment wexel-operator-controller-manager -n wexel-operator-system";
const std::string kDeleteTestNs = "kubectl delete ns test-ns-wexel --timeout=180s";
const std::string kDeleteRemoteNs = "kubectl delete ns test-ns-remote-registry --timeout=180s";

TEST(Tree, DryRunListsTheThreeSpecsInOrderAndTouchesNothing) {
  FakeCommands fakes;
  EnvGuard env("RUN_ON_OPENSHIFT_CI", std::nullopt);

  spec::SuiteReport r = RunTree(/*dryRun=*/true);

  std::vector<std::string> texts;
  for (const auto& s : r.specs) {
    texts.push_back(s.text);
    EXPECT_EQ(s.containers, (std::vector<std::string>{"controller", "Operator E2E Tests"}));
  }
  EXPECT_EQ(texts, kSpecTexts);
  EXPECT_TRUE(fakes.Calls().empty());
}

// The same through the executable: its dry run names the three specs, in
// order, and nothing else.
TEST(Tree, ExecutableDryRunListsExactlyTheThreeSpecs) {
  proc::Result r =
      proc::Run(proc::Command{.program = E2E_PATH, .args = {E2E_PATH, "--dry-run", "--no-color"}},
                proc::Capture::kCombined);
  ASSERT_FALSE(r.error) << r.out;
  std::size_t at = 0;
  for (const std::string& text : kSpecTexts) {
    std::size_t found = r.out.find("Operator E2E Tests " + text + "\n", at);
    ASSERT_NE(found, std::string::npos) << text << " not after offset " << at << " in:\n" << r.out;
    // `found` is the start of the 19-character prefix, so `at` lands 20 characters before the end
    // of the match, counting the newline. That is still beyond the match's start, so the next
    // search cannot return it again and has to find its text later in the output.
    at = found + text.size();
  }
  // The loop above would not notice an extra spec; a fourth [DRY-RUN] marker raises this count to
  // 4.
  std::size_t listed = 0;
  for (std::size_t p = r.out.find("[DRY-RUN]"); p != std::string::npos;
       p = r.out.find("[DRY-RUN]", p + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 3u) << r.out;
}

TEST(Tree, FullRunDeploysRunsTheThreeSpecsAndTearsDown) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  EnvGuard env("RUN_ON_OPENSHIFT_CI", std::nullopt);
  EnvGuard kind("KIND_CLUSTER", std::nullopt);
  utils_testing::AnswerHealthyCluster(fakes);

  spec::SuiteReport r = RunTree();

  // The message is built with guards, because a failed run may have no specs or no failure on the
  // first one.
  ASSERT_TRUE(r.succeeded) << (r.specs.empty() || r.specs[0].failures.empty()
                                   ? ""
                                   : r.specs[0].failures[0].message);
  std::vector<std::string> want = kDeployOperator;
  // Added to the 8 deploy commands, these 14 make 22 in all. Spec 2 applies the default store
  // anew, since spec 1 deleted it, and deletes it after the remote store that refers to its
  // registry.
  want.insert(
      want.end(),
      {"kubectl create ns test-ns-wexel",
       // spec 1
       "kubectl apply -f " + kDefaultYaml + " -n test-ns-wexel",
       "kubectl delete -f " + kDefaultYaml + " -n test-ns-wexel",
       // spec 2, its cleanup last
       "kubectl apply -f " + kDefaultYaml + " -n test-ns-wexel",
       "kubectl create ns test-ns-remote-registry",
       "kubectl apply -f " + kRemoteYaml + " -n test-ns-remote-registry",
       "kubectl delete -f " + kRemoteYaml + " -n test-ns-remote-registry",
       "kubectl delete -f " + kDefaultYaml + " -n test-ns-wexel", kDeleteRemoteNs,
       // spec 3
       "kubectl apply -n test-ns-wexel -f test/testdata/wexel_integration_test_crs/postgres.yaml "
       "-f test/testdata/wexel_integration_test_crs/redis.yaml",
       "kubectl apply -n test-ns-wexel -f test/testdata/wexel_integration_test_crs/wexel.yaml",
       "kubectl create job --from=cronjob/wexel-credit-scoring wexel-test-apply -n test-ns-wexel",
       // after-all
       kUndeploy, kDeleteTestNs});
  EXPECT_EQ(Changes(fakes), want);
  // The last spec carries the after-all hook's step annotations.
  ASSERT_EQ(r.specs.size(), 3u);
  EXPECT_EQ(r.specs[2].steps.back().text, "Deleting test namespace: test-ns-wexel");
  EXPECT_EQ(r.specs[0].steps.front().text, "creating manager namespace");
}

TEST(Tree, BeforeAllFailureFailsSpecOneSkipsTheRestAndStillTearsDown) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  EnvGuard env("RUN_ON_OPENSHIFT_CI", std::nullopt);
  EnvGuard kind("KIND_CLUSTER", std::nullopt);
  utils_testing::AnswerHealthyCluster(fakes);
  fakes.On("make", {"docker-build"}, {Answer().Stderr("docker: command not found\n").Exit(2)});

  spec::SuiteReport r = RunTree();

  EXPECT_FALSE(r.succeeded);
  EXPECT_EQ(States(r), (std::vector<spec::State>{spec::State::kFailed, spec::State::kSkipped,
                                                 spec::State::kSkipped}));
  ASSERT_FALSE(r.specs[0].failures.empty());
  EXPECT_THAT(r.specs[0].failures[0].message,
              HasSubstr("make docker-build IMG=localhost/wexel-operator:v0.0.1 failed with error: "
                        "(exit status 2) docker: command not found"));
  EXPECT_EQ(r.specs[1].skipReason, spec::kSkipOrdered);
  EXPECT_EQ(r.specs[2].skipReason, spec::kSkipOrdered);
  // No test namespace created, no spec body run; the after-all hook still ran.
  EXPECT_EQ(Changes(fakes), (std::vector<std::string>{kDeployOperator[0], kDeployOperator[1],
                                                      kUndeploy, kDeleteTestNs}));
}

// Present with any value, also empty or "false", means: deployed by the
// environment. Only the test namespace is created and deleted.
TEST(Tree, OpenShiftCIPresentSkipsDeployAndUndeploy) {
  for (const char* value : {"", "false", "true"}) {
    SCOPED_TRACE(value);
    FakeCommands fakes;
    ChildClock clock(fakes);
    // The std::string turns "" into a present but empty variable, in contrast to the std::nullopt
    // of the other tests.
    EnvGuard env("RUN_ON_OPENSHIFT_CI", std::string(value));
    utils_testing::AnswerHealthyCluster(fakes);
    // A failing first spec, so the after-all hook comes right after it.
    fakes.On("kubectl", {"apply"}, {Answer().Stderr("error: no matches for kind\n").Exit(1)});

    spec::SuiteReport r = RunTree();

    EXPECT_EQ(States(r), (std::vector<spec::State>{spec::State::kFailed, spec::State::kSkipped,
                                                   spec::State::kSkipped}));
    EXPECT_EQ(Changes(fakes),
              (std::vector<std::string>{"kubectl create ns test-ns-wexel",
                                        "kubectl apply -f " + kDefaultYaml + " -n test-ns-wexel",
                                        kDeleteTestNs}));
    // Goes over the full call list, because Changes drops `get` and `wait`. The second argument
    // holds the resource kind, as in `kubectl delete deployment ...`, so every recorded call needs
    // at least two arguments.
    for (const auto& call : fakes.Calls()) {
      EXPECT_NE(call.Args()[1], "deployment") << "no wait for the controller manager";
    }
  }
}

TEST(Tree, LeftOverTestNamespaceFailsTheBeforeAllHook) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  // With the deployment switched off, creating the test namespace is the first change, so the hook
  // fails there and nowhere earlier.
  EnvGuard env("RUN_ON_OPENSHIFT_CI", "");
  utils_testing::AnswerHealthyCluster(fakes);
  fakes.On("kubectl", {"create", "ns", "test-ns-wexel"},
           {Answer().Stderr("Error from server (AlreadyExists)\n").Exit(1)});

  spec::SuiteReport r = RunTree();

  ASSERT_FALSE(r.specs[0].failures.empty());
  EXPECT_THAT(r.specs[0].failures[0].message,
              StartsWith("failed to create namespace test-ns-wexel\nUnexpected error:\n"));
  // The failure is listed under the first spec, but its node still tells that the hook raised it.
  EXPECT_EQ(r.specs[0].failures[0].node, spec::NodeKind::kBeforeAll);
  EXPECT_EQ(Changes(fakes),
            (std::vector<std::string>{"kubectl create ns test-ns-wexel", kDeleteTestNs}));
}

// Spec 2 fails in its remote validation: the after-all hook ends that spec and
// the remote namespace cleanup runs after it; spec 3 never runs.
TEST(Tree, RemoteNamespaceCleanupRunsAfterTheHookWhenSpecTwoFails) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  EnvGuard env("RUN_ON_OPENSHIFT_CI", std::nullopt);
  EnvGuard kind("KIND_CLUSTER", std::nullopt);
  utils_testing::AnswerHealthyCluster(fakes);
  // The answer is bound to the remote namespace, so the same query for the default store stays
  // healthy and spec 1 passes. The text is not valid JSON, which makes the validation fail after
  // the remote store was applied.
  fakes.On("kubectl",
           {"get", "featurestores.wexel.dev", "simple-wexel-remote-setup", "-n",
            "test-ns-remote-registry", utils_testing::kRegistryQuery},
           {Answer().Stdout("'{not json'")});

  spec::SuiteReport r = RunTree();

  EXPECT_EQ(States(r), (std::vector<spec::State>{spec::State::kPassed, spec::State::kFailed,
                                                 spec::State::kSkipped}));
  std::vector<std::string> changes = Changes(fakes);
  // Stepping back five entries needs a list that long; the 8 deploy commands alone provide it. No
  // `kubectl delete -f` appears in the tail, as the spec stopped at the validation, and the remote
  // namespace goes last, whereas in a passing run it goes before spec 3 starts.
  std::vector<std::string> tail(changes.end() - 5, changes.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "kubectl create ns test-ns-remote-registry",
                      "kubectl apply -f " + kRemoteYaml + " -n test-ns-remote-registry", kUndeploy,
                      kDeleteTestNs, kDeleteRemoteNs}));
  EXPECT_EQ(r.specs[1].steps.back().text,
            "Deleting remote registry namespace: test-ns-remote-registry");
}

TEST(Tree, NoRemoteCleanupWhenTheSecondNamespaceCannotBeCreated) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  EnvGuard env("RUN_ON_OPENSHIFT_CI", std::nullopt);
  EnvGuard kind("KIND_CLUSTER", std::nullopt);
  utils_testing::AnswerHealthyCluster(fakes);
  fakes.On("kubectl", {"create", "ns", "test-ns-remote-registry"},
           {Answer().Stderr("Error from server (AlreadyExists)\n").Exit(1)});

  spec::SuiteReport r = RunTree();

  ASSERT_EQ(r.specs.size(), 3u);
  ASSERT_FALSE(r.specs[1].failures.empty());
  EXPECT_THAT(r.specs[1].failures[0].message,
              StartsWith("failed to create namespace test-ns-remote-registry\n"));
  std::vector<std::string> changes = Changes(fakes);
  // Counted over the whole list, not just its end: the cleanup belongs to a namespace this run
  // created, so a failed create must leave no trace of it.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), kDeleteRemoteNs), 0);
  EXPECT_EQ(changes.back(), kDeleteTestNs);
}

}  // namespace
}  // namespace e2e
