// Interrupting the real suite: SIGINT or SIGTERM at six points of a run, a
// second SIGINT during a hanging clean-up, and SIGUSR1 for a progress report.
// Each interrupted run must end its running node at once, still run the
// after-all hook and the deferred clean-ups, write a well-formed JUnit report,
// exit non-zero and leave no process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "test/drills/drill_run.h"
#include "test/drills/xml_check.h"
#include "test/support/files.h"

namespace drills {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpec2 = "TestRemoteRegistryWexelCR";
constexpr const char* kSpec3 = "TestApplyAndMaterializeWexelDefinitions";
constexpr const char* kAfterAllFirst =
    "kubectl delete deployment wexel-operator-controller-manager -n wexel-operator-system";
// A stop must reach the after-all hook within this; the runner itself takes
// milliseconds, the rest is slack for a loaded machine.
constexpr auto kStopBound = 3s;

// Both clocks count in nanoseconds, so one overload serves journal times and ours.
double Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Point {
  const char* name;
  std::string scenario;
  std::vector<std::string> args;
  std::string trigger;  // signal once an invocation starting with this is journaled,
  bool triggerEnded;    // and, if set, once that invocation has ended,
  bool laterCommand;    // or, if set, once any later invocation is journaled
  bool cleanupRegistered;
  std::string shows{};  // the run's output must show this too
};

const Point kPoints[] = {
    {"BeforeAllMake",
     "commands: [{tool: make, args: [docker-build], sleepSeconds: 60}]\n",
     {},
     "make docker-build",
     false,
     false,
     false},
    {"DeploymentWait",
     "deployments: [{namespace: test-ns-wexel, name: wexel-simple-wexel-setup, "
     "neverAvailable: true}]\n",
     {},
     "kubectl get deployment wexel-simple-wexel-setup",
     true,
     false,
     false},
    {"ConditionsDelay",
     "",
     {},
     "kubectl get service wexel-simple-wexel-setup-registry",
     true,
     false,
     false},
    {"RemoteRegistrySpec",
     "",
     {std::string("--focus=") + kSpec2},
     "kubectl create ns test-ns-remote-registry",
     false,
     true,
     true},
    {"JobWait",
     "jobsNeverComplete: [{namespace: test-ns-wexel, name: wexel-test-apply}]\n",
     {std::string("--focus=") + kSpec3},
     "kubectl wait",
     false,
     false,
     false},
    // The failed spec's diagnostics are being gathered (a describe that hangs).
    {"Diagnostics",
     "missingTables: [permissions]\n"
     "commands: [{tool: kubectl, args: [describe], sleepSeconds: 60}]\n",
     {std::string("--focus=") + kSpec3, "--diagnostics-dir=diagnostics"},
     "kubectl describe",
     false,
     false,
     false,
     // What was gathered before the stop is kept and named.
     "diagnostics/03-controller-operator-e2e-tests-should-be-able-to-apply-and-run-a-"
     "testapplyandmate\n"},
};

struct Drill {
  const Point* point;
  int signal;
};

::testing::AssertionResult Lists(const std::vector<std::string>& processes, int pid) {
  for (const std::string& p : processes) {
    if (p.rfind(std::to_string(pid) + " ", 0) == 0) return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  r << "pid " << pid << " not among the run's processes:";
  for (const std::string& p : processes) r << "\n  " << p;
  return r;
}

std::string SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

void PrintTo(const Drill& d, std::ostream* os) {
  *os << d.point->name << " " << SignalName(d.signal);
}

// What every stopped run must leave: checked after e2e was reaped.
void ExpectCleanEnd(SuiteRun& run, std::optional<int> status, const std::string& why) {
  ASSERT_TRUE(status.has_value()) << "still running a minute after the stop\n" << run.Stdout();
  EXPECT_NE(*status, 0) << run.Stdout();
  EXPECT_NE(run.Stdout().find(why), std::string::npos) << "report names the stop\n" << run.Stdout();
  EXPECT_FALSE(
      run.Exists("Deployment", "wexel-operator-system", "wexel-operator-controller-manager"));
  EXPECT_FALSE(run.Exists("Namespace", "", "test-ns-wexel"));
  std::string junit = test_support::ReadFile(run.JunitPath());
  ASSERT_FALSE(junit.empty()) << "no JUnit report";
  EXPECT_TRUE(WellFormedXml(junit));
  EXPECT_NE(XmlDecoded(junit).find(why), std::string::npos) << junit.substr(0, 600);
  EXPECT_EQ(run.Leftovers(), std::vector<std::string>{});
}

class InterruptDrill : public ::testing::TestWithParam<Drill> {};

TEST_P(InterruptDrill, StopsTheNodeAndStillCleansUp) {
  const Point& p = *GetParam().point;
  const int sig = GetParam().signal;
  SuiteRun run(p.scenario);
  run.Start(p.args);

  std::optional<JournalEntry> at = run.WaitForJournal(Invoked(p.trigger));
  ASSERT_TRUE(at) << "never reached: " << p.trigger << "\n" << run.Stdout() << run.Stderr();
  if (p.triggerEnded) {
    ASSERT_TRUE(SuiteRun::WaitProcessGone(at->pid));
  }
  if (p.laterCommand) {
    at = run.WaitForJournal([](const JournalEntry&) { return true; }, at->index);
    ASSERT_TRUE(at) << "nothing after the trigger";
  }
  // The leftover check below means something only if it sees the live run.
  EXPECT_TRUE(Lists(run.Leftovers(), run.Pid()));
  const std::size_t lastBefore = run.Journal().size() - 1;
  run.Signal(sig);

  // The journal dates each command, so the latency can be read after the end.
  std::optional<int> status = run.WaitExit(60s);
  std::optional<JournalEntry> afterAll =
      run.WaitForJournal(Invoked(kAfterAllFirst), lastBefore, 0s);
  ASSERT_TRUE(afterAll) << "the after-all hook never ran\n" << run.Stdout();
  auto latency = afterAll->time - run.LastSignalWall();
  std::printf("[drill] %s %s: signal -> after-all hook %.0f ms, signal -> exit %.0f ms\n", p.name,
              SignalName(sig).c_str(), Ms(latency), Ms(run.Exited() - run.LastSignalSteady()));
  RecordProperty("stop_ms", std::to_string(static_cast<int>(Ms(latency))));
  EXPECT_LT(latency, kStopBound);

  ExpectCleanEnd(run, status, "interrupted by " + SignalName(sig));
  EXPECT_NE(run.Stdout().find(p.shows), std::string::npos) << run.Stdout();
  // The node that was running got no further: the after-all hook came next. One
  // command may have been on its way when the signal landed: in a busy spec any,
  // elsewhere only the next round of the poll that was waiting.
  std::vector<JournalEntry> journal = run.Journal();
  for (std::size_t i = lastBefore + 1; i < afterAll->index; ++i) {
    bool inFlight = i == lastBefore + 1 && (p.laterCommand || journal[i].Line() == at->Line());
    if (!inFlight) {
      ADD_FAILURE() << "ran after the signal, before the after-all hook: " << journal[i].Line();
    }
  }
  if (p.cleanupRegistered) {
    std::optional<JournalEntry> cleanup =
        run.WaitForJournal(Invoked("kubectl delete ns test-ns-remote-registry"), lastBefore, 0s);
    ASSERT_TRUE(cleanup) << "the deferred clean-up never ran";
    EXPECT_GT(cleanup->index, afterAll->index) << "clean-ups run after the after-all hook";
    EXPECT_FALSE(run.Exists("Namespace", "", "test-ns-remote-registry"));
  }
}

std::vector<Drill> AllDrills() {
  std::vector<Drill> out;
  for (const Point& p : kPoints) {
    for (int sig : {SIGINT, SIGTERM}) out.push_back({&p, sig});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(PointBySignal, InterruptDrill, ::testing::ValuesIn(AllDrills()),
                         [](const ::testing::TestParamInfo<Drill>& info) {
                           return std::string(info.param.point->name) + "_" +
                                  SignalName(info.param.signal);
                         });

TEST(InterruptDrill, SecondSigintAbandonsAHangingCleanUp) {
  SuiteRun run(
      "deployments: [{namespace: test-ns-wexel, name: wexel-simple-wexel-setup, "
      "neverAvailable: true}]\n"
      "commands: [{tool: kubectl, args: [delete, ns], sleepSeconds: 60}]\n");
  run.Start({});
  std::optional<JournalEntry> waiting =
      run.WaitForJournal(Invoked("kubectl get deployment wexel-simple-wexel-setup"));
  ASSERT_TRUE(waiting) << run.Stdout();
  run.Signal(SIGINT);
  std::optional<JournalEntry> deleting =
      run.WaitForJournal(Invoked("kubectl delete ns test-ns-wexel"), waiting->index, 30s);
  ASSERT_TRUE(deleting) << run.Stdout();
  // Seen through its environment: the sim runs in a process group of its own.
  EXPECT_TRUE(Lists(run.Leftovers(), deleting->pid));
  run.Signal(SIGINT);
  std::optional<int> status = run.WaitExit(60s);
  ASSERT_TRUE(status);
  auto took = run.Exited() - run.LastSignalSteady();
  std::printf("[drill] second SIGINT during the namespace delete: exit after %.0f ms\n", Ms(took));
  RecordProperty("exit_ms", std::to_string(static_cast<int>(Ms(took))));
  EXPECT_LT(took, 5s) << "the hanging delete must be given up at once";
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(SuiteRun::WaitProcessGone(deleting->pid, 0s)) << "the delete was left running";
  std::string junit = test_support::ReadFile(run.JunitPath());
  ASSERT_FALSE(junit.empty()) << "no JUnit report";
  EXPECT_TRUE(WellFormedXml(junit));
  EXPECT_EQ(run.Leftovers(), std::vector<std::string>{});
}

TEST(InterruptDrill, Sigusr1ReportsProgressAndTheRunGoesOn) {
  // The Deployment query hangs a few seconds, so a child is running when the report is asked for.
  SuiteRun run(
      "commands: [{tool: kubectl, args: [get, deployment, wexel-simple-wexel-setup], "
      "sleepSeconds: 6}]\n");
  run.Start({});
  std::optional<JournalEntry> query =
      run.WaitForJournal(Invoked("kubectl get deployment wexel-simple-wexel-setup"));
  ASSERT_TRUE(query) << run.Stdout();
  run.Signal(SIGUSR1);
  ASSERT_TRUE(run.WaitForStdout("  Running child: ")) << run.Stdout();
  std::string out = run.Stdout();
  std::string report = out.substr(out.find("Progress report: "));
  report = report.substr(0, report.find(")\n", report.find("  Running child: ")) + 2);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      report, m,
      std::regex("^Progress report: controller Operator E2E Tests Should be able to deploy and "
                 "run a TesDefaultWexelCR successfully \\(running for [0-9.]+ seconds\\)\n"
                 "  In \\[It\\] at [^\n]*test/e2e/e2e_test\\.cc:[0-9]+ \\(for [0-9.]+ seconds\\)\n"
                 "  Last step: validate the wexel deployment: wexel-simple-wexel-setup is up and "
                 "in availability state\\.\n"
                 "  Running child: kubectl get deployment wexel-simple-wexel-setup -n "
                 "test-ns-wexel -o json \\(pid ([0-9]+), for [0-9.]+ seconds\\)\n$")))
      << report;
  if (m.size() > 1) {
    EXPECT_EQ(m[1].str(), std::to_string(query->pid)) << "the child's real pid";
  }

  // Not an interrupt: the hanging query ends on its own and the spec moves on.
  std::optional<JournalEntry> next =
      run.WaitForJournal(Invoked("kubectl get cm wexel-simple-wexel-setup-client"), query->index);
  EXPECT_TRUE(next) << "the run did not go on after the report\n" << run.Stdout();
  run.Signal(SIGINT);
  ExpectCleanEnd(run, run.WaitExit(60s), "interrupted by SIGINT");
}

}  // namespace
}  // namespace drills
