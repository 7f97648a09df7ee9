/*
 * Checks what a run records about its commands, nodes and waits, and the lines that announce
 * waits. CappedText and the line formatters are called directly, while the other tests run a small
 * tree through RunTree and read the console text and report it returns. The wait test uses a fake
 * clock and can expect exact times; the command test starts real children under a real deadline,
 * so it gives only a lower bound.
 */
#include "pkg/spec/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/proc/proc.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/testing/run_tree.h"
#include "pkg/spec/wait.h"

namespace spec {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CappedText, KeepsHeadAndTailOfLongTexts) {
  // 2048 + 100 + 6144 = 8292 bytes, with a letter of its own for each part, so a cut in the wrong
  // place shows up in head or tail.
  std::string longText = std::string(CappedText::kHead, 'h') + std::string(100, 'm') +
                         std::string(CappedText::kTail, 't');
  CappedText c = CappedText::Of(longText);
  EXPECT_EQ(c.total, longText.size());
  EXPECT_EQ(c.Dropped(), 100u);
  EXPECT_EQ(c.head, std::string(CappedText::kHead, 'h'));
  EXPECT_EQ(c.tail, std::string(CappedText::kTail, 't'));
  // Exactly at the limit nothing is cut: the whole text sits in head and tail stays empty.
  CappedText exact = CappedText::Of(std::string(CappedText::kHead + CappedText::kTail, 'x'));
  EXPECT_EQ(exact.Dropped(), 0u);
  EXPECT_TRUE(exact.tail.empty());
}

// -v lines of waits, under a fake clock: one when a fixed wait starts, one per
// 30 s of a polling wait, with what is awaited and the last answer.
TEST(Waits, VerboseLinesAndTimelineSpans) {
  clk::FakeClock clock;
  Options o;
  o.verbose = true;
  testing::Ran ran = testing::RunTree(
      {TopLevel{"top", false,
                [] {
                  It("waits", [] {
                    FixedWait(60s, "before reading the status conditions");
                    PollingWait wait("Deployment ns/d to be Available", 3min);
                    for (int i = 1; i <= 50; ++i) {  // 50 polls, 2 s apart: 100 s
                      clk::Sleep(2s);
                      // Every 15th poll falls at 30, 60 and 90 s, just when a line is due, so the
                      // line must quote the answer given at that moment and not the one before.
                      wait.Answer(i % 15 == 0 ? "Available=False" : "Progressing=True");
                    }
                  });
                }}},
      o);
  EXPECT_THAT(ran.console, HasSubstr("waiting 60s before reading the status conditions\n"));
  EXPECT_THAT(ran.console, HasSubstr("still waiting for Deployment ns/d to be Available: 30s of "
                                     "180s spent, last answer: \"Available=False\"\n"));
  EXPECT_THAT(ran.console, HasSubstr("still waiting for Deployment ns/d to be Available: 60s of "
                                     "180s spent, last answer: \"Available=False\"\n"));
  EXPECT_THAT(ran.console, HasSubstr("90s of 180s spent"));
  // Polling ends at 100 s, before a fourth line would be due.
  EXPECT_EQ(ran.console.find("120s of"), std::string::npos);
  const auto& w = ran.report.waits;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].fixed);
  EXPECT_EQ(w[0].took, 60s);
  EXPECT_EQ(w[0].what, "waiting 60s before reading the status conditions");
  EXPECT_FALSE(w[1].fixed);
  // Starts are offsets from the start of the run, and the fixed wait used up the first 60 s.
  EXPECT_EQ(w[1].start, 60s);
  EXPECT_EQ(w[1].took, 100s);
  // Without -v the waits are still recorded, and nothing is printed.
  testing::Ran quiet = testing::RunTree(
      {TopLevel{"top", false, [] { It("waits", [] { FixedWait(10ms, "for nothing"); }); }}});
  EXPECT_EQ(quiet.console.find("waiting"), std::string::npos);
  EXPECT_EQ(quiet.report.waits.size(), 1u);
}

TEST(Waits, LongAnswerIsCutToOneLine) {
  // Of 250 letters 200 are shown and 50 are counted as left out; the final newline is not counted,
  // or the number would be 51.
  EXPECT_EQ(PollingWaitLine("x", 30s, 300s, std::string(250, 'a') + "\n"),
            "still waiting for x: 30s of 300s spent, last answer: \"" + std::string(200, 'a') +
                "\" (and 50 more bytes)");
  EXPECT_EQ(FixedWaitLine(2500ms, "before looking"), "waiting 2.5s before looking");
}

TEST(Record, EveryChildWithItsNodeAndAStopNamesTheRunningCommand) {
  Options o;
  // The limit covers the whole run and is far shorter than the child's sleep, so the spec is
  // stopped while its command is still running.
  o.timeout = 1500ms;
  testing::Ran ran = testing::RunTree(
      {TopLevel{"top", true,
                [] {
                  BeforeAll([] { (void)proc::Run({"true", {"true"}}, proc::Capture::kDiscard); });
                  AfterAll([] { (void)proc::Run({"true", {"true"}}, proc::Capture::kDiscard); });
                  It("hangs", [] {
                    (void)proc::Run({"sh", {"sh", "-c", "echo one; echo two; sleep 100"}},
                                    proc::Capture::kCombined);
                  });
                }}},
      o);
  const auto& cmds = ran.report.commands;
  ASSERT_EQ(cmds.size(), 3u);
  // Records are added as children finish, so their order follows the nodes; the AfterAll command
  // is there although the run had timed out.
  EXPECT_EQ(cmds[0].node, NodeKind::kBeforeAll);
  EXPECT_EQ(cmds[1].node, NodeKind::kIt);
  EXPECT_EQ(cmds[2].node, NodeKind::kAfterAll);
  EXPECT_TRUE(cmds[1].interrupted);
  EXPECT_EQ(cmds[1].out.Joined(), "one\ntwo\n");
  // The hooks' commands are filed under the container's one spec, not under -1.
  for (const CommandRecord& c : cmds) EXPECT_EQ(c.spec, 0);
  // The deadline is 1.5 s from the start of the run, so the command gets slightly less than that;
  // 1 s leaves room for what ran before it.
  EXPECT_GE(cmds[1].took, 1s);

  ASSERT_FALSE(ran.report.specs[0].failures.empty());
  const Failure& f = ran.report.specs[0].failures[0];
  EXPECT_EQ(f.kind, State::kTimedOut);
  // The text is matched from both ends because the directory and the seconds in between differ
  // from run to run.
  EXPECT_THAT(f.stoppedCommand,
              ::testing::StartsWith("The command running when the node was stopped: sh -c echo "
                                    "one; echo two; sleep 100\n  in "));
  EXPECT_THAT(f.stoppedCommand,
              ::testing::EndsWith(" seconds, its output so far ends with:\none\ntwo\n"));
  EXPECT_THAT(ran.console, HasSubstr("    The command running when the node was stopped: sh -c"));

  std::vector<NodeKind> kinds;
  for (const NodeSpan& n : ran.report.nodes) kinds.push_back(n.kind);
  EXPECT_THAT(kinds, ElementsAre(NodeKind::kBeforeAll, NodeKind::kIt, NodeKind::kAfterAll));
}

}  // namespace
}  // namespace spec
