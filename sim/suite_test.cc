// The real e2e suite against the simulated cluster: one passing run checked
// against the golden command transcript, and failure runs that must fail fast,
// each checked for its exit status, report, JUnit file and the cluster it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/testing/sim_process.h"
#include "sim/testing/transcript.h"
#include "test/support/files.h"

namespace sim {
namespace {

using nlohmann::json;
using test_support::ReadFile;
using testing::Collapse;
using testing::Lines;
using testing::Outcome;
using testing::SimHome;

constexpr const char* kSkipped =
    "Spec skipped because an earlier spec in an ordered container failed";
constexpr const char* kSpec3 = "TestApplyAndMaterializeWexelDefinitions";

// Each search resumes one character after the start of the last match, so overlapping matches
// count too: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// One run of the e2e binary from a scratch copy of the repository layout.
class Suite : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees the cluster of another. test/e2e is
  // a real directory in the scratch home, but testdata is a link into the repository, so nothing a
  // test does may write through it.
  void SetUp() override {
    root_ = home_.Dir() + "/repo";
    std::filesystem::create_directories(root_ + "/test/e2e");
    std::filesystem::create_directory_symlink(WEXEL_REPO_TESTDATA, root_ + "/test/testdata");
  }

  // Runs the suite from the scratch test/e2e directory and returns its exit code, output and
  // duration. The two flags put in front apply to each run, which lets a test read the JUnit file
  // back through Junit(). A scenario has to be set on home_ before the call, since the environment
  // is copied here.
  Outcome RunSuite(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   double timeoutSeconds = 300) {
    args.insert(args.begin(), {"--no-color", "--junit-report=" + Junit()});
    std::map<std::string, std::string> all = home_.Env();
    // insert keeps keys that are already present, so the home's own PATH and WEXEL_SIM_HOME win
    // over values a caller passes for them.
    all.insert(env.begin(), env.end());
    // These variables are taken out of the inherited environment so that the developer's shell
    // cannot change the result. One that the caller passes has to leave the list again, even with
    // an empty value, because set-but-empty and unset are different cases for the suite.
    std::vector<std::string> unset = {"GO111MODULE", "KIND_CLUSTER", "RUN_ON_OPENSHIFT_CI"};
    for (const auto& [k, v] : env) std::erase(unset, k);
    if (!all.count("WEXEL_SIM_SCENARIO")) unset.push_back("WEXEL_SIM_SCENARIO");
    return testing::RunProcess(WEXEL_E2E_BINARY, "e2e", args, all, unset, root_ + "/test/e2e",
                               timeoutSeconds);
  }

  std::string Junit() const { return home_.Dir() + "/junit.xml"; }

  // Each invocation as "run    tool args" (through the suite's command runner, which
  // adds GO111MODULE=on) or "direct tool args".
  std::vector<std::string> Transcript(bool collapse = true) {
    std::vector<std::string> out;
    // The journal holds one JSON object per line, so the transcript keeps the order in which the
    // simulator wrote its entries.
    for (const std::string& line : Lines(ReadFile(home_.StateHome() + "/journal.jsonl"))) {
      json e = json::parse(line);
      // A missing GO111MODULE reads as null, which is not "on", so such a call is listed as
      // direct. Both prefixes are seven characters wide, which lines up the tool names.
      std::string text =
          (e["env"]["GO111MODULE"] == "on" ? "run    " : "direct ") + e["tool"].get<std::string>();
      for (const json& a : e["args"]) text += " " + a.get<std::string>();
      out.push_back(text);
      // A side effect the passing run relies on: cwds_ is filled only here, so it can be checked
      // only after a call to Transcript().
      cwds_.insert(e["cwd"].get<std::string>());
    }
    // The golden file is compared in collapsed form. A test that needs each invocation at its own
    // index passes false and collapses what it selects.
    return collapse ? Collapse(out) : out;
  }

  // Looks in the state the simulator saved, so it tells what the cluster holds once the run is
  // over. Cluster-scoped objects carry no namespace and read as "", so a Namespace or a
  // CustomResourceDefinition is looked up with ns "".
  bool Exists(const std::string& kind, const std::string& ns, const std::string& name) {
    json state = json::parse(ReadFile(home_.StateHome() + "/state.json"));
    for (const json& o : state["objects"]) {
      const json& b = o["object"];
      if (b["kind"] == kind && b["metadata"]["name"] == name &&
          b["metadata"].value("namespace", "") == ns) {
        return true;
      }
    }
    return false;
  }

