/*
 * Drives the runner in-process over small synthetic trees and checks what ran, in what order, and
 * how it was reported. Node bodies append to the shared `events` vector, and RunTree returns the
 * suite report together with the console text, so a test can compare the actual order of nodes
 * with the states and messages derived from it. Because `events` is shared, the fixture empties it
 * before a test, and tests that compare it over several runs empty it again in between. Time
 * limits and waits are tested by sleeping on a fake clock. ExitStatus and NoColorEnv are checked
 * directly, without a tree.
 */
#include "pkg/spec/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "pkg/spec/spec.h"
#include "pkg/spec/testing/run_tree.h"
#include "pkg/spec/wait.h"

namespace spec {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RunTree;

// What ran, in order.
std::vector<std::string> events;

// The text is captured by copy because the returned function runs later, when the runner reaches
// the node, and the caller's argument is gone by then.
std::function<void()> Log(std::string what) {
  return [what] { events.push_back(what); };
}
// Pushes its event before failing, so `events` shows that the node was reached even though it
// failed.
std::function<void()> FailWith(std::string what, std::string message) {
  return [what, message] {
    events.push_back(what);
    // The location is passed explicitly and names this line, so the failure is reported in this
    // file whichever test built the node; the BeforeAll failure test relies on that.
    Fail(message, std::source_location::current());
  };
}

// The suite's shape: ordered "controller" with both hooks, specs one level down.
std::vector<TopLevel> OrderedTree(std::vector<std::pair<std::string, std::function<void()>>> specs,
                                  std::function<void()> before = Log("before-all"),
                                  std::function<void()> after = Log("after-all")) {
  // Both container lambdas capture by copy: the bodies run only when the runner builds the tree,
  // after this function has returned and its parameters are gone. Copies also let one tree be run
  // several times, as the shuffling test does.
  return {TopLevel{"controller", true, [=] {
                     BeforeAll(before);
                     AfterAll(after);
                     Describe("Operator E2E Tests", [=] {
                       // The spec named "a" gets the full text "controller Operator E2E Tests a",
                       // which is what the focus and skip patterns in the tests below are matched
                       // against.
                       for (const auto& [text, body] : specs) It(text, body);
                     });
                   }}};
}

// Gives "text:state" for each spec, using the spec's own text without its containers, in report
// order. Skipped specs are listed too, so a comparison also shows which specs never ran.
std::vector<std::string> States(const SuiteReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.specs) out.push_back(fmt::format("{}:{}", s.text, StateName(s.state)));
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  // `events` lives at namespace scope and would otherwise still hold what an earlier test in the
  // same process logged.
  void SetUp() override { events.clear(); }
  clk::FakeClock clock_;
};

TEST_F(RunnerTest, OrderedContainerRunsHooksOnceAroundSpecsInDeclarationOrder) {
  auto r = RunTree(OrderedTree({{"a", Log("a")}, {"b", Log("b")}, {"c", Log("c")}}));
  EXPECT_THAT(events, ElementsAre("before-all", "a", "b", "c", "after-all"));
  EXPECT_TRUE(r.report.succeeded);
  EXPECT_THAT(States(r.report), ElementsAre("a:passed", "b:passed", "c:passed"));
  EXPECT_EQ(r.report.specs[0].FullText(), "controller Operator E2E Tests a");
  // The time is exactly zero because no node sleeps and the fake clock does not follow real time.
  EXPECT_THAT(r.console, HasSubstr("Ran 3 of 3 Specs in 0.000 seconds\n"
                                   "SUCCESS! -- 3 Passed | 0 Failed | 0 Skipped\n"));
}

