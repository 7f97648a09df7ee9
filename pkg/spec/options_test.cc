/*
 * Calls ParseFlags and CheckReportPath directly and compares what they return; no suite is
 * started. Most tests go through Parse, which supplies the program name and no extra command line.
 * The tests of the executable's own flags, choices and version build a CommandLine instead and
 * pass ParseFlags pointers to local variables, which a successful parse writes to. The path cases
 * use the real file system and rely on a Linux layout: /proc, /sys, /tmp and a regular file at
 * /etc/hostname.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/spec/runner.h"

namespace spec {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parser takes the first element as the program name, so it is put in here and callers list
// only options. The pointers are borrowed: a string whose c_str() is passed in has to outlive the
// call.
FlagsResult Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "e2e");
  return ParseFlags(static_cast<int>(args.size()), args.data());
}

TEST(ParseFlags, DefaultsWithoutOptions) {
  FlagsResult r = Parse({});
  ASSERT_FALSE(r.exit);
  EXPECT_FALSE(r.options.verbose);
  // The defaults start as the texts "1h" and "30s" and go through the same ParseDuration as values
  // given by the user.
  EXPECT_EQ(r.options.timeout, 1h);
  EXPECT_EQ(r.options.gracePeriod, 30s);
  // Without --seed the option's count is 0 and the seed stays empty; it cannot default to 0, since
  // 0 is a seed a user may ask for.
  EXPECT_FALSE(r.options.seed.has_value());
  EXPECT_FALSE(r.options.dryRun);
}

TEST(ParseFlags, ReadsEveryOption) {
  // Both spellings, --name=value and --name value, are mixed on purpose, and --focus is given once
  // in each to show that repeats are gathered in order.
  FlagsResult r =
      Parse({"-v", "--focus=Tes.*CR", "--focus", "Apply", "--skip=Remote", "--fail-fast",
             "--randomize-all", "--seed=42", "--timeout=1h30m", "--grace-period", "250ms",
             "--junit-report=j.xml", "--json-report=/tmp/r.json", "--dry-run", "--no-color",
             "--fail-on-empty"});
  // The current directory and /tmp must both be writable here, or ResolvePaths turns the parse
  // into a usage exit; the message then says which path was refused.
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
  EXPECT_TRUE(o.failOnEmpty);
}

TEST(ParseFlags, RejectsBadOptionsWithAReason) {
  // The reason is only a fragment of the expected message. Seed 18446744073709551616 is 2^64, one
  // past the largest value, so from_chars reports it as out of range; "-1" is tried both joined
  // and as a separate argument, where it could be taken for an option.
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
      // strtoull would wrap a negative seed and read 0x / leading-zero forms.
      {{"--seed=-1"}, "seed \"-1\" must be a whole number from 0 to 18446744073709551615"},
      {{"--seed", "-1"}, "seed \"-1\" must be"},
      {{"--seed=+5"}, "seed \"+5\" must be"},
      {{"--seed=0x10"}, "seed \"0x10\" must be"},
      {{"--seed=18446744073709551616"}, "must be a whole number"},
      {{"--junit-report=/nonexistent-dir/r.xml"},
       "--junit-report: report directory /nonexistent-dir: No such file or directory"},
      {{"--json-report=/tmp"}, "--json-report: report path /tmp is a directory"},
      {{"--junit-report=/etc/hostname/r.xml"},
       "--junit-report: report directory /etc/hostname: Not a directory"},
      // Checked at start: at the first failure the evidence would be lost.
      {{"--diagnostics-dir=/proc/nope"},
       "--diagnostics-dir: diagnostics directory /proc/nope: /proc takes no new entries: "},
      {{"--diagnostics-dir=/etc/hostname/diag"},
       "--diagnostics-dir: diagnostics directory /etc/hostname/diag: /etc/hostname is not a "
       "directory"},
      {{"--timeout"}, "--timeout"},
      {{"stray"}, "stray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagsResult r = Parse(c.args);
    EXPECT_TRUE(r.exit);
    // Errors thrown by the parser and unusable paths found afterwards by ResolvePaths take
    // different routes through ParseFlags but must end in the same status.
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_THAT(r.message, HasSubstr(c.reason));
  }
}

TEST(ParseFlags, SeedTakesTheWholeRange) {
  // The two ends of the 64-bit range, and a leading zero: "010" is read in base 10 and gives 10,
  // where octal would give 8.
  for (auto [arg, want] : {std::pair{"--seed=0", 0ull}, std::pair{"--seed=010", 10ull},
                           std::pair{"--seed=18446744073709551615", 18446744073709551615ull}}) {
    SCOPED_TRACE(arg);
    FlagsResult r = Parse({arg});
    ASSERT_FALSE(r.exit) << r.message;
    // The seed is an optional, and an empty one equals no number, so this also fails when the seed
    // was never set.
    EXPECT_EQ(r.options.seed, want);
  }
}

// A read-only file system refuses even root, so this holds in any container.
TEST(CheckReportPath, RefusesADirectoryThatTakesNoNewFiles) {
  // The skip needs both places to be writable. Past it at least one refuses, so the choice below
  // always lands on a refusing one: /sys if it does, otherwise /proc/self.
  if (access("/proc/self", W_OK) == 0 && access("/sys", W_OK) == 0) {
    GTEST_SKIP() << "no read-only directory to try";
  }
  const char* dir = access("/sys", W_OK) != 0 ? "/sys" : "/proc/self";
  text::Error err = CheckReportPath(std::string(dir) + "/report.xml");
  ASSERT_TRUE(err);
  // The system's reason after the colon is not compared, because it can differ with the file
  // system and the user.
  EXPECT_THAT(err.Message(), HasSubstr(fmt::format("report directory {} is not writable: ", dir)));
}

// A usable place passes and is left as it was: nothing made before a failure
// asks for it, no probe left behind.
TEST(ParseFlags, DiagnosticsDirIsCheckedWithoutBeingMade) {
  char tmpl[] = "/tmp/e2e-diag-check.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // For a/b two levels are missing, so CheckDiagnosticsDir climbs to dir and puts its probe there;
  // the second round gives it a directory that exists already.
  for (std::filesystem::path arg : {dir / "a/b", dir}) {
    SCOPED_TRACE(arg);
    std::string opt = "--diagnostics-dir=" + arg.string();
    FlagsResult r = Parse({opt.c_str()});
    EXPECT_FALSE(r.exit) << r.message;
    EXPECT_EQ(r.options.diagnosticsDir, arg.string());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  std::filesystem::remove_all(dir);
}

// The flag pointer is where a successful parse writes true, so the variable must outlive the call.
// The line break in the first description exercises the indent that Footer gives continuation
// lines.
CommandLine Extra(bool* flag) {
  return CommandLine{{{"--skip-preflight", "Start without the set-up check", flag}},
                     {{"RUN_ON_OPENSHIFT_CI",
                       "When present, the operator is deployed already:\n"
                       "nothing is built"},
                      {"KIND_CLUSTER", "The kind cluster (default: kind)"}},
                     "e2e 0.1.0 (commit abc)",
                     {}};
}

TEST(ParseFlags, SetsTheExecutablesOwnFlags) {
  bool flag = false;
  std::vector<const char*> none = {"e2e"};
  FlagsResult r = ParseFlags(1, none.data(), Extra(&flag));
  ASSERT_FALSE(r.exit) << r.message;
  // ApplyExecutableOptions only ever writes true, so the false seen here is the variable's initial
  // value, left alone.
  EXPECT_FALSE(flag);
  std::vector<const char*> given = {"e2e", "--skip-preflight"};
  r = ParseFlags(2, given.data(), Extra(&flag));
  ASSERT_FALSE(r.exit) << r.message;
  EXPECT_TRUE(flag);
}

TEST(ParseFlags, ChoiceTakesOneOfItsWords) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::string> want;
    const char* error;  // a part of the message; empty: no error
  };
  // Unlike the table of rejected options, these arguments include the program name, which is why
  // the trace below shows the last one. Words match by exact case, so "Poll" is refused.
  const std::vector<Case> cases = {
      {{"e2e"}, std::nullopt, ""},
      {{"e2e", "--settle=poll"}, "poll", ""},
      {{"e2e", "--settle", "fixed"}, "fixed", ""},
      {{"e2e", "--settle=Poll"}, std::nullopt, "--settle: Poll not in {fixed,poll}"},
      {{"e2e", "--settle"}, std::nullopt, "--settle: 1 required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::optional<std::string> value;
    CommandLine extra;
    extra.choices = {{"--settle", "How to settle", {"fixed", "poll"}, &value}};
    FlagsResult r = ParseFlags(static_cast<int>(c.args.size()), c.args.data(), extra);
    // A rejected word never reaches the caller: it is held in Parsed, and ParseFlags returns
    // before copying it out.
    EXPECT_EQ(value, c.want);
    if (*c.error == '\0') {
      EXPECT_FALSE(r.exit) << r.message;
    } else {
      EXPECT_EQ(r.status, kExitUsage);
      EXPECT_THAT(r.message, HasSubstr(c.error));
    }
  }
  std::optional<std::string> value;
  CommandLine extra;
  extra.choices = {{"--settle", "How to settle", {"fixed", "poll"}, &value}};
  std::vector<const char*> help = {"e2e", "--help"};
  EXPECT_THAT(ParseFlags(2, help.data(), extra).message, HasSubstr("--settle fixed|poll"));
}

TEST(ParseFlags, VersionPrintsTheVersionAndExitsZero) {
  bool flag = false;
  std::vector<const char*> args = {"e2e", "--version"};
  FlagsResult r = ParseFlags(2, args.data(), Extra(&flag));
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.message, "e2e 0.1.0 (commit abc)\n");
  EXPECT_TRUE(Parse({"--version"}).exit) << "without a version there is no such option";
  // Both an accepted and an unknown --version set exit, so only the status tells them apart.
  EXPECT_NE(Parse({"--version"}).status, 0);
}

// The suite's options first, then the environment, the exit statuses and a
// pointer to the harness's flags, each where a reader looks for it.
TEST(ParseFlags, HelpListsOptionsThenEnvironmentThenExitStatusThenHarness) {
  bool flag = false;
  // A full path is given so that the bare "e2e" expected below proves that only the file name is
  // shown.
  std::vector<const char*> args = {"/build/e2e", "--help"};
  FlagsResult r = ParseFlags(2, args.data(), Extra(&flag));
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(r.status, 0);
  size_t at = 0;
  // Names are padded to 21 columns after two spaces, so continuation lines start after 23 spaces.
  // The signal statuses are 128 plus the signal number: 128 + 2 = 130 and 128 + 15 = 143.
  for (const char* part :
       {"Usage: e2e [OPTIONS]",
        "-v,--verbose",
        "--focus",
        "--skip",
        "--fail-fast",
        "--randomize-all",
        "--seed",
        "--timeout",
        "--grace-period",
        "--junit-report",
        "--json-report",
        "--dry-run",
        "--no-color",
        "--fail-on-empty",
        "--skip-preflight",
        "--version",
        "\nEnvironment:\n",
        "  RUN_ON_OPENSHIFT_CI  When present, the operator is deployed already:\n"
        "                       nothing is built\n",
        "  KIND_CLUSTER         The kind cluster (default: kind)\n",
        "\nExit status:\n",
        "  0    every spec passed\n",
        "  1    a spec or hook failed",
        "  2    bad usage or setup",
        "  130  interrupted by SIGINT",
        "  143  stopped by SIGTERM",
        "--gtest_* flags",
        "e2e --gtest_help lists them.\n"}) {
    size_t found = r.message.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << r.message;
    // The next search starts where this part was found, which enforces the order. A missing part
    // leaves the position alone, so it does not make the later ones fail too.
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
}  // namespace spec
