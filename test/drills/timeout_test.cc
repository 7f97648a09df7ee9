// The suite's time limit: a child that never ends is killed when the limit
// passes and the after-all hook still runs within the grace period; a clean-up
// that hangs itself is cut off when its grace period is over.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test/drills/drill_run.h"
#include "test/drills/xml_check.h"
#include "test/support/files.h"

namespace drills {
namespace {

using namespace std::chrono_literals;

double Secs(std::chrono::nanoseconds d) { return Seconds(d).count(); }

// Checks that the console output and the JUnit report both give the reason in why, and that no
// process of the run is left. The ASSERT returns from this helper alone, so an empty report skips
// the checks after it while the calling test goes on.
void ExpectReportAndNoLeftovers(const SuiteRun& run, const std::string& why) {
  EXPECT_NE(run.Stdout().find(why), std::string::npos) << run.Stdout();
  std::string junit = test_support::ReadFile(run.JunitPath());
  ASSERT_FALSE(junit.empty()) << "no JUnit report";
  EXPECT_TRUE(WellFormedXml(junit));
  // The report is decoded first because a reason such as "the suite's time limit" holds an
  // apostrophe, which XML may carry as a reference.
  EXPECT_NE(XmlDecoded(junit).find(why), std::string::npos) << junit.substr(0, 600);
  EXPECT_EQ(run.Leftovers(), std::vector<std::string>{});
}

TEST(TimeoutDrill, FollowThatNeverEndsIsKilledAndTheAfterAllHookStillRuns) {
  SuiteRun run("followNeverEnds: [{namespace: test-ns-wexel, name: wexel-credit-scoring}]\n");
  const std::string html = run.JunitPath() + ".html";
  run.Start({"--timeout=15s", "--focus=TestApplyAndMaterializeWexelDefinitions",
             "--html-report=" + html});
  std::optional<JournalEntry> follow = run.WaitForJournal(Invoked("kubectl logs -f"), {}, 60s);
  // The 15 s limit, the 30 s grace period and 15 s to spare make 60 s. The asserts come after this
  // call, so their messages can print the output of the whole run.
  std::optional<int> status = run.WaitExit(15s + 30s + 15s);
  ASSERT_TRUE(follow) << "the spec never reached the init-container log\n" << run.Stdout();
  ASSERT_TRUE(status) << "still running long after the limit and the grace period";
  EXPECT_NE(*status, 0);
  EXPECT_LT(follow->time - run.StartedWall(), 15s) << "the limit struck before the drill's point";

  // The run has exited by now, so a wait of 0 s is enough: the child must already be gone.
  EXPECT_TRUE(SuiteRun::WaitProcessGone(follow->pid, 0s)) << "kubectl logs -f was left running";
  std::optional<JournalEntry> afterAll = run.WaitForJournal(
      Invoked("kubectl delete deployment wexel-operator-controller-manager"), follow->index, 0s);
  std::optional<JournalEntry> nsDelete =
      run.WaitForJournal(Invoked("kubectl delete ns test-ns-wexel"), follow->index, 0s);
  ASSERT_TRUE(afterAll && nsDelete) << "the after-all hook did not run in full\n" << run.Stdout();
  // Journal times are measured from StartedWall(), the run's length from Started(). A deployment
  // delete logged 15.4 s after the start gives 0.4 s here.
  auto fromLimit = afterAll->time - (run.StartedWall() + 15s);
  auto total = run.Exited() - run.Started();
  std::printf(
      "[drill] --timeout=15s: logs -f at %.3f s, after-all hook %.3f s after the limit, "
      "run %.3f s\n",
      Secs(follow->time - run.StartedWall()), Secs(fromLimit), Secs(total));
  RecordProperty("after_limit_ms", std::to_string(static_cast<int>(Secs(fromLimit) * 1000)));
  EXPECT_LT(fromLimit, 3s) << "the killed child held the run up";
  EXPECT_LT(total, 15s + 30s) << "the after-all hook must finish within the grace period";
  // The journal shows only that the deletes were invoked; these two checks look for their effect
  // on the cluster.
  EXPECT_FALSE(
      run.Exists("Deployment", "wexel-operator-system", "wexel-operator-controller-manager"));
  EXPECT_FALSE(run.Exists("Namespace", "", "test-ns-wexel"));
  ExpectReportAndNoLeftovers(run, "timed out: the suite's time limit of 15s has passed");
  // The report names what hung, not only that the limit passed.
  EXPECT_NE(run.Stdout().find("The command running when the node was stopped: kubectl logs -f"),
            std::string::npos)
      << run.Stdout();
  // The HTML report is written for a run that timed out too, and names the stop.
  std::string page = test_support::ReadFile(html);
  // The page is searched as written, not decoded, so the apostrophe has to appear in its escaped
  // form.
  EXPECT_NE(page.find("Run stopped: timed out: the suite&#39;s time limit of 15s has passed"),
            std::string::npos)
      << page.substr(0, 2000);
  EXPECT_NE(page.find("The command running when the node was stopped: kubectl logs -f"),
            std::string::npos);
}

TEST(TimeoutDrill, GracePeriodBoundsAHangingCleanUp) {
  // A namespace delete of 60 s far outlasts the 3 s grace period. Left to finish, it would also
  // outlast the 43 s given to WaitExit below.
  SuiteRun run(
      "deployments: [{namespace: test-ns-wexel, name: wexel-simple-wexel-setup, "
      "neverAvailable: true}]\n"
      "commands: [{tool: kubectl, args: [delete, ns], sleepSeconds: 60}]\n");
  run.Start({"--timeout=10s", "--grace-period=3s"});
  std::optional<int> status = run.WaitExit(10s + 3s + 30s);
  ASSERT_TRUE(status) << "the hanging delete held the run past every bound";
  EXPECT_NE(*status, 0);
  auto total = run.Exited() - run.Started();
  std::optional<JournalEntry> nsDelete =
      run.WaitForJournal(Invoked("kubectl delete ns test-ns-wexel"), {}, 0s);
  ASSERT_TRUE(nsDelete) << run.Stdout();
  // Both terms are offsets from the start, so the difference is how long the delete had run at
  // exit: a run of 13.2 s with the delete begun at 10.1 s gives 3.1 s.
  auto deleteFor = run.Exited() - run.Started() - (nsDelete->time - run.StartedWall());
  std::printf(
      "[drill] --timeout=10s --grace-period=3s, hanging delete: run %.3f s, delete cut "
      "after %.3f s\n",
      Secs(total), Secs(deleteFor));
  RecordProperty("run_ms", std::to_string(static_cast<int>(Secs(total) * 1000)));
  EXPECT_LT(total, 10s + 3s + 4s);
  // Less than the full 3 s is asked for, since the grace period may already be running when the
  // delete begins.
  EXPECT_GT(deleteFor, 2s) << "the grace period was not granted";
  EXPECT_TRUE(SuiteRun::WaitProcessGone(nsDelete->pid, 0s)) << "the delete was left running";
  ExpectReportAndNoLeftovers(run, "timed out: the grace period of 3s has passed");
}

}  // namespace
}  // namespace drills