  // The failure tests cut their expected transcripts out of this one file by zero-based index. A
  // line added to or removed from passing_run.txt shifts the slices behind it, and the numbers 10,
  // 21, 22, 34, 47 and 54 in this file must then be checked again.
  static std::vector<std::string> Golden() {
    return Lines(ReadFile(std::string(WEXEL_SIM_TESTDATA) + "/passing_run.txt"));
  }

  // The before-all hook's commands and the after-all hook's two, from the golden run.
  static std::vector<std::string> BeforeAll() {
    std::vector<std::string> g = Golden();
    return {g.begin(), g.begin() + 10};
  }
  static std::vector<std::string> AfterAll() {
    std::vector<std::string> g = Golden();
    // Counted from the end, so this slice stays right when commands are added to the specs.
    return {g.end() - 2, g.end()};
  }

  SimHome home_;
  std::string root_;
  // The distinct working directories of the journalled commands; a set, so one entry means that
  // they all ran in the same place.
  std::set<std::string> cwds_;
};

// Joins transcript slices in the order given. An argument written as {first, last} with two
// iterators becomes a vector of that range, which is how callers pass a part of the golden run
// without naming it.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The one full passing run (about 3.3 minutes: the suite's own waits).
TEST_F(Suite, PassesAndIssuesTheGoldenTranscript) {
  // The suite's own waits take 194 s, so the default limit of 300 s would leave little room on a
  // slow machine.
  Outcome o = RunSuite({}, {}, 600);
  ASSERT_EQ(o.code, 0) << o.out << o.stderrText;
  EXPECT_EQ(Transcript(), Golden());
  // canonical resolves symbolic links, so a temporary directory reached through a link still
  // compares equal to the path the commands report.
  EXPECT_EQ(cwds_, std::set<std::string>{std::filesystem::canonical(root_).string()})
      << "every command ran from the project directory";
  // Each search starts where the previous match began, which checks the order as well as the
  // presence of the lines. A missing line leaves the position alone, so one gap does not make the
  // lines after it fail too.
  size_t at = 0;
  for (const char* line :
       {"Starting wexel-operator suite\n", "cluster used in the test is - kind\n",
        "Wexel Control Manager Deployment wexel-operator-controller-manager is available\n",
        "Wexel Deployment wexel-simple-wexel-setup is available\n",
        "kubernetes service wexel-simple-wexel-setup-registry is available\n",
        "FeatureStore custom resource simple-wexel-setup conditions are in Ready State\n",
        "kubernetes service wexel-simple-wexel-remote-setup-ui is available\n",
        "FeatureStore custom resource simple-wexel-remote-setup conditions are in Ready State\n",
        "Deployment postgres is available\n", "Deployment redis is available\n",
        "\u2705 Feature Store CR test-ns-wexel/credit-scoring is in Ready state\n",
        "Postgres Tables:\n", "Init Container Logs:\n",
        "CronJob commands: ", "created Job wexel-test-apply and Verified expected Logs ",
        "Projects List:\n", "Features List:\n", "SUCCESS! -- 3 Passed | 0 Failed | 0 Skipped"}) {
    size_t p = o.out.find(line, at);
    EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line;
    if (p != std::string::npos) at = p;
  }
  EXPECT_EQ(o.out.find("Deployment not yet found"), std::string::npos)
      << "every first availability check already sees Available";
  std::string junit = ReadFile(Junit());
  EXPECT_NE(junit.find("tests=\"3\" disabled=\"0\" errors=\"0\" failures=\"0\""), std::string::npos)
      << junit.substr(0, 300);

  EXPECT_FALSE(Exists("Namespace", "", "test-ns-wexel"));
  EXPECT_FALSE(Exists("Namespace", "", "test-ns-remote-registry"));
  EXPECT_FALSE(Exists("Deployment", "wexel-operator-system", "wexel-operator-controller-manager"));
  EXPECT_TRUE(Exists("Namespace", "", "wexel-operator-system")) << "the manager namespace stays";
  EXPECT_TRUE(Exists("CustomResourceDefinition", "", "featurestores.wexel.dev")) << "CRDs stay";
  // The suite's mandated waits add up to 194 s; report what the run cost on top.
  RecordProperty("seconds", std::to_string(o.seconds));
  // The ratio sets the whole run against the waits alone: a run of 200 s prints 200 / 194 =
  // 1.0309.
  std::printf("passing run: %.3f s (waits 194 s, ratio %.4f)\n", o.seconds, o.seconds / 194);
  EXPECT_LT(o.seconds, 194 + 60) << "generous: a loaded machine may add some seconds";
}

TEST_F(Suite, FailingImageBuildEndsTheSetUp) {
  // The rule names only the first argument, yet it has to catch the suite's call, which also
  // passes IMG=.
  home_.SetScenario(
      "commands:\n  - tool: make\n    args: [docker-build]\n    exitCode: 2\n"
      "    stderr: \"make: *** [Makefile:150: docker-build] Error 1\\n\"\n");
  Outcome o = RunSuite({});
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(Transcript(),
            (std::vector<std::string>{
                "run    kubectl create ns wexel-operator-system",
                "run    make docker-build IMG=localhost/wexel-operator:v0.0.1",
                "run    kubectl delete deployment wexel-operator-controller-manager -n "
                "wexel-operator-system"}))
      << "the after-all hook stops at the missing Deployment: the namespace is not deleted";
  EXPECT_NE(
      o.out.find("make docker-build IMG=localhost/wexel-operator:v0.0.1 failed with error: ("),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("make: *** [Makefile:150: docker-build] Error 1"), std::string::npos);
  // The failed set-up is charged to the first of the three specs, and the other two are reported
  // as skipped. The JUnit file has to agree with the console on this.
  EXPECT_EQ(Count(o.out, kSkipped), 2);
  EXPECT_NE(o.out.find("FAIL! -- 0 Passed | 1 Failed | 2 Skipped"), std::string::npos);
  std::string junit = ReadFile(Junit());
  EXPECT_NE(junit.find("failures=\"1\""), std::string::npos) << junit.substr(0, 300);
  EXPECT_EQ(Count(junit, std::string("<skipped message=\"") + kSkipped), 2);
  EXPECT_TRUE(Exists("Namespace", "", "wexel-operator-system"));
  EXPECT_FALSE(Exists("Namespace", "", "test-ns-wexel"));
}

TEST_F(Suite, LeftOverTestNamespaceFailsTheSetUp) {
  home_.SetScenario("existingNamespaces: [test-ns-wexel]\n");
  Outcome o = RunSuite({});
  EXPECT_NE(o.code, 0);
  // The create command that fails is itself one of the ten set-up commands, so the set-up looks
  // complete in the transcript and the clean-up follows at once, with no spec command between
  // them.
  EXPECT_EQ(Transcript(), Concat({BeforeAll(), AfterAll()}));
  EXPECT_NE(o.out.find("failed to create namespace test-ns-wexel"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Error from server (AlreadyExists): namespaces \"test-ns-wexel\" already "
                       "exists"),
            std::string::npos);
  EXPECT_EQ(Count(o.out, kSkipped), 2);
  EXPECT_FALSE(Exists("Namespace", "", "test-ns-wexel")) << "the after-all hook removed it";
  EXPECT_FALSE(Exists("Deployment", "wexel-operator-system", "wexel-operator-controller-manager"));
}

TEST_F(Suite, FalseConditionFailsTheFirstSpec) {
  home_.SetScenario(
      "featureStores: [{namespace: test-ns-wexel, name: simple-wexel-setup, "
      "falseCondition: Registry}]\n");
  Outcome o = RunSuite({});
  EXPECT_NE(o.code, 0);
  std::vector<std::string> golden = Golden();
  EXPECT_EQ(Transcript(), Concat({{golden.begin(), golden.begin() + 21}, AfterAll()}));
  // The report indents the failure message; the two lines are checked apart.
  EXPECT_NE(o.out.find("FeatureStore custom resource simple-wexel-setup all conditions are not in "
                       "ready state. \n"),
            std::string::npos)
      << o.out;
  // The two spaces after "Error:" are part of the text: one ends the outer message and the other
  // begins the inner one.
  EXPECT_NE(o.out.find("Error:  FeatureStore=simple-wexel-setup condition 'Registry' is not in "
                       "'Ready' state. Status: False\n"),
            std::string::npos);
  EXPECT_EQ(Count(o.out, kSkipped), 2);
  EXPECT_NE(o.out.find("FAIL! -- 0 Passed | 1 Failed | 2 Skipped"), std::string::npos);
  EXPECT_FALSE(Exists("Namespace", "", "test-ns-wexel"));
}

TEST_F(Suite, ExistingRemoteRegistryNamespaceFailsTheSecondSpec) {
  home_.SetScenario("existingNamespaces: [test-ns-remote-registry]\n");
  Outcome o = RunSuite({"--focus=TestRemoteRegistryWexelCR"});
  EXPECT_NE(o.code, 0);
  std::vector<std::string> golden = Golden();
  EXPECT_EQ(Transcript(),
            Concat({BeforeAll(), {golden.begin() + 22, golden.begin() + 34}, AfterAll()}))
      << "no cleanup was registered, so nothing deletes the namespace the spec did not create";
  EXPECT_NE(o.out.find("failed to create namespace test-ns-remote-registry"), std::string::npos)
      << o.out;
  EXPECT_TRUE(Exists("Namespace", "", "test-ns-remote-registry"));
  EXPECT_FALSE(Exists("Namespace", "", "test-ns-wexel"));
}

TEST_F(Suite, MissingRegistryTableFailsTheThirdSpec) {
  home_.SetScenario("missingTables: [permissions]\n");
  Outcome o = RunSuite({std::string("--focus=") + kSpec3});
  EXPECT_NE(o.code, 0);
  std::vector<std::string> golden = Golden();
  EXPECT_EQ(Transcript(),
            Concat({BeforeAll(), {golden.begin() + 47, golden.begin() + 54}, AfterAll()}));
  EXPECT_NE(o.out.find("Expected table \"permissions\" not found in output:\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Ran 1 of 3 Specs"), std::string::npos);
}

// The same fault with diagnostics and the HTML report: the cluster's state is
// gathered before the after-all hook removes it, and the page covers the run.
TEST_F(Suite, FailureLeavesDiagnosticsAndAnHtmlReport) {
  namespace fs = std::filesystem;
  home_.SetScenario("missingTables: [permissions]\n");
  std::string diag = home_.Dir() + "/diag";
  std::string html = home_.Dir() + "/report.html";
  Outcome o = RunSuite(
      {std::string("--focus=") + kSpec3, "--diagnostics-dir=" + diag, "--html-report=" + html});
  EXPECT_NE(o.code, 0);

  // The suite's own commands are unchanged; the collection sits between the
  // failure and the after-all hook, and only reads.
  std::vector<std::string> golden = Golden();
  // Uncollapsed, because the positions are compared below and the HTML page draws one bar for each
  // single invocation.
  std::vector<std::string> all = Transcript(false);
  std::vector<std::string> own, collected;
  // all.size() stands for "not found yet", which lets the loop record only the first appearance of
  // the clean-up's first command.
  size_t afterAllAt = all.size(), lastCollected = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Collection commands are recognised by their text alone. If the suite itself began to use one
    // of these forms, the command would land in collected and the comparison of own with the
    // golden lines would fail; a new kind of collection command needs its pattern added here.
    bool diagnostic = all[i].starts_with("direct kubectl describe") ||
                      all[i].find(" -o yaml") != std::string::npos ||
                      all[i].find("--limit-bytes=") != std::string::npos ||
                      all[i].find("get events") != std::string::npos ||
                      all[i].find("get pods -n") != std::string::npos;
    (diagnostic ? collected : own).push_back(all[i]);
    if (diagnostic) lastCollected = i;
    if (all[i] == AfterAll().front() && afterAllAt == all.size()) afterAllAt = i;
  }
  EXPECT_EQ(Collapse(own),
            Concat({BeforeAll(), {golden.begin() + 47, golden.begin() + 54}, AfterAll()}));
  ASSERT_FALSE(collected.empty());
  EXPECT_LT(lastCollected, afterAllAt) << "collected after the clean-up began";

  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(diag)) dirs.push_back(e.path());
  // Fatal on purpose: dirs[0] is read right after it, and one failed spec must leave exactly one
  // directory.
  ASSERT_EQ(dirs.size(), 1u);
  std::string dir = dirs[0].string();
  // The number is the spec's place among all three, although the focus ran only this one.
  EXPECT_TRUE(dirs[0].filename().string().starts_with(
      "03-controller-operator-e2e-tests-should-be-able-to-apply-and-run-a-"))
      << dir;
  std::string index = ReadFile(dir + "/index.txt");
  // The index has a header line and one line per collected command, so 20 commands give 21
  // newlines.
  EXPECT_EQ(static_cast<size_t>(Count(index, "\n")), collected.size() + 1) << index;
  double seconds = 0;
  for (const std::string& line : Lines(index)) {
    std::vector<std::string> cols;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
    // A row has four tab-separated columns, with the exit status in the second and the seconds in
    // the third. The header has to be skipped by name, since std::stod throws on text that is not
    // a number.
    if (cols.size() == 4 && cols[0] != "# file") seconds += std::stod(cols[2]);
  }
  // The under-2-seconds target is bench/run's to measure; here only a bound
  // that a loaded machine cannot reach unless something waits for real.
  std::printf("diagnostics from the sim: %zu commands, %.3f s\n", collected.size(), seconds);
  EXPECT_LT(seconds, 30.0);
  EXPECT_NE(index.find("test-ns-wexel/featurestores.yaml\texit status 0\t"), std::string::npos)
      << index;
  EXPECT_NE(ReadFile(dir + "/test-ns-wexel/featurestores.yaml").find("name: credit-scoring"),
            std::string::npos);
  std::string objects = ReadFile(dir + "/test-ns-wexel/objects.yaml");
  EXPECT_NE(objects.find("kind: Deployment"), std::string::npos) << objects.substr(0, 500);
  EXPECT_NE(objects.find("kind: Pod"), std::string::npos);
  // The controllers' events: a store with no fault, as on a real cluster, has none of its own.
  EXPECT_NE(ReadFile(dir + "/test-ns-wexel/events.txt").find("deployment/wexel-credit-scoring"),
            std::string::npos);
  std::string secrets = ReadFile(dir + "/test-ns-wexel/secrets.txt");
  // Secrets are listed as kubectl describe shows them, each key with the size of its value, so the
  // key and the length may appear but the value may not.
  EXPECT_NE(secrets.find("POSTGRES_PASSWORD:  14 bytes"), std::string::npos) << secrets;
  EXPECT_EQ(secrets.find("wexel-e2e-only"), std::string::npos) << "a Secret's value was written";
  size_t managerLog = index.find("wexel-operator-system/logs/wexel-operator-controller-manager-");
  size_t anyOtherLog = index.find("test-ns-wexel/logs/");
  // A manager log missing from the index gives npos, the largest size_t, so this check fails then
  // as well.
  EXPECT_LT(managerLog, anyOtherLog) << "the manager's logs come first\n" << index;
  EXPECT_NE(o.out.find("  Diagnostics: " + dir + "\n"), std::string::npos) << o.out;
  EXPECT_NE(ReadFile(Junit()).find("[[ATTACHMENT|" + dir + "/index.txt]]"), std::string::npos);

  std::string page = ReadFile(html);
  // The page counts specs from zero, so spec-2 is the one whose directory starts with 03.
  EXPECT_NE(page.find("<details class=\"spec failed\" id=\"spec-2\" open>"), std::string::npos);
  EXPECT_EQ(static_cast<size_t>(Count(page, "<rect class=\"cmdbar")), all.size())
      << "one bar per child the run started";
  // The link is relative to the page: report.html and diag lie side by side in the home, so the
  // two can be moved together.
  EXPECT_NE(page.find("href=\"diag/" + dirs[0].filename().string() + "/index.txt\""),
            std::string::npos);
}