// The hook's failure is charged to "a", the spec it was run for, although the body of "a" never
// starts. The failure's node kind is what tells a reader that the hook and not the spec went
// wrong.
TEST_F(RunnerTest, BeforeAllFailureFailsTheFirstSpecSkipsTheRestAndStillRunsAfterAll) {
  auto r = RunTree(OrderedTree({{"a", Log("a")}, {"b", Log("b")}, {"c", Log("c")}},
                               FailWith("before-all", "failed to create namespace test-ns-wexel")));
  EXPECT_THAT(events, ElementsAre("before-all", "after-all"));
  EXPECT_FALSE(r.report.succeeded);
  EXPECT_THAT(States(r.report), ElementsAre("a:failed", "b:skipped", "c:skipped"));
  const SpecReport& a = r.report.specs[0];
  // ASSERT rather than EXPECT: going on with an empty list would make the index below undefined
  // behaviour.
  ASSERT_EQ(a.failures.size(), 1u);
  EXPECT_EQ(a.failures[0].message, "failed to create namespace test-ns-wexel");
  EXPECT_EQ(a.failures[0].node, NodeKind::kBeforeAll);
  EXPECT_THAT(a.failures[0].location.file, HasSubstr("runner_test.cc"));
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(r.report.specs[i].skipReason,
              "Spec skipped because an earlier spec in an ordered container failed");
  }
  // The specs after the first share the general ordered-container reason; there is no separate
  // wording for a failed BeforeAll.
  EXPECT_THAT(r.console, Not(HasSubstr("Spec skipped because a BeforeAll node failed")));
  EXPECT_THAT(r.console, HasSubstr("FAIL! -- 0 Passed | 1 Failed | 2 Skipped\n"));
}

// Once "b" fails, "c" can no longer run, so the after-all hook is due at once. It runs ahead of
// the cleanups of "b", which can therefore remove things the hook still looks at. The cleanups
// then run in reverse order of registration: b2, b1.
TEST_F(RunnerTest, FailingSpecIsFollowedByAfterAllThenItsCleanups) {
  auto body = [] {
    events.push_back("b");
    DeferCleanup(Log("cleanup b1"));
    DeferCleanup(Log("cleanup b2"));
    Fail("boom", std::source_location::current());
  };
  auto r = RunTree(OrderedTree({{"a", Log("a")}, {"b", body}, {"c", Log("c")}}));
  EXPECT_THAT(events, ElementsAre("before-all", "a", "b", "after-all", "cleanup b2", "cleanup b1"));
  EXPECT_THAT(States(r.report), ElementsAre("a:passed", "b:failed", "c:skipped"));
}

// With another spec still to come, cleanups run straight after the body. The stack holds a1 and
// a2: a2 is taken first, then a1, which registers a new entry while it runs; that entry is taken
// next, before "b" starts.
TEST_F(RunnerTest, CleanupsRunLifoWhenTheSpecEndsBeforeTheNextSpec) {
  auto body = [] {
    events.push_back("a");
    DeferCleanup([] {
      events.push_back("cleanup a1");
      // Registered while cleaning up: runs too, before the older ones.
      DeferCleanup(Log("cleanup from cleanup"));
    });
    DeferCleanup(Log("cleanup a2"));
  };
  auto r = RunTree(OrderedTree({{"a", body}, {"b", Log("b")}}));
  EXPECT_THAT(events, ElementsAre("before-all", "a", "cleanup a2", "cleanup a1",
                                  "cleanup from cleanup", "b", "after-all"));
  EXPECT_TRUE(r.report.succeeded);
}

// A cleanup registered in BeforeAll belongs to the whole container and runs last. "b" is the final
// spec, so even though it passes, its own cleanup waits until after the after-all hook. The order
// is therefore after-all, cleanup b, cleanup from before-all.
TEST_F(RunnerTest, CleanupFromBeforeAllRunsAfterTheAfterAll) {
  auto before = [] {
    events.push_back("before-all");
    DeferCleanup(Log("cleanup from before-all"));
  };
  auto body = [] {
    events.push_back("b");
    DeferCleanup(Log("cleanup b"));
  };
  RunTree(OrderedTree({{"a", Log("a")}, {"b", body}}, before));
  EXPECT_THAT(events, ElementsAre("before-all", "a", "b", "after-all", "cleanup b",
                                  "cleanup from before-all"));
}

// Failures are kept in the order they happen: the body's comes first and decides the state, and
// the cleanup's is added behind it instead of replacing it.
TEST_F(RunnerTest, CleanupStillRunsWhenTheBodyFailsAndItsOwnFailureIsReported) {
  auto body = [] {
    DeferCleanup(FailWith("cleanup", "failed to delete namespace test-ns-remote-registry"));
    Fail("validation failed", std::source_location::current());
  };
  auto r = RunTree(OrderedTree({{"a", body}}));
  EXPECT_THAT(events, ElementsAre("before-all", "after-all", "cleanup"));
  const SpecReport& a = r.report.specs[0];
  ASSERT_EQ(a.failures.size(), 2u);
  EXPECT_EQ(a.failures[0].message, "validation failed");
  EXPECT_EQ(a.failures[1].message, "failed to delete namespace test-ns-remote-registry");
  EXPECT_EQ(a.failures[1].node, NodeKind::kCleanup);
}

