/*
 * Checks the command runner against fake programs from inside a scratch project tree. Each command
 * runs within RunInSpec, and the tests compare what comes back through separate channels: the
 * returned output and error, the progress text, standard output, and the call log written by the
 * fake child. Run moves the whole process to the project root, so a later call in the same test
 * starts from there, and the fixture has to put the directory back at the end.
 */
#include "test/utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"

extern char** environ;

namespace utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using utils_testing::Answer;
using utils_testing::EnvGuard;
using utils_testing::Observed;
using utils_testing::RunInSpec;

// A scratch repository root; the test starts inside <root>/test/e2e as the
// suite does. The cwd is restored before the tree is removed.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wexel-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // getcwd reports a path with symbolic links resolved, so root_ must be resolved too or the
    // comparisons would fail where the temporary directory is a link.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/test/e2e");
    fs::current_path(root_ + "/test/e2e");
  }
  void TearDown() override {
    // Leaves the tree before it is deleted; otherwise the process would stand in a removed
    // directory and getcwd would fail.
    cwd_.reset();
    fs::remove_all(root_);
  }

  std::string root_;
  utils_testing::FakeCommands fakes_;
  // Built with the fixture, before SetUp enters the scratch tree, so it saves the directory the
  // test started in. The optional lets TearDown release it early, and in_place constructs it
  // directly because the guard cannot be copied.
  std::optional<utils_testing::CwdGuard> cwd_{std::in_place};
};

TEST_F(RunnerTest, RunsFromTheProjectRootAndStaysThere) {
  fakes_.On("kubectl", {Answer().Stdout("namespace/test-ns-wexel created\n")});
  RunOutput first, second;
  Observed o = RunInSpec([&] {
    first = utils::Run(MakeCommand("kubectl", {"create", "ns", "test-ns-wexel"}), "/test/e2e");
    // The process already stands in the root, where "/test/e2e" no longer occurs, so removing it
    // changes nothing and the second child runs in the same place.
    second = utils::Run(MakeCommand("kubectl", {"get", "ns"}), "/test/e2e");
  });

  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.output, "namespace/test-ns-wexel created\n");
  EXPECT_EQ(o.Progress(), "running: kubectl create ns test-ns-wexel\nrunning: kubectl get ns\n");
  EXPECT_EQ(o.stdoutText, "");
  EXPECT_EQ(fs::current_path().string(), root_);  // process-wide, left changed
  std::vector<utils_testing::Call> calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].argv, ElementsAre("kubectl", "create", "ns", "test-ns-wexel"));
  EXPECT_EQ(calls[0].cwd, root_);
  EXPECT_EQ(calls[1].cwd, root_);
}

TEST_F(RunnerTest, ReturnsFailuresWithCommandLineStatusAndWholeOutput) {
  struct Case {
    const char* name;
    Answer answer;
    std::string output;
    std::string message;
  };
  const std::string line = "make a b deploy";  // "a b" is one argument, shown unquoted
  const std::vector<Case> cases = {
      {"exit 1 after one line", Answer().Stdout("no rule\n").Exit(1), "no rule\n",
       line + " failed with error: (exit status 1) no rule\n"},
      {"streams interleaved in write order",
       Answer().Stdout("a\n").Stderr("b\n").Stdout("c").Exit(2), "a\nb\nc",
       line + " failed with error: (exit status 2) a\nb\nc"},
      {"killed by a signal", Answer().Stdout("half").KillSelf(SIGKILL), "half",
       line + " failed with error: (signal: killed) half"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same empty prefix again replaces the answer of the previous case and
    // restarts its count.
    fakes_.On("make", {c.answer});
    RunOutput r;
    Observed o = RunInSpec([&] {
      r = utils::Run(MakeCommand("make", {"a b", "deploy"}), "/test/e2e");
    });
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err.Message(), c.message);
    // Death by a signal counts as an exit failure just like a nonzero status, because the program
    // did start.
    EXPECT_TRUE(r.err.IsExitFailure());
    EXPECT_EQ(o.Progress(), "running: " + line + "\n");
    EXPECT_THAT(fakes_.Calls().back().argv, ElementsAre("make", "a b", "deploy"));
  }
}

TEST_F(RunnerTest, ProgramThatCannotStartIsAStartFailure) {
  RunOutput r;
  // No fake is registered and PATH holds only the fake directory, so kubectl cannot be found even
  // if the machine has one.
  Observed o = RunInSpec([&] { r = utils::Run(MakeCommand("kubectl", {"version"}), "/test/e2e"); });
  EXPECT_TRUE(r.err.IsStartFailure());
  EXPECT_THAT(r.err.Message(), StartsWith("kubectl version failed with error: (exec: "));
  EXPECT_THAT(r.err.Message(), EndsWith(") "));  // no output to append
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(o.Progress(), "running: kubectl version\n");
}

TEST_F(RunnerTest, ChildGetsInheritedEnvironmentInOrderWithGoModulesOn) {
  // With "off" inherited, merely appending "on" would leave two entries, and getenv in the child
  // would return the first.
  EnvGuard off("GO111MODULE", "off");
  EnvGuard extra("WEXEL_RUN_PROBE", "a b");
  fakes_.On("make", {Answer()});
  RunInSpec([] { (void)utils::Run(MakeCommand("make", {"install"}), "/test/e2e"); });

  std::vector<std::string> expected;
  // Built while both guards are still in force, so it matches what Run inherited. The replaced
  // variable is expected last, whatever its original position.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("GO111MODULE=", 0) != 0) expected.emplace_back(*e);
  }
  expected.push_back("GO111MODULE=on");
  utils_testing::Call call = fakes_.Calls().at(0);
  EXPECT_EQ(call.environ, expected);
  EXPECT_EQ(call.Getenv("GO111MODULE"), "on");
  EXPECT_EQ(call.EnvCount("GO111MODULE"), 1u);
  EXPECT_EQ(call.Getenv("WEXEL_RUN_PROBE"), "a b");
}