TEST_F(Suite, FocusOnTheThirdSpecRunsOnlyIt) {
  Outcome o = RunSuite({std::string("--focus=") + kSpec3});
  ASSERT_EQ(o.code, 0) << o.out;
  std::vector<std::string> golden = Golden();
  // The slice runs to the end of the golden file and so already contains the clean-up; adding
  // AfterAll() would expect it twice.
  EXPECT_EQ(Transcript(), Concat({BeforeAll(), {golden.begin() + 47, golden.end()}}));
  EXPECT_NE(o.out.find("Ran 1 of 3 Specs"), std::string::npos);
  // Here the two skipped specs are those the focus filtered out, not victims of an earlier
  // failure.
  EXPECT_NE(o.out.find("SUCCESS! -- 1 Passed | 0 Failed | 2 Skipped"), std::string::npos) << o.out;
}

TEST_F(Suite, OpenShiftModeSetButEmptyDeploysNothing) {
  Outcome o = RunSuite({}, {{"RUN_ON_OPENSHIFT_CI", ""}});
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(Transcript(),
            (std::vector<std::string>{
                "run    kubectl create ns test-ns-wexel",
                "run    kubectl apply -f "
                "test/testdata/wexel_integration_test_crs/v1_default_featurestore.yaml -n "
                "test-ns-wexel",
                "run    kubectl delete ns test-ns-wexel --timeout=180s"}))
      << "no build, no deploy, no undeploy";
  // Without the deploy step the FeatureStore definition is never installed, so the apply in the
  // set-up is refused and the specs do not get to run.
  EXPECT_NE(o.out.find("no matches for kind \"FeatureStore\" in version \"wexel.dev/v1\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(Count(o.out, kSkipped), 2);
}

TEST_F(Suite, DryRunTouchesNothing) {
  Outcome o = RunSuite({"--dry-run"});
  EXPECT_EQ(o.code, 0) << o.out;
  // No command at all reaches the journal, so a dry run leaves out the before-all and after-all
  // hooks too.
  EXPECT_TRUE(Transcript().empty());
  EXPECT_EQ(Count(o.out, "[DRY-RUN]"), 3) << o.out;
}

}  // namespace
}  // namespace sim
