/*
 * Checks how the operator is built, deployed and removed, and how namespaces are created and
 * deleted, without a cluster: fake kubectl, make, docker and kind programs record their calls and
 * give scripted answers. The fixture makes a scratch repository root, registers the answers and
 * sets the environment; a test then runs an operation inside RunInSpec and compares the recorded
 * arguments, step texts, output and failure location. Answers have to be registered before the
 * operation runs. The call record keeps growing, so tests that loop over cases read its tail or
 * start a new FakeCommands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"
#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using utils_testing::Answer;
using utils_testing::EnvGuard;
using utils_testing::Observed;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

// These command lines are spelled out instead of being built from the constants in
// operator_under_test.h, so changing a constant there makes the comparisons fail until the text
// here follows.
const Argv kCreateManagerNs{"kubectl", "create", "ns", "wexel-operator-system"};
const Argv kDockerBuild{"make", "docker-build", "IMG=localhost/wexel-operator:v0.0.1"};
// The trailing "kind" is the default cluster name, which holds because the fixture keeps
// KIND_CLUSTER unset.
const Argv kLoadOperator{"kind",   "load", "docker-image", "localhost/wexel-operator:v0.0.1",
                         "--name", "kind"};
const Argv kBuildWexel{"make", "wexel-ci-dev-docker-img"};
const Argv kTag{"docker", "image", "tag", "wexeldev/feature-server:dev",
                "localhost/wexeldev/feature-server:dev"};
const Argv kLoadWexel{"kind",   "load", "docker-image", "localhost/wexeldev/feature-server:dev",
                      "--name", "kind"};
const Argv kInstall{"make", "install"};
const Argv kDeploy{"make", "deploy", "IMG=localhost/wexel-operator:v0.0.1",
                   "FS_IMG=localhost/wexeldev/feature-server:dev"};
// Sent by the availability wait and not by Run, so it is left out of the command lists and has no
// "running:" line.
const Argv kGetManager{"kubectl",    "get",
                       "deployment", "wexel-operator-controller-manager",
                       "-n",         "wexel-operator-system",
                       "-o",         "json"};

// Joins with single spaces and no quoting, the form in which failure messages and progress lines
// show a command: {"make", "install"} gives "make install".
std::string CommandLine(const Argv& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string RunningLines(const std::vector<Argv>& argvs) {
  std::string s;
  for (const Argv& a : argvs) s += "running: " + CommandLine(a) + "\n";
  return s;
}

// Every program answers success; the manager Deployment is available at once.
// Started in <root>/test/e2e, under a fake clock, with neither variable set.
class OperatorTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable string, and tmpl holds the real
  // directory name afterwards.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wexel-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Recorded working directories are compared with root_ as text, so a symlink in the temp path
    // has to be resolved first.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/test/e2e");
    // The process stands in the directory that matches the "/test/e2e" argument, while the tests
    // expect Run to start its children in root_, two levels up.
    fs::current_path(root_ + "/test/e2e");
    for (const char* p : {"kubectl", "make", "docker", "kind"}) fakes_.On(p, {Answer()});
    // Comes after the general kubectl answer, which has no JSON for the availability wait to read.
    utils_testing::AnswerDeploymentsAvailable(fakes_);
  }
  // The guard goes first so that the process is no longer inside root_ when the tree is deleted.
  void TearDown() override {
    cwd_.reset();
    fs::remove_all(root_);
  }

  std::string root_;
  utils_testing::FakeCommands fakes_;
  // Holds a reference to fakes_, so it must stay declared after it.
  utils_testing::ChildClock clock_{fakes_};
  // Built with the fixture, before SetUp changes directory, so it sees the original one; optional
  // lets TearDown end it early.
  std::optional<utils_testing::CwdGuard> cwd_{std::in_place};
  EnvGuard openshift_{"RUN_ON_OPENSHIFT_CI", std::nullopt};
  EnvGuard kind_{"KIND_CLUSTER", std::nullopt};
  // Deliberately the opposite of the "on" that Run appends, so a child's value tells whether it
  // was started by Run or simply inherited the environment.
  EnvGuard goModules_{"GO111MODULE", "off"};
};

TEST_F(OperatorTest, DeployRunsItsStepsInOrder) {
  const std::string availableLine =
      "Wexel Control Manager Deployment wexel-operator-controller-manager is available\n";
  const std::string clusterLine = "cluster used in the test is - kind\n";
  struct Case {
    const char* name;
    std::optional<std::string> openshift;
    bool skipBuilds;
    std::vector<Argv> commands;  // through Run, in order; the wait's query follows
    std::vector<std::string> steps;
    std::string stdoutText;
  };
  // Skipping builds drops five of the eight commands (two builds, two loads and the tag) and
  // leaves three. Each image load prints the cluster line, hence twice in the first case and not
  // at all in the others. In the CI case skipBuilds is false, yet nothing is built, because the
  // variable is tested first and an empty value counts as present.
  const std::vector<Case> cases = {
      {"full deployment",
       std::nullopt,
       false,
       {kCreateManagerNs, kDockerBuild, kLoadOperator, kBuildWexel, kTag, kLoadWexel, kInstall,
        kDeploy},
       {"creating manager namespace", "building the manager(Operator) image",
        "loading the the manager(Operator) image on Kind", "building the wexel image",
        "Tag the local wexel image for the integration tests",
        "loading the the wexel image on Kind cluster", "installing CRDs",
        "deploying the controller-manager",
        "Validating that the controller-manager deployment is in available state"},
       clusterLine + clusterLine + availableLine},
      {"builds skipped",
       std::nullopt,
       true,
       {kCreateManagerNs, kInstall, kDeploy},
       {"creating manager namespace", "installing CRDs", "deploying the controller-manager",
        "Validating that the controller-manager deployment is in available state"},
       availableLine},
      {"on OpenShift CI (present but empty)",
       "",
       false,
       {},
       {"Validating that the controller-manager deployment is in available state"},
       availableLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard openshift("RUN_ON_OPENSHIFT_CI", c.openshift);
    // The record spans all cases, so each one skips what came before: the first leaves 8 commands
    // plus 1 query, and the second starts at 9.
    size_t before = fakes_.Calls().size();
    clk::TimePoint start = clk::Now();
    Observed o = RunInSpec([&] { DeployOperatorFromCode("/test/e2e", c.skipBuilds); });

    EXPECT_FALSE(o.Failed()) << o.FailureMessage();
    std::vector<utils_testing::Call> calls = fakes_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    std::vector<Argv> expected = c.commands;
    expected.push_back(kGetManager);
    std::vector<Argv> argvs;
    for (const auto& call : calls) argvs.push_back(call.argv);
    EXPECT_EQ(argvs, expected);
    EXPECT_EQ(o.Steps(), c.steps);
    EXPECT_EQ(o.stdoutText, c.stdoutText);
    // Only the runner logs; the wait's kubectl is a direct child.
    EXPECT_EQ(o.Progress(), RunningLines(c.commands));
    // Stops before the last call, which is the wait's query; in the CI case that is the only call
    // and the loop body never runs.
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i].cwd, root_);
      EXPECT_EQ(calls[i].Getenv("GO111MODULE"), "on");
    }
    EXPECT_EQ(calls.back().Getenv("GO111MODULE"), "off");  // inherited as is
    // The first availability attempt comes one interval after the wait begins and succeeds, so
    // exactly 2 seconds pass on the fake clock.
    EXPECT_EQ(clk::Since(start), kDeploymentPollInterval);
  }
}

TEST_F(OperatorTest, ManagerNamespaceFailureIsIgnored) {
  fakes_.On("kubectl", {"create", "ns"}, {Answer().Stderr("AlreadyExists\n").Exit(1)});
  Observed o = RunInSpec([] { DeployOperatorFromCode("/test/e2e", true); });
  EXPECT_FALSE(o.Failed()) << o.FailureMessage();
  // Namespace creation, install, deploy and the availability query: the failed first command
  // stopped nothing.
  EXPECT_EQ(fakes_.Calls().size(), 4u);
}

TEST_F(OperatorTest, FailingStepEndsDeploymentAtTheCallersLocation) {
  struct Case {
    const char* name;
    std::string program;
    Argv prefix;  // of the failing call's arguments
    Argv failing;
  };
  const std::vector<Case> cases = {
      {"docker-build", "make", {"docker-build"}, kDockerBuild},
      {"operator image load",
       "kind",
       {"load", "docker-image", "localhost/wexel-operator:v0.0.1"},
       kLoadOperator},
      {"feature-server build", "make", {"wexel-ci-dev-docker-img"}, kBuildWexel},
      {"tag", "docker", {"image", "tag"}, kTag},
      {"feature-server image load",
       "kind",
       {"load", "docker-image", "localhost/wexeldev/feature-server:dev"},
       kLoadWexel},
      {"install", "make", {"install"}, kInstall},
      {"deploy", "make", {"deploy"}, kDeploy},
  };
  const std::vector<Argv> full{kCreateManagerNs, kDockerBuild, kLoadOperator, kBuildWexel, kTag,
                               kLoadWexel,       kInstall,     kDeploy};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case keeps the failing answer and the recorded calls from leaking into the
    // next. It needs no Deployment answer, since no case gets as far as the wait.
    utils_testing::FakeCommands fakes;
    for (const char* p : {"kubectl", "make", "docker", "kind"}) fakes.On(p, {Answer()});
    fakes.On(c.program, c.prefix, {Answer().Stdout("step output\n").Exit(2)});

    // Taken on a different line from the call below, so the line check passes only if this value
    // is handed through and not replaced by the default argument.
    const std::source_location where = std::source_location::current();
    Observed o = RunInSpec([&] { DeployOperatorFromCode("/test/e2e", false, where); });

    ASSERT_TRUE(o.Failed());
    EXPECT_THAT(o.FailureMessage(), HasSubstr(CommandLine(c.failing) +
                                              " failed with error: (exit status 2) step output\n"));
    EXPECT_THAT(o.FailureMessage(), Not(HasSubstr("is not available")));
    ASSERT_TRUE(o.FailureLocation());
    EXPECT_EQ(o.FailureLocation()->file, where.file_name());
    EXPECT_EQ(o.FailureLocation()->line, static_cast<int>(where.line()));
    // Keeps the commands up to and including the failing one: a failing tag, fifth in the list,
    // expects five. Every failing entry must occur in full, or the + 1 would step past its end.
    std::vector<Argv> expected(full.begin(), std::find(full.begin(), full.end(), c.failing) + 1);
    EXPECT_EQ(fakes.Argvs(), expected);  // nothing after the failing step, nothing undone
    EXPECT_THAT(o.stdoutText, Not(HasSubstr("is available")));
  }
}

// The Deployment answers but stays "False", so the wait uses up its whole timeout. The final check
// is made without the caller's location, so the failure points into operator.cc.
TEST_F(OperatorTest, UnavailableManagerFailsAfterThreeMinutesAtItsOwnLocation) {
  fakes_.On(
      "kubectl", {"get", "deployment"},
      {Answer().Stdout(R"({"status":{"conditions":[{"type":"Available","status":"False"}]}})")});
  clk::TimePoint start = clk::Now();
  Observed o = RunInSpec([] { DeployOperatorFromCode("/test/e2e", true); });

  ASSERT_TRUE(o.Failed());
  EXPECT_THAT(o.FailureMessage(),
              HasSubstr("Deployment wexel-operator-controller-manager is not available but "
                        "expected to be available. \nError: timed out waiting for deployment "
                        "wexel-operator-controller-manager to become available\n"));
  EXPECT_THAT(o.FailureLocation()->file, EndsWith("operator.cc"));
  EXPECT_EQ(clk::Since(start), kControllerManagerTimeout);
  EXPECT_THAT(o.stdoutText, Not(HasSubstr("is available")));
}

TEST_F(OperatorTest, DeleteOperatorDeploymentRemovesOnlyTheManagerDeployment) {
  Observed o = RunInSpec([] { DeleteOperatorDeployment("/test/e2e"); });
  EXPECT_FALSE(o.Failed());
  EXPECT_THAT(o.Steps(), ElementsAreArray({"Uninstalling the wexel CRD"}));
  const Argv del{"kubectl",    "delete",
                 "deployment", "wexel-operator-controller-manager",
                 "-n",         "wexel-operator-system"};
  // Compares the whole record, so any additional command would fail the test too.
  EXPECT_EQ(fakes_.Argvs(), std::vector<Argv>{del});
  EXPECT_EQ(o.Progress(), RunningLines({del}));
}

TEST_F(OperatorTest, OpenshiftVariableIsReadOnEveryCall) {
  Observed o = RunInSpec([] {
    {
      EnvGuard set("RUN_ON_OPENSHIFT_CI", "true");
      DeleteOperatorDeployment("/test/e2e");
    }
    DeleteOperatorDeployment("/test/e2e");
  });
  // The first call runs while the variable is set and returns before announcing a step; the one
  // step and one command come from the second call, after the inner guard has ended.
  EXPECT_EQ(o.Steps().size(), 1u);
  EXPECT_EQ(fakes_.Calls().size(), 1u);
}

TEST_F(OperatorTest, DeleteOperatorDeploymentFailureIsReportedAtTheCaller) {
  fakes_.On("kubectl", {Answer().Stderr("Error from server (NotFound)\n").Exit(1)});
  const std::source_location where = std::source_location::current();
  Observed o = RunInSpec([&] { DeleteOperatorDeployment("/test/e2e", where); });
  ASSERT_TRUE(o.Failed());
  EXPECT_THAT(o.FailureMessage(),
              HasSubstr("kubectl delete deployment wexel-operator-controller-manager -n "
                        "wexel-operator-system failed with error: (exit status 1) Error from "
                        "server (NotFound)\n"));
  EXPECT_EQ(o.FailureLocation()->line, static_cast<int>(where.line()));
}

// The error from Run already ends with the command's output, and the namespace functions append it
// again after "Output: ". With "boom\n" the first copy's newline meets the one before "Output:",
// which gives the blank line in the expected text. The fixture leaves the CI variable unset, so
// CreateNamespace does not call FailIfUnreachable here.
TEST_F(OperatorTest, NamespaceOperationsReturnErrorsHoldingTheOutputTwice) {
  struct Case {
    const char* name;
    std::function<text::Error()> call;
    Argv argv;
    std::string failure;  // with kubectl printing "boom\n" and exiting 1
  };
  const std::vector<Case> cases = {
      {"create",
       [] { return CreateNamespace("Bad_NS", "/test/e2e"); },
       {"kubectl", "create", "ns", "Bad_NS"},
       "failed to create namespace Bad_NS: kubectl create ns Bad_NS failed with error: "
       "(exit status 1) boom\n\nOutput: boom\n"},
      {"delete",
       [] { return DeleteNamespace("gone", "/test/e2e"); },
       {"kubectl", "delete", "ns", "gone", "--timeout=180s"},
       "failed to delete namespace gone: kubectl delete ns gone --timeout=180s failed with "
       "error: (exit status 1) boom\n\nOutput: boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts success back, because the previous case left kubectl failing.
    fakes_.On("kubectl", {Answer()});
    text::Error ok;
    Observed passed = RunInSpec([&] { ok = c.call(); });
    EXPECT_FALSE(ok);
    // Earlier cases' calls are still in the record, so only the last one belongs to this call.
    EXPECT_EQ(fakes_.Argvs().back(), c.argv);
    EXPECT_EQ(fakes_.Calls().back().cwd, root_);
    EXPECT_EQ(passed.Progress(), RunningLines({c.argv}));

    fakes_.On("kubectl", {Answer().Stdout("boom\n").Exit(1)});
    text::Error failed;
    Observed o = RunInSpec([&] { failed = c.call(); });
    EXPECT_EQ(failed.Message(), c.failure);
    EXPECT_FALSE(o.Failed());  // returned, never asserted
    EXPECT_THAT(o.Steps(), IsEmpty());
  }
}

}  // namespace
}  // namespace utils