// The body of "a" passes and "b" is still to come, so the cleanup runs right away. Its failure
// then turns "a" into a failed spec and makes "b" a skipped one, just as a failure in the body
// would.
TEST_F(RunnerTest, FailingCleanupFailsAnOtherwisePassingSpec) {
  auto r = RunTree(
      OrderedTree({{"a", [] { DeferCleanup(FailWith("cleanup", "no")); }}, {"b", Log("b")}}));
  EXPECT_THAT(States(r.report), ElementsAre("a:failed", "b:skipped"));
  // The failure is known only after the cleanup, so the after-all hook follows it.
  EXPECT_THAT(events, ElementsAre("before-all", "cleanup", "after-all"));
}

// Hooks are run on behalf of specs. A container with no specs at all and one whose only spec is
// filtered out must both leave `events` empty, and both runs still succeed because failOnEmpty is
// off by default.
TEST_F(RunnerTest, HooksDoNotRunWithoutASpecThatWillRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::function<void()>>> specs;
    Options options;
  } cases[] = {
      {"no spec registered", {}, {}},
      {"every spec filtered out",
       {{"a", Log("a")}},
       [] {
         Options o;
         o.focus = {"nothing matches"};
         return o;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto r = RunTree(OrderedTree(c.specs), c.options);
    EXPECT_THAT(events, IsEmpty());
    EXPECT_TRUE(r.report.succeeded);
    EXPECT_EQ(r.report.Ran(), 0);
  }
}

// Patterns are searched for in the full text, so "Tests b$" picks one spec while "^controller
// Operator" picks all three. In that third case skip takes "a" and "b" away again, which shows
// that skip wins over focus and leaves "c" with both hooks around it.
TEST_F(RunnerTest, FocusAndSkipInsideAnOrderedContainerKeepHooksAroundWhatRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> focus, skip;
    std::vector<std::string> events;
  } cases[] = {
      {"focus the middle spec", {"Tests b$"}, {}, {"before-all", "b", "after-all"}},
      {"skip the last spec", {}, {"Tests c$"}, {"before-all", "a", "b", "after-all"}},
      {"focus matches the container text",
       {"^controller Operator"},
       {"Tests (a|b)$"},
       {"before-all", "c", "after-all"}},
      {"several focus patterns add up", {"a$", "c$"}, {}, {"before-all", "a", "c", "after-all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Options o;
    o.focus = c.focus;
    o.skip = c.skip;
    auto r = RunTree(OrderedTree({{"a", Log("a")}, {"b", Log("b")}, {"c", Log("c")}}), o);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(r.report.succeeded);
    for (const auto& s : r.report.specs) {
      if (s.state == State::kSkipped) {
        // Filtering must be the only reason given here; the ordered-container reason would mean
        // that a filtered spec was taken for a failed one.
        EXPECT_EQ(s.skipReason, kSkipFiltered);
      }
    }
  }
}

// The ordered container has to move as one block while the free specs may land anywhere around it.
// A run logs ten events: five from the ordered container, counting its two hooks, and f1 to f5.
TEST_F(RunnerTest, RandomizeAllShufflesButOrderedSpecsStayTogetherInOrder) {
  std::vector<TopLevel> tree =
      OrderedTree({{"o1", Log("o1")}, {"o2", Log("o2")}, {"o3", Log("o3")}});
  tree.push_back(TopLevel{"free", false, [] {
                            for (const char* t : {"f1", "f2", "f3", "f4", "f5"}) It(t, Log(t));
                          }});
  bool someSeedShuffled = false;
  // A single seed could happen to reproduce the declared order, so twenty are tried and just one
  // of them has to show a shuffle.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    events.clear();
    Options o;
    o.randomizeAll = true;
    o.seed = seed;
    auto r = RunTree(tree, o);
    std::vector<std::string> ordered;
    for (const auto& e : events) {
      // Names of free specs start with 'f' and none of the ordered container's events do, so this
      // keeps the ordered ones in the order they ran.
      if (e[0] != 'f') ordered.push_back(e);
    }
    EXPECT_THAT(ordered, ElementsAre("before-all", "o1", "o2", "o3", "after-all"));
    // The block is before-all, o1, o2, o3, after-all, so if nothing came in between, after-all
    // sits four places behind before-all. With five free specs the block starts at index 5 at the
    // latest, which keeps the index within the ten events.
    auto first = std::find(events.begin(), events.end(), "before-all") - events.begin();
    EXPECT_EQ(events[first + 4], "after-all") << "ordered specs interleaved with others";
    // Unshuffled, before-all would be at index 0, f1 at 5 and f2 at 6; a difference at one of
    // these places proves that the order changed.
    someSeedShuffled = someSeedShuffled || events.front() != "before-all" || events[5] != "f1" ||
                       events[6] != "f2";
    EXPECT_EQ(r.report.seed, seed);
  }
  EXPECT_TRUE(someSeedShuffled);
}

// Container bodies have to run even in a dry run, since they are what registers the specs; hooks
// and spec bodies must not. `built` tells the two apart.
TEST_F(RunnerTest, DryRunBuildsTheTreeButRunsNoNode) {
  bool built = false;
  std::vector<TopLevel> tree{TopLevel{"controller", true, [&] {
                                        built = true;
                                        BeforeAll(Log("before-all"));
                                        It("a", Log("a"));
                                        It("b", Log("b"));
                                      }}};
  Options o;
  o.dryRun = true;
  // Patterns need not match from the start: "b" is found in "controller b" but nowhere in
  // "controller a".
  o.skip = {"b"};
  auto r = RunTree(tree, o);
  EXPECT_TRUE(built);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_TRUE(r.report.succeeded);
  EXPECT_THAT(r.console, HasSubstr("• [DRY-RUN] controller a\n"));
  EXPECT_THAT(r.console, Not(HasSubstr("controller b")));
  // Nothing ran, so the summary claims no pass.
  EXPECT_THAT(r.console, HasSubstr("\nWould run 1 of 2 Specs (dry run, none ran)\n"
                                   "DRY-RUN -- 1 Would run | 1 Skipped\n"));
  EXPECT_THAT(r.console, Not(HasSubstr("Passed")));
}

// A mistyped --focus in CI otherwise passes with nothing run.
TEST_F(RunnerTest, FailOnEmptyFailsARunInWhichNoSpecRan) {
  // The last two fields have defaults, so a row that stops earlier expects the warning about
  // "typo". An explicit empty warning means that none may be printed.
  struct Case {
    const char* name;
    std::vector<std::string> focus;
    bool dryRun;
    bool failOnEmpty;
    bool succeeded;
    std::vector<std::string> skip{};
    // Named whether or not the run fails, so a silent pass shows its cause.
    std::string warning =
        "Warning: no spec matches the filters --focus \"typo\"; none of the 2 "
        "specs ran\n";
  } cases[] = {
      {"nothing matches, without the option", {"typo"}, false, false, true},
      {"nothing matches", {"typo"}, false, true, false},
      {"nothing matches in a dry run", {"typo"}, true, true, false},
      {"a spec matches", {"a"}, false, true, true, {}, ""},
      {"a spec matches in a dry run", {"a"}, true, true, true, {}, ""},
      {"skip leaves nothing",
       {"a", "b"},
       false,
       false,
       true,
       {"Tests"},
       "Warning: no spec matches the filters --focus \"a\" --focus \"b\" --skip \"Tests\"; "
       "none of the 2 specs ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Options o;
    // The focus "a" is also found in "Operator", so it matches both specs of the tree; those rows
    // only need at least one match.
    o.focus = c.focus;
    o.skip = c.skip;
    o.dryRun = c.dryRun;
    o.failOnEmpty = c.failOnEmpty;
    auto r = RunTree(OrderedTree({{"a", Log("a")}, {"b", Log("b")}}), o);
    EXPECT_EQ(r.report.succeeded, c.succeeded);
    if (c.warning.empty()) {
      EXPECT_THAT(r.console, Not(HasSubstr("Warning:")));
    } else {
      EXPECT_THAT(r.console, HasSubstr(c.warning));
    }
    // The two texts tie the failure to the option, and they are expected for the dry run as well,
    // where no spec body would run in any case.
    if (!c.succeeded) {
      EXPECT_THAT(r.console, HasSubstr("Error: no spec ran, and --fail-on-empty is set\n"));
      EXPECT_THAT(r.console, HasSubstr("FAIL! -- "));
    }
  }
}

// Signals map to 128 plus their number: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143,
// both in place of the harness's 1. Without a signal the harness status decides, even when the
// report says the run succeeded, and a missing report is accepted.
TEST(ExitStatus, TellsTheOutcomesApart) {
  SuiteReport passed, sigint, sigterm;
  passed.succeeded = true;
  sigint.signal = SIGINT;
  sigterm.signal = SIGTERM;
  struct Case {
    const char* name;
    int harness;
    const SuiteReport* report;
    int want;
  } cases[] = {
      {"passed", 0, &passed, 0},
      {"a spec failed", 1, &passed, 1},
      {"harness filtered the suite out", 0, nullptr, 0},
      {"SIGINT", 1, &sigint, 130},
      {"SIGTERM", 1, &sigterm, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(c.harness, c.report), c.want);
  }
}

TEST(NoColorEnv, OnlyANonEmptyValueCounts) {
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied because the pointer from getenv may become invalid once setenv or unsetenv
  // changes the environment.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("NO_COLOR");
  EXPECT_FALSE(NoColorEnv());
  setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(NoColorEnv());
  setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(NoColorEnv());
  // Puts the variable back as it was, since the environment is shared by the whole test process.
  // The checks above are EXPECTs, so a failing one does not return before this point.
  if (restore) {
    setenv("NO_COLOR", restore->c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
}

// The container is not ordered on purpose: in an ordered one "b" would be skipped after the
// failure with or without the option, and the test could not show what failFast adds.
TEST_F(RunnerTest, FailFastSkipsEverySpecAfterTheFirstFailure) {
  std::vector<TopLevel> tree{TopLevel{"plain", false, [] {
                                        It("a", FailWith("a", "no"));
                                        It("b", Log("b"));
                                      }}};
  auto without = RunTree(tree);
  EXPECT_THAT(events, ElementsAre("a", "b"));
  EXPECT_THAT(States(without.report), ElementsAre("a:failed", "b:passed"));

  events.clear();
  Options o;
  o.failFast = true;
  auto with = RunTree(tree, o);
  EXPECT_THAT(events, ElementsAre("a"));
  EXPECT_THAT(States(with.report), ElementsAre("a:failed", "b:skipped"));
  EXPECT_EQ(with.report.specs[1].skipReason, kSkipFailFast);
}

TEST_F(RunnerTest, ExceptionEscapingANodeFailsThatNodeWithItsText) {
  // An exception carries no source location, so the failure is reported at the It call that
  // registered the node. That call must stay exactly two lines below this one; a line added or
  // removed in between breaks the expectation.
  int line = __LINE__ + 2;
  std::vector<TopLevel> tree{TopLevel{"plain", false, [] {
                                        It("throws", [] { throw std::runtime_error("boom"); });
                                        It("next", Log("next"));
                                      }}};
  auto r = RunTree(tree);
  ASSERT_EQ(r.report.specs[0].failures.size(), 1u);
  EXPECT_EQ(r.report.specs[0].failures[0].message, "boom");
  EXPECT_EQ(r.report.specs[0].failures[0].location.line, line);
  EXPECT_THAT(events, ElementsAre("next"));
}

// Output written while the tree is being built belongs to no spec and goes straight to the
// console. Output written inside a spec is kept in that spec's report and appears on the console
// here only in the verbose run.
TEST_F(RunnerTest, StepsAndProgressOutputAreCapturedPerSpecAndPassedThroughOutside) {
  std::vector<TopLevel> tree{TopLevel{"c", true, [] {
                                        Writer().Write("while building\n");
                                        It("a", [] {
                                          By("first step");
                                          Writer().Print("running: {}\n", "kubectl get ns");
                                          clk::Sleep(1500ms);
                                          By("second step");
                                        });
                                      }}};
  auto quiet = RunTree(tree);
  const SpecReport& a = quiet.report.specs[0];
  ASSERT_EQ(a.steps.size(), 2u);
  EXPECT_EQ(a.steps[0].text, "first step");
  // The sleep moves the fake clock by exactly its length, so step times and run time can be
  // compared for equality.
  EXPECT_EQ(a.steps[1].time - a.steps[0].time, 1500ms);
  EXPECT_EQ(a.output, "running: kubectl get ns\n");
  EXPECT_EQ(a.runTime, 1500ms);
  EXPECT_THAT(quiet.console, HasSubstr("while building\n"));
  EXPECT_THAT(quiet.console, Not(HasSubstr("running: kubectl")));
  EXPECT_THAT(quiet.console, HasSubstr("• [PASSED] [1.500 seconds] c a\n"));

  Options o;
  o.verbose = true;
  auto loud = RunTree(tree, o);
  // Steps and captured output are shown in the order they happened, with the line from Print
  // between the two steps, and the second stamp is 1.5 seconds after the first.
  EXPECT_THAT(loud.console, HasSubstr("STEP: first step @ 2026-12-23 03:00:00.000\n"
                                      "running: kubectl get ns\n"
                                      "STEP: second step @ 2026-12-23 03:00:01.500\n"));
}

// Misuse found while building is a suite error and fails the run with no spec to blame. Misuse
// found in a running spec is a failure of that spec; a null `error` marks that kind of row.
TEST_F(RunnerTest, MisplacedRegistrationsAreBuildErrors) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* error;
  } cases[] = {
      {"BeforeAll outside an ordered container", [] { BeforeAll([] {}); },
       "BeforeAll can only be used in an ordered container"},
      {"It inside a running spec", [] { It("a", [] { It("nested", [] {}); }); }, nullptr},
      {"DeferCleanup while building", [] { DeferCleanup([] {}); },
       "DeferCleanup must be called from a running spec or hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTree({TopLevel{"plain", false, c.body}});
    EXPECT_FALSE(r.report.succeeded);
    if (c.error != nullptr) {
      ASSERT_EQ(r.report.errors.size(), 1u);
      EXPECT_THAT(r.report.errors[0], HasSubstr(c.error));
    } else {
      ASSERT_EQ(r.report.specs.size(), 1u);
      ASSERT_FALSE(r.report.specs[0].failures.empty());
      EXPECT_EQ(r.report.specs[0].failures[0].message,
                "It cannot be called inside a running spec or hook");
    }
  }
}

// The two-hour sleep goes past the one-hour limit, so "a" is marked timed out when its body
// returns, and "b" is skipped with the timeout as its reason instead of the ordered-container one.
TEST_F(RunnerTest, SuiteTimeoutEndsTheRunRunsTearDownAndSkipsTheRest) {
  Options o;
  o.timeout = 1h;
  auto r = RunTree(OrderedTree({{"a", [] { clk::Sleep(2h); }}, {"b", Log("b")}}), o);
  // The fake clock does not stop a sleep at the deadline; the runner notices at
  // the next node and still gives the after-all hook its turn.
  EXPECT_THAT(events, ElementsAre("before-all", "after-all"));
  EXPECT_FALSE(r.report.succeeded);
  EXPECT_THAT(States(r.report), ElementsAre("a:timedout", "b:skipped"));
  EXPECT_EQ(r.report.specs[1].skipReason, kSkipTimedOut);
  EXPECT_EQ(r.report.interruption, "timed out: the suite's time limit of 1h0m0s has passed");
  // The summary line has no count of its own for timeouts: a timed-out spec is counted as failed.
  EXPECT_THAT(r.console, HasSubstr("FAIL! -- 0 Passed | 1 Failed | 1 Skipped\n"));
}

// Here the limit passes during the cleanup of "a", whose body had already finished, so "a" keeps
// its pass. The stop is noticed when "b" is due: "b" takes the timed-out state without its body
// running, and "c" is skipped.
TEST_F(RunnerTest, StopNoticedBetweenSpecsStillRunsTheDueAfterAll) {
  Options o;
  o.timeout = 1h;
  auto slowCleanup = [] {
    events.push_back("a");
    DeferCleanup([] {
      clk::Sleep(2h);
      events.push_back("cleanup a");
    });
  };
  auto r = RunTree(OrderedTree({{"a", slowCleanup}, {"b", Log("b")}, {"c", Log("c")}}), o);
  EXPECT_THAT(events, ElementsAre("before-all", "a", "cleanup a", "after-all"));
  EXPECT_THAT(States(r.report), ElementsAre("a:passed", "b:timedout", "c:skipped"));
  EXPECT_EQ(r.report.specs[2].skipReason, kSkipTimedOut);
}

TEST_F(RunnerTest, InterruptDuringASpecRunsTearDownWithTheReason) {
  auto body = [] {
    DeferCleanup(Log("cleanup"));
    // The reason is set before the request, so it is already there when the sleep below notices
    // the interrupt. That sleep does not return to the body, which is why the last event is never
    // logged.
    clk::SetInterruptReason("interrupted by SIGINT");
    clk::RequestInterrupt();
    clk::Sleep(1s);
    events.push_back("not reached");
  };
  auto r = RunTree(OrderedTree({{"a", body}, {"b", Log("b")}}));
  EXPECT_THAT(events, ElementsAre("before-all", "after-all", "cleanup"));
  EXPECT_THAT(States(r.report), ElementsAre("a:interrupted", "b:skipped"));
  EXPECT_EQ(r.report.specs[0].failures[0].message, "interrupted by SIGINT");
  EXPECT_EQ(r.report.specs[1].skipReason, kSkipInterrupted);
  // The request is process-wide state; left set, it would stop the next tree that runs in this
  // process.
  EXPECT_FALSE(clk::InterruptRequested());
}

// A stop during an announced wait names it as it names a hung command: what
// was awaited, for how long of its limit, and the last answer.
TEST_F(RunnerTest, InterruptDuringAWaitNamesTheWait) {
  auto interrupt = [] {
    clk::SetInterruptReason("interrupted by SIGINT");
    clk::RequestInterrupt();
  };
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string stop;  // the whole stop report
  } cases[] = {
      {"a fixed wait",
       [&] {
         // Time slept before the wait begins does not count towards it. The interrupt is already
         // pending when FixedWait starts, so the report says 0s of 60s.
         clk::Sleep(5s);
         interrupt();
         FixedWait(60s, "before reading the status conditions");
       },
       "The wait in progress when the node was stopped: waiting 60s before reading the status "
       "conditions, 0s of 60s spent\n"},
      {"a polling wait with answers",
       [&] {
         // The two sleeps before the interrupt make 42s of the 180s limit, and the third is cut
         // short without adding to it. Only the latest answer is reported, with its trailing
         // newline dropped and its quotes escaped.
         PollingWait wait("Deployment wexel-x to be Available", 3min);
         wait.Answer("not found");
         clk::Sleep(40s);
         wait.Answer("{\"status\": {}}\n");
         clk::Sleep(2s);
         interrupt();
         clk::Sleep(2s);
       },
       "The wait in progress when the node was stopped: waiting for Deployment wexel-x to be "
       "Available, 42s of 180s spent, last answer: \"{\\\"status\\\": {}}\"\n"},
      {"a polling wait before its first answer",
       [&] {
         PollingWait wait("FeatureStore ns/fs to reach phase Ready", 5min);
         interrupt();
         clk::Sleep(2s);
       },
       "The wait in progress when the node was stopped: waiting for FeatureStore ns/fs to reach "
       "phase Ready, 0s of 300s spent, no answer yet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto r = RunTree(OrderedTree({{"a", c.body}}));
    ASSERT_THAT(States(r.report), ElementsAre("a:interrupted"));
    EXPECT_EQ(r.report.specs[0].failures[0].stoppedCommand, c.stop);
    // The console shows the same text as the report, indented by four spaces.
    EXPECT_THAT(r.console, HasSubstr("    " + c.stop));
  }
  // A wait ended by a failed assertion is no stop: a later interrupt does not name it.
  events.clear();
  // The container is not ordered, so "b" still runs after "a" has failed. Its interrupt arrives
  // while no wait or command is in progress, which leaves stoppedCommand empty.
  auto r = RunTree({TopLevel{"top", false, [&] {
                               It("a", [] {
                                 PollingWait wait("x", 1min);
                                 Fail("gave up", std::source_location::current());
                               });
                               It("b", [&] {
                                 interrupt();
                                 clk::Sleep(1s);
                               });
                             }}});
  ASSERT_THAT(States(r.report), ElementsAre("a:failed", "b:interrupted"));
  EXPECT_EQ(r.report.specs[1].failures[0].stoppedCommand, "");
}

}  // namespace
}  // namespace spec