TEST_F(RunnerTest, ChdirFailureIsReportedAndTheCommandStillTried) {
  // Removing the suffix from the middle of a name yields a directory that is not there.
  fs::create_directories(root_ + "/x/test/e2ey");
  // Cutting "/test/e2e" out of <root>/x/test/e2ey joins "/x" and "y" to <root>/xy, which was never
  // created.
  fs::current_path(root_ + "/x/test/e2ey");
  fakes_.On("kubectl", {Answer()});
  RunOutput r;
  Observed o = RunInSpec([&] { r = utils::Run(MakeCommand("kubectl", {"version"}), "/test/e2e"); });
  EXPECT_EQ(o.Progress(), "chdir dir: chdir " + root_ +
                              "/xy: no such file or directory\nrunning: kubectl version\n");
  EXPECT_TRUE(r.err.IsStartFailure());  // the child cannot enter it either
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(RunnerTest, UnreadableCurrentDirectoryRunsTheChildWhereWeAre) {
  fs::create_directories(root_ + "/gone/test/e2e");
  fs::current_path(root_ + "/gone/test/e2e");
  // Deleting the directory the process stands in leaves it without a path, so getcwd fails.
  fs::remove_all(root_ + "/gone");
  ProjectDirResult pd = GetProjectDir("/test/e2e");
  EXPECT_EQ(pd.dir, "");
  EXPECT_TRUE(pd.err);

  fakes_.On("kubectl", {Answer().Stdout("ok")});
  RunOutput r;
  Observed o = RunInSpec([&] { r = utils::Run(MakeCommand("kubectl", {"version"}), "/test/e2e"); });
  // The project directory is empty here, which leaves a gap after the second "chdir" in the
  // message. chdir rejects an empty path, but an empty child directory means inheriting the
  // current one, so the command still runs.
  EXPECT_EQ(o.Progress(),
            "chdir dir: chdir : no such file or directory\nrunning: kubectl version\n");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "ok");
}

TEST_F(RunnerTest, ProjectDirRemovesEveryOccurrenceOfTheSuffix) {
  struct Case {
    const char* name;
    std::string cwd;  // relative to root_
    std::string suffix;
    std::string expected;  // relative to root_
  };
  const std::vector<Case> cases = {
      {"started from test/e2e", "/test/e2e", "/test/e2e", ""},
      {"started from the root", "", "/test/e2e", ""},
      {"suffix twice", "/a/test/e2e/b/test/e2e", "/test/e2e", "/a/b"},
      {"empty suffix", "/test/e2e", "", "/test/e2e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root_ + c.cwd);
    // GetProjectDir reads the current directory and does not change it, so each case has to move
    // to its own starting point.
    fs::current_path(root_ + c.cwd);
    ProjectDirResult pd = GetProjectDir(c.suffix);
    EXPECT_FALSE(pd.err);
    // For "suffix twice", /a/test/e2e/b/test/e2e loses both occurrences and becomes /a/b; removing
    // only the trailing one would leave /a/test/e2e/b.
    EXPECT_EQ(pd.dir, root_ + c.expected);
  }
}

TEST_F(RunnerTest, LoadImageNamesTheClusterFromKindClusterFreshlyEachCall) {
  struct Case {
    const char* name;
    std::optional<std::string> kindCluster;
    std::string line;
    std::string clusterArg;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "cluster used in the test is - kind\n", "kind"},
      {"empty", "", "cluster used in the test is - \n", ""},
      {"set", "e2e", "cluster used in the test is - e2e\n", "e2e"},
  };
  fakes_.On("kind", {Answer()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration. The unset case removes any value the test process inherited, so the
    // default name is really what gets used.
    EnvGuard kind("KIND_CLUSTER", c.kindCluster);
    text::Error err;
    Observed o =
        RunInSpec([&] { err = LoadImageToKindClusterWithName("localhost/op:v1", "/test/e2e"); });
    EXPECT_FALSE(err);
    // The cluster line goes to standard output while the "running:" line goes to the progress
    // writer, so they are checked separately.
    EXPECT_EQ(o.stdoutText, c.line);
    EXPECT_EQ(o.Progress(),
              "running: kind load docker-image localhost/op:v1 --name " + c.clusterArg + "\n");
    // In the empty case the logged command line just ends in a space, so only the argument vector
    // proves that an empty cluster name was passed as its own argument.
    EXPECT_THAT(fakes_.Calls().back().argv, ElementsAre("kind", "load", "docker-image",
                                                        "localhost/op:v1", "--name", c.clusterArg));
  }
}

TEST_F(RunnerTest, LoadImageReturnsTheRunnersError) {
  // Unset so that the expected message can name the default cluster "kind" on any machine.
  EnvGuard kind("KIND_CLUSTER", std::nullopt);
  fakes_.On("kind", {Answer().Stderr("no nodes\n").Exit(1)});
  text::Error err;
  RunInSpec([&] { err = LoadImageToKindClusterWithName("img", "/test/e2e"); });
  // The runner's error arrives unchanged, with the child's stderr as its tail, including the
  // newline.
  EXPECT_EQ(err.Message(),
            "kind load docker-image img --name kind failed with error: (exit status 1) no nodes\n");
}

}  // namespace
}  // namespace utils
