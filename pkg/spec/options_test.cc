#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/spec/runner.h"

namespace spec {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

FlagsResult Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "e2e");
  return ParseFlags(static_cast<int>(args.size()), args.data());
}

TEST(ParseFlags, DefaultsWithoutOptions) {
  FlagsResult r = Parse({});
  ASSERT_FALSE(r.exit);
  EXPECT_FALSE(r.options.verbose);
  EXPECT_EQ(r.options.timeout, 1h);
  EXPECT_EQ(r.options.gracePeriod, 30s);
  EXPECT_FALSE(r.options.seed.has_value());
  EXPECT_FALSE(r.options.dryRun);
}

TEST(ParseFlags, ReadsEveryOption) {
  FlagsResult r =
      Parse({"-v", "--focus=Tes.*CR", "--focus", "Apply", "--skip=Remote", "--fail-fast",
             "--randomize-all", "--seed=42", "--timeout=1h30m", "--grace-period", "250ms",
             "--junit-report=j.xml", "--json-report=/tmp/r.json", "--dry-run", "--no-color"});
  ASSERT_FALSE(r.exit) << r.message;
  const Options& o = r.options;
  EXPECT_TRUE(o.verbose);
  EXPECT_THAT(o.focus, ElementsAre("Tes.*CR", "Apply"));
  EXPECT_THAT(o.skip, ElementsAre("Remote"));
  EXPECT_TRUE(o.failFast);
  EXPECT_TRUE(o.randomizeAll);
  EXPECT_EQ(o.seed, 42u);
  EXPECT_EQ(o.timeout, 90min);
  EXPECT_EQ(o.gracePeriod, 250ms);
  // Relative report paths are anchored where the run starts, before any chdir.
  EXPECT_EQ(o.junitReport, (std::filesystem::current_path() / "j.xml").string());
  EXPECT_EQ(o.jsonReport, "/tmp/r.json");
  EXPECT_TRUE(o.dryRun);
  EXPECT_TRUE(o.noColor);
}

TEST(ParseFlags, RejectsBadOptionsWithAReason) {
  struct Case {
    std::vector<const char*> args;
    const char* reason;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--timeout=5x"}, "time: invalid duration \"5x\""},
      {{"--timeout=0s"}, "must be positive"},
      {{"--grace-period=-1s"}, "must be zero or positive"},
      {{"--focus=("}, "invalid pattern \"(\""},
      {{"--seed=abc"}, "--seed"},
      {{"--timeout"}, "--timeout"},
      {{"stray"}, "stray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagsResult r = Parse(c.args);
    EXPECT_TRUE(r.exit);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.message, HasSubstr(c.reason));
  }
}

TEST(ParseFlags, HelpListsTheOptionsAndExitsZero) {
  FlagsResult r = Parse({"--help"});
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"-v,--verbose", "--focus", "--skip", "--fail-fast", "--randomize-all",
                             "--seed", "--timeout", "--grace-period", "--junit-report",
                             "--json-report", "--dry-run", "--no-color"}) {
    EXPECT_THAT(r.message, HasSubstr(option));
  }
}

}  // namespace
}  // namespace spec
