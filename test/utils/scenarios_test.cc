/*
 * Runs the two deploy scenario bodies against a scripted cluster and checks which commands they
 * issue, in what order, and what remains to be cleaned up after a failure. AnswerHealthyCluster
 * lays down answers that let everything pass, and a test then overrides single commands with On,
 * so that call has to come later. RunInSpec executes a body together with its deferred cleanups
 * and returns the steps and the failure. The helpers Changes and ServicesLookedFor reduce the
 * recorded commands to the part a test compares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test/utils/test_util.h"
#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using utils_testing::Answer;
using utils_testing::AnswerHealthyCluster;
using utils_testing::ChildClock;
using utils_testing::CwdGuard;
using utils_testing::FakeCommands;
using utils_testing::RunInSpec;
using Argv = std::vector<std::string>;

constexpr char kNs[] = "test-ns-wexel";
constexpr char kRemoteNs[] = "test-ns-remote-registry";
constexpr char kCrYaml[] = "test/testdata/wexel_integration_test_crs/v1_default_featurestore.yaml";
constexpr char kRemoteYaml[] =
    "test/testdata/wexel_integration_test_crs/v1_remote_registry_featurestore.yaml";

// Makes a new list on each call, so *DefaultNames() still gives the original names after a body
// has rewritten the list it was handed.
utils::NameList DefaultNames() {
  return std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"wexel-simple-wexel-setup-online",
                               "wexel-simple-wexel-setup-offline", "wexel-simple-wexel-setup-ui"});
}
// What the default names become once the remote body has rewritten them: the suffixes and their
// order stay, only the part before them changes.
const std::vector<std::string> kRemoteNames = {"wexel-simple-wexel-remote-setup-online",
                                               "wexel-simple-wexel-remote-setup-offline",
                                               "wexel-simple-wexel-remote-setup-ui"};

// The commands that changed the cluster (everything but the probes' gets).
std::vector<Argv> Changes(const FakeCommands& fakes) {
  std::vector<Argv> out;
  for (const auto& argv : fakes.Argvs()) {
    // argv[0] is the program and argv[1] the verb, so every recorded command needs at least one
    // argument.
    if (argv[1] != "get") out.push_back(argv);
  }
  return out;
}

std::vector<std::string> ServicesLookedFor(const FakeCommands& fakes) {
  std::vector<std::string> out;
  for (const auto& argv : fakes.Argvs()) {
    // Order and repeats are kept, so a comparison with this list also pins the order in which
    // validation asks for the Services.
    if (argv[1] == "get" && argv[2] == "service") out.push_back(argv[3]);
  }
  return out;
}

// Passing names copies the pointer and not the list, so the body and the test look at the same
// strings.
utils::SpecBody DefaultBody(utils::NameList names) {
  return utils::GetTestDeploySimpleCRFunc("/test/e2e", kCrYaml, "simple-wexel-setup",
                                          "wexel-simple-wexel-setup", names, kNs);
}
utils::SpecBody RemoteBody(utils::NameList names, std::string testDir = "/test/e2e") {
  return utils::GetTestWithRemoteRegistryFunc(testDir, kCrYaml, kRemoteYaml, "simple-wexel-setup",
                                              "wexel-simple-wexel-setup", names, kNs);
}

TEST(GetTestDeploySimpleCRFunc, AppliesValidatesAndDeletesTheDefaultResource) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  utils::NameList names = DefaultNames();

  utils::SpecBody body = DefaultBody(names);
  EXPECT_TRUE(fakes.Calls().empty()) << "making a body must run nothing";
  auto o = RunInSpec(body);

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  EXPECT_EQ(Changes(fakes), (std::vector<Argv>{{"kubectl", "apply", "-f", kCrYaml, "-n", kNs},
                                               {"kubectl", "delete", "-f", kCrYaml, "-n", kNs}}));
  // The "-registry" name is not in the list given to the body. Validation looks for that Service
  // in addition when the store keeps its registry locally.
  EXPECT_EQ(ServicesLookedFor(fakes),
            (std::vector<std::string>{
                "wexel-simple-wexel-setup-online", "wexel-simple-wexel-setup-offline",
                "wexel-simple-wexel-setup-ui", "wexel-simple-wexel-setup-registry"}));
  EXPECT_EQ(*names, *DefaultNames());
  // Stops the test here if steps are missing, since front() and back() are undefined on an empty
  // vector.
  ASSERT_GE(o.Steps().size(), 2u);
  EXPECT_EQ(o.Steps().front(), "deploying the Simple Wexel Custom Resource to Kubernetes");
  EXPECT_EQ(o.Steps().back(), "deleting the wexel deployment");
}

TEST(GetTestDeploySimpleCRFunc, FailedApplyEndsTheSpecBeforeAnyValidation) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  // Narrows the failure to "apply"; all other commands keep their healthy answers, so a body that
  // went on would show up in the call count.
  fakes.On("kubectl", {"apply"}, {Answer().Stderr("error: unable to recognize\n").Exit(1)});

  auto o = RunInSpec(DefaultBody(DefaultNames()));

  EXPECT_THAT(o.FailureMessage(),
              StartsWith("Unexpected error:\n    kubectl apply -f " + std::string(kCrYaml) +
                         " -n test-ns-wexel failed with error: (exit status 1) error: unable to "
                         "recognize\n"));
  // Reported from the body's own line, not from inside the command helper.
  EXPECT_THAT(o.FailureLocation().value_or(spec::Location{}).file, EndsWith("scenarios.cc"));
  // The apply is the only command: the failure ends the body before its validation and also before
  // its closing delete.
  EXPECT_EQ(fakes.Calls().size(), 1u);
}

TEST(GetTestWithRemoteRegistryFunc, DeploysBothThenRemovesRemoteDefaultAndNamespaceInOrder) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  utils::NameList names = DefaultNames();

  auto o = RunInSpec(RemoteBody(names));

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  // The namespace goes last because its removal is a deferred cleanup, which runs after the body
  // has deleted both resources.
  EXPECT_EQ(Changes(fakes),
            (std::vector<Argv>{{"kubectl", "apply", "-f", kCrYaml, "-n", kNs},
                               {"kubectl", "create", "ns", kRemoteNs},
                               {"kubectl", "apply", "-f", kRemoteYaml, "-n", kRemoteNs},
                               {"kubectl", "delete", "-f", kRemoteYaml, "-n", kRemoteNs},
                               {"kubectl", "delete", "-f", kCrYaml, "-n", kNs},
                               {"kubectl", "delete", "ns", kRemoteNs, "--timeout=180s"}}));
  // The default resource with its original names and its local registry, then
  // the remote one with the rewritten names and no registry Service.
  std::vector<std::string> want = *DefaultNames();
  want.push_back("wexel-simple-wexel-setup-registry");
  want.insert(want.end(), kRemoteNames.begin(), kRemoteNames.end());
  EXPECT_EQ(ServicesLookedFor(fakes), want);
  EXPECT_EQ(*names, kRemoteNames) << "the shared list is rewritten in place";

  const std::vector<std::string> steps = o.Steps();
  std::vector<std::string> own;
  for (const std::string& s : steps) {
    // Validation announces steps of its own, which are left out here by their first word. rfind
    // with position 0 tests for a prefix. The capital "Deleting" is needed as well, since the
    // cleanup step is spelled that way.
    if (s.rfind("deploying", 0) == 0 || s.rfind("deleting", 0) == 0 ||
        s.rfind("Deleting", 0) == 0) {
      own.push_back(s);
    }
  }
  EXPECT_EQ(own,
            (std::vector<std::string>{
                "deploying the Simple Wexel Custom Resource to Kubernetes",
                "deploying the Simple Wexel remote registry Custom Resource on Kubernetes",
                "deleting the wexel remote registry deployment", "deleting the wexel deployment",
                "Deleting remote registry namespace: test-ns-remote-registry"}));
  // Looks at the unfiltered steps, so no validation step may follow the cleanup either.
  EXPECT_EQ(steps.back(), "Deleting remote registry namespace: test-ns-remote-registry");
}

// The second namespace is the suite's: it is created from the fixed "/test/e2e"
// project directory, whatever the body's own test directory.
TEST(GetTestWithRemoteRegistryFunc, CreatesTheSecondNamespaceWithTheFixedTestDir) {
  // The test changes the working directory of the whole process. Declared first, the guard is
  // destroyed last, after the fakes are gone.
  CwdGuard guard;
  // The process id keeps test processes that run at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("scenarios-" + std::to_string(getpid()));
  fs::create_directories(root / "test" / "e2e");
  ASSERT_EQ(chdir((root / "test" / "e2e").c_str()), 0);
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);

  auto o = RunInSpec(RemoteBody(DefaultNames(), "/not-in-the-path"));

  ASSERT_TRUE(!o.Failed()) << o.FailureMessage();
  std::vector<utils_testing::Call> calls = fakes.Calls();
  // The body's own directory "/not-in-the-path" does not occur in the working directory, so the
  // first apply runs where the process stands. The create below runs in root, which is that path
  // with "/test/e2e" taken off.
  EXPECT_EQ(calls.front().cwd, (root / "test" / "e2e").string());
  for (const auto& call : calls) {
    // Args() leaves out the program name, so the verb is at index 0 here and at index 1 in
    // Argvs().
    if (call.Args()[0] == "create") {
      EXPECT_EQ(call.cwd, root.string());
    }
  }
  fs::remove_all(root);
}

TEST(GetTestWithRemoteRegistryFunc, CleanupDeletesTheSecondNamespaceAfterAFailedValidation) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  // Only the remote deployment is missing, so the default resource still validates and the body
  // gets past the creation of the namespace.
  fakes.On("kubectl", {"get", "deployment", "wexel-simple-wexel-remote-setup"},
           {Answer().Stderr("Error from server (NotFound)\n").Exit(1)});

  auto o = RunInSpec(RemoteBody(DefaultNames()));

  EXPECT_THAT(o.FailureMessage(),
              StartsWith("Deployment wexel-simple-wexel-remote-setup is not available "
                         "but expected to be available. \nError: timed out"));
  // The failed validation ends the body, so neither "delete -f" is issued. The namespace is still
  // removed because its cleanup was registered before the remote resource was applied.
  EXPECT_EQ(Changes(fakes),
            (std::vector<Argv>{{"kubectl", "apply", "-f", kCrYaml, "-n", kNs},
                               {"kubectl", "create", "ns", kRemoteNs},
                               {"kubectl", "apply", "-f", kRemoteYaml, "-n", kRemoteNs},
                               {"kubectl", "delete", "ns", kRemoteNs, "--timeout=180s"}}));
  EXPECT_EQ(o.Steps().back(), "Deleting remote registry namespace: test-ns-remote-registry");
}

TEST(GetTestWithRemoteRegistryFunc, NoCleanupWhenTheSecondNamespaceCannotBeCreated) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  fakes.On("kubectl", {"create", "ns"},
           {Answer()
                .Stderr("Error from server (AlreadyExists): namespaces \"test-ns-remote-registry\" "
                        "already exists\n")
                .Exit(1)});

  auto o = RunInSpec(RemoteBody(DefaultNames()));

  // The text has two layers: the scenario's own description comes first, then the error returned
  // by CreateNamespace, which names the namespace again along with the command.
  EXPECT_THAT(o.FailureMessage(), StartsWith("failed to create namespace test-ns-remote-registry\n"
                                             "Unexpected error:\n    failed to create namespace "
                                             "test-ns-remote-registry: kubectl create ns"));
  // The body ends at the failed create, so the default resource is not deleted either, and no
  // cleanup has been registered yet.
  EXPECT_EQ(Changes(fakes), (std::vector<Argv>{{"kubectl", "apply", "-f", kCrYaml, "-n", kNs},
                                               {"kubectl", "create", "ns", kRemoteNs}}));
  for (const std::string& s : o.Steps()) EXPECT_THAT(s, testing::Not(HasSubstr("Deleting remote")));
}

TEST(GetTestWithRemoteRegistryFunc, FailedCleanupFailsAPassingBody) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  // Matches the namespace removal only; the two "delete -f" commands have another second argument
  // and still succeed.
  fakes.On("kubectl", {"delete", "ns"}, {Answer().Stderr("error: timed out waiting\n").Exit(1)});

  auto o = RunInSpec(RemoteBody(DefaultNames()));

  EXPECT_THAT(o.FailureMessage(), StartsWith("failed to delete namespace test-ns-remote-registry\n"
                                             "Unexpected error:\n"));
  EXPECT_THAT(o.FailureMessage(), HasSubstr("error: timed out waiting"));
  // All six commands of a passing run are there, the failing one included: the body had finished
  // before the cleanup failed.
  EXPECT_EQ(Changes(fakes).size(), 6u);
}

// Spec 1 and spec 2 hold one list: spec 1 sees the names as formed, spec 2
// rewrites them for every holder.
TEST(DeployScenarios, ShareOneNameListRewrittenOnlyByTheRemoteBody) {
  FakeCommands fakes;
  ChildClock clock(fakes);
  AnswerHealthyCluster(fakes);
  utils::NameList names = DefaultNames();
  utils::SpecBody first = DefaultBody(names);
  // Both bodies are made before either runs. They hold the pointer and read the names only when
  // run, so the rewrite reaches every holder.
  utils::SpecBody second = RemoteBody(names);

  // The default body has to run first: after the remote one it would look for the remote names in
  // the default namespace.
  ASSERT_TRUE(!RunInSpec(first).Failed());
  EXPECT_EQ(*names, *DefaultNames());
  ASSERT_TRUE(!RunInSpec(second).Failed());
  EXPECT_EQ(*names, kRemoteNames);
}

}  // namespace
