/*
 * Runs the collection against a fake kubectl and checks both sides of it: the commands that were
 * started and the files left in a temporary directory. The fixture registers healthy answers by
 * leading arguments, and single tests replace some with failing or slow ones before collecting.
 * The slow answers sleep in real time, so the time limits under test are real ones of a few
 * hundred milliseconds. The last test needs no cluster answers and checks the namespace list
 * alone.
 */
#include "test/utils/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/text/text.h"
#include "test/support/files.h"
#include "test/utils/testing/fake_commands.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using utils_testing::Answer;

// Two pods in the operator's namespace (the manager listed second, one
// container restarted) and one in the test namespace.
constexpr const char* kManagerPods = R"({"items":[
  {"metadata":{"name":"other-7d9"},"spec":{"containers":[{"name":"main"}]},
   "status":{"containerStatuses":[{"name":"main","restartCount":0}]}},
  {"metadata":{"name":"wexel-operator-controller-manager-5f6"},
   "spec":{"containers":[{"name":"manager"}]},
   "status":{"containerStatuses":[{"name":"manager","restartCount":2}]}}]})";
// The pod has no status at all, which must read as not restarted: one log per container and no
// --previous call.
constexpr const char* kTestPods = R"({"items":[
  {"metadata":{"name":"wexel-simple-1a2"},
   "spec":{"initContainers":[{"name":"init"}],"containers":[{"name":"online"}]}}]})";

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/diagtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The general answer for queries without a narrower one below. It is not JSON, so the pod
    // listings need answers of their own for any logs to be asked for.
    fakes_.On("kubectl", {Answer().Stdout("items: []\n")});
    fakes_.On("kubectl", {"get", "pods", "-n", "wexel-operator-system", "-o", "json"},
              {Answer().Stdout(kManagerPods)});
    fakes_.On("kubectl", {"get", "pods", "-n", "test-ns", "-o", "json"},
              {Answer().Stdout(kTestPods)});
    fakes_.On("kubectl", {"describe", "secrets"},
              {Answer().Stdout("Name: s\nData\n====\npassword:  8 bytes\n")});
    fakes_.On("kubectl", {"logs"}, {Answer().Stdout("log line\n")});
  }
  void TearDown() override { fs::remove_all(dir_); }

  utils_testing::FakeCommands fakes_;
  fs::path dir_;
};

TEST_F(DiagnosticsTest, CollectsEachNamespaceManagerLogsFirstAndIndexesEveryFile) {
  std::vector<std::string> files =
      CollectDiagnostics(dir_.string(), {"wexel-operator-system", "test-ns", "test-ns"});

  // Every call is a kubectl query that reads; nothing changes the cluster.
  std::vector<std::string> logs;
  for (const auto& call : fakes_.Calls("kubectl")) {
    std::vector<std::string> a = call.Args();
    ASSERT_FALSE(a.empty());
    EXPECT_THAT(a[0], ::testing::AnyOf("get", "describe", "logs")) << ::testing::PrintToString(a);
    if (a[0] == "logs") logs.push_back(text::Join(a, " "));
  }
  // The manager's pod is second in the listing but comes first here, and its restart count of 2
  // adds the --previous call. The cap is the default 10 * 1024 * 1024 = 10485760.
  EXPECT_THAT(logs,
              ElementsAre("logs wexel-operator-controller-manager-5f6 -n wexel-operator-system -c "
                          "manager --limit-bytes=10485760",
                          "logs wexel-operator-controller-manager-5f6 -n wexel-operator-system -c "
                          "manager --limit-bytes=10485760 --previous",
                          "logs other-7d9 -n wexel-operator-system -c main --limit-bytes=10485760",
                          "logs wexel-simple-1a2 -n test-ns -c init --limit-bytes=10485760",
                          "logs wexel-simple-1a2 -n test-ns -c online --limit-bytes=10485760"));
  // The extra file is the index, which no command writes. Each namespace takes 8 queries, and the
  // logs add 3 and 2: 16 + 5 = 21 calls and 22 files. Collecting the repeat would break the exact
  // log list above.
  EXPECT_EQ(fakes_.Calls("kubectl").size() + 1, files.size()) << "the repeated namespace once";
  EXPECT_EQ(files.front(), "index.txt");
  EXPECT_THAT(files, ::testing::Contains("test-ns/featurestores.yaml"));
  EXPECT_THAT(files, ::testing::Contains("test-ns/events.txt"));
  EXPECT_THAT(files,
              ::testing::Contains("wexel-operator-system/logs/"
                                  "wexel-operator-controller-manager-5f6_manager.previous.log"));

  std::string index = test_support::ReadFile(dir_ / "index.txt");
  EXPECT_THAT(index, HasSubstr("test-ns/events.txt\texit status 0\t"));
  EXPECT_THAT(index, HasSubstr("\tkubectl get events -n test-ns --sort-by=.lastTimestamp\n"));
  for (const std::string& f : files) {
    EXPECT_TRUE(fs::exists(dir_ / f)) << f;
    // The index has no line about itself.
    if (f != "index.txt") {
      EXPECT_THAT(index, HasSubstr(f + "\t")) << f;
    }
  }
  // The file starts with the header, then the log as kubectl gave it. Nine bytes are far below the
  // cap, so no cut marker follows.
  std::string log = test_support::ReadFile(dir_ / "test-ns/logs/wexel-simple-1a2_online.log");
  EXPECT_EQ(log,
            "# logs of container online of pod wexel-simple-1a2 in test-ns; capped at 10485760 "
            "bytes (--limit-bytes)\nlog line\n");
  EXPECT_EQ(test_support::ReadFile(dir_ / "test-ns/secrets.txt"),
            "Name: s\nData\n====\npassword:  8 bytes\n");
}

