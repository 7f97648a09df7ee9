/*
 * Pins the assertions' exact failure texts, reported locations and polling schedule. The fixture
 * registers a handler that throws, and Catch turns that throw back into a value the test can
 * inspect. Tests that wait create a FakeClock before polling starts, so minutes of timeout pass in
 * virtual time and call times can be compared exactly.
 */
#include "pkg/expect/expect.h"

#include <gtest/gtest.h>

#include <vector>

namespace expect {
namespace {

using namespace std::chrono_literals;

struct Failed {
  std::string message;
  std::source_location where;
};

// Stands in for the spec runner: ends the "node" by throwing.
void Throwing(const std::string& message, std::source_location where) {
  throw Failed{message, where};
}

class ExpectTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterFailHandler(&Throwing); }
  // The handler is global, so it is removed to keep one test's registration from reaching the
  // next.
  void TearDown() override { RegisterFailHandler(nullptr); }

  // Runs f and returns the failure it raised. If f passes, the test is marked failed and an empty
  // record comes back; exceptions of other types go through.
  template <typename F>
  static Failed Catch(F&& f) {
    try {
      f();
    } catch (const Failed& e) {
      return e;
    }
    ADD_FAILURE() << "the assertion did not fail";
    return {};
  }
};

TEST_F(ExpectTest, PassingAssertionsDoNotCallTheHandler) {
  NoError(text::Error{});
  ContainsSubstring("hello world", "lo w");
  ContainsSubstring("anything", "");
  // The first poll already matches, so the real clock is never waited on.
  Eventually([] { return std::string("Ready"); }).ShouldEqual("Ready");
}

TEST_F(ExpectTest, RenderingsAreStable) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  } cases[] = {
      {"no error without description", [] { NoError(text::Error::New("exit status 1")); },
       "Unexpected error:\n    exit status 1\noccurred"},
      {"no error with description and a multi-line error",
       [] {
         NoError(text::Error::New("kubectl failed\nError from server (AlreadyExists)"),
                 "failed to create namespace test-ns-wexel");
       },
       "failed to create namespace test-ns-wexel\nUnexpected error:\n    kubectl failed\n"
       "    Error from server (AlreadyExists)\noccurred"},
      {"description with braces and percent is not a template",
       [] { NoError(text::Error::New("x"), "100% {not a field}"); },
       "100% {not a field}\nUnexpected error:\n    x\noccurred"},
      {"missing substring shows both texts",
       [] { ContainsSubstring("line one\nline two\n", "Ready", "log lacks Ready"); },
       "log lacks Ready\nExpected\n    line one\n    line two\nto contain substring\n    Ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Catch(c.call).message, c.want);
  }
}

TEST_F(ExpectTest, FailureCarriesTheCallersLocation) {
  int line = 0;
  Failed f = Catch([&] {
    // The assertion must stay on the very next line, or the expected number is off.
    line = __LINE__ + 1;
    NoError(text::Error::New("boom"));
  });
  EXPECT_EQ(f.where.line(), static_cast<unsigned>(line));
  EXPECT_STREQ(f.where.file_name(), __FILE__);

  // A helper that reports one frame up passes its own caller's location on.
  auto helper = [](std::source_location where = std::source_location::current()) {
    // Without the explicit location, the failure would name this line inside the helper instead of
    // the call to it.
    ContainsSubstring("a", "b", {}, where);
  };
  f = Catch([&] {
    line = __LINE__ + 1;
    helper();
  });
  EXPECT_EQ(f.where.line(), static_cast<unsigned>(line));
}

TEST_F(ExpectTest, EventuallyPollsAtOnceThenEveryIntervalUntilEqual) {
  clk::FakeClock clock;
  std::vector<clk::Duration> calls;
  int n = 0;
  Eventually([&] {
    calls.push_back(clock.Elapsed());
    return ++n == 4 ? std::string("Ready") : std::string("Pending");
  })
      .WithTimeout(2min)
      .WithPolling(5s)
      .ShouldEqual("Ready");
  // The fourth call returns "Ready" at 15s, so polling stops long before the two-minute timeout.
  EXPECT_EQ(calls, (std::vector<clk::Duration>{0s, 5s, 10s, 15s}));
}

TEST_F(ExpectTest, EventuallyTimesOutWithDescriptionTimeWaitedAndLastValue) {
  clk::FakeClock clock;
  int calls = 0;
  // The location is captured where Eventually is called, so the failure reports that line although
  // ShouldEqual runs further down.
  int line = __LINE__ + 1;
  auto assertion = Eventually([&] {
    ++calls;
    // The first value differs from the later ones, so the message proves that the latest value is
    // shown, not the first.
    return calls == 1 ? std::string("") : std::string("Pending");
  });
  Failed f = Catch([&] {
    assertion.WithTimeout(2min).WithPolling(5s).ShouldEqual(
        "Ready", "Feature Store CR did not reach 'Ready' state in time");
  });
  EXPECT_EQ(f.message,
            "Feature Store CR did not reach 'Ready' state in time\n"
            "Timed out after 120.000s.\nExpected\n    Pending\nto equal\n    Ready");
  EXPECT_EQ(f.where.line(), static_cast<unsigned>(line));
  EXPECT_EQ(clock.Elapsed(), 2min);
  // At 0s, then 5s ... 115s; the 120s tick coincides with the deadline.
  EXPECT_GE(calls, 24);
  // One call at 0s plus 23 ticks from 5s to 115s makes 24; a tick served at 120s makes 25.
  EXPECT_LE(calls, 25);
}

TEST_F(ExpectTest, EventuallyStopsWhenInterrupted) {
  clk::FakeClock clock;
  int calls = 0;
  auto poll = [&] {
    // The second poll, at 1s, requests the interrupt and still returns a mismatch; the next wait
    // throws, so there is no third call.
    if (++calls == 2) clk::RequestInterrupt();
    return std::string("no");
  };
  EXPECT_THROW(Eventually(poll).WithTimeout(1h).WithPolling(1s).ShouldEqual("yes"),
               clk::Interrupted);
  // The interrupt flag is process-wide and would stop waits in later tests if left set.
  clk::ClearInterrupt();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace expect