// One query exits with an error and another outlasts its 300ms limit; both must be recorded
// without stopping the rest.
TEST_F(DiagnosticsTest, FailuresAndSlowCommandsAreNotedAndTheCollectionGoesOn) {
  fakes_.On("kubectl", {"get", "featurestores.wexel.dev"},
            {Answer().Stderr("error: the server doesn't have a resource type\n").Exit(1)});
  fakes_.On("kubectl", {"describe", "pods"}, {Answer().SleepReal(5000ms).Stdout("late\n")});
  DiagnosticsLimits limits;
  limits.perCommand = 300ms;
  std::vector<std::string> files = CollectDiagnostics(dir_.string(), {"test-ns"}, limits);

  std::string index = test_support::ReadFile(dir_ / "index.txt");
  EXPECT_THAT(index, HasSubstr("test-ns/featurestores.yaml\texit status 1\t"));
  EXPECT_THAT(index, HasSubstr("test-ns/describe-pods.txt\ttimed out after 300ms\t"));
  // The fake printed nothing to stdout, so the file holds just the failure block with the exit
  // status and stderr.
  EXPECT_THAT(test_support::ReadFile(dir_ / "test-ns/featurestores.yaml"),
              HasSubstr("--- kubectl failed: exit status 1 ---\nerror: the server doesn't"));
  // Later commands still ran.
  EXPECT_THAT(files, ::testing::Contains("test-ns/logs/wexel-simple-1a2_online.log"));
}

// The per-command limit stays at 20s, so the 300ms overall limit is the smaller one. The first
// query uses it up, and the later ones are skipped.
TEST_F(DiagnosticsTest, OverallLimitSkipsWhatIsLeftAndSaysSo) {
  fakes_.On("kubectl", {"get", "featurestores.wexel.dev"},
            {Answer().SleepReal(5000ms).Stdout("late\n")});
  DiagnosticsLimits limits;
  limits.overall = 300ms;
  std::vector<std::string> files = CollectDiagnostics(dir_.string(), {"test-ns"}, limits);
  std::string index = test_support::ReadFile(dir_ / "index.txt");
  // The first command gets what is left of the limit: up to 300ms, less on a busy machine.
  EXPECT_THAT(index, ::testing::ContainsRegex("test-ns/featurestores.yaml\ttimed out after "
                                              "[0-9]+ms\t"));
  // A skipped command never started, so its time is 0.000, yet its full command line is still in
  // the index.
  EXPECT_THAT(index, HasSubstr("test-ns/objects.yaml\tskipped: the collection's limit of "
                               "300ms had passed\t0.000\tkubectl get deployments,services,"));
  EXPECT_THAT(files, Not(::testing::Contains("test-ns/objects.yaml")));
  // Just the first query reached kubectl.
  EXPECT_EQ(fakes_.Calls("kubectl").size(), 1u);
}

// The created namespaces live in a process-wide list with no reset, so this exact match needs a
// process in which nothing else has noted one.
TEST(DiagnosticsNamespaces, OperatorFirstThenCreatedWithoutRepeats) {
  NoteCreatedNamespace("test-ns-wexel");
  NoteCreatedNamespace("test-ns-remote-registry");
  NoteCreatedNamespace("test-ns-wexel");
  EXPECT_THAT(DiagnosticsNamespaces(),
              ElementsAre("wexel-operator-system", "test-ns-wexel", "test-ns-remote-registry"));
}

}  // namespace
}  // namespace utils
