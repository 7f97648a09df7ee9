// The executable's entry, run as a child: banner, exit status, option errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The status stays -1 when the child could not be started or did not exit normally, so a check
// against 0, 1 or 2 cannot pass by accident.
struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// popen hands the joined string to the shell. So env is a prefix of assignments such as
// "E2E_SETTLE=poll", args may hold several options parted by blanks, and quotes in it are taken
// off before the program sees them.
Outcome Launch(const std::string& env, const std::string& binary, const std::string& args) {
  std::string cmd = env + " " + binary + " " + args + " 2>&1";
  Outcome o;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  // The loop above has read to end of file by now, so the child cannot be stuck on a full pipe
  // while pclose waits for it.
  int status = pclose(p);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

constexpr std::string_view kBanner = "Starting wexel-operator suite\n";

// The banner appears once, and no line of the suite comes before it (the
// harness's own "[ RUN ]" and "Note: Google Test filter" lines may).
::testing::AssertionResult BannerFirstAndOnce(const std::string& out) {
  // The match includes the line feed, so the banner's text with more words after it on the same
  // line does not count.
  size_t at = out.find(kBanner);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no banner in:\n" << out;
  if (out.find(kBanner, at + 1) != std::string::npos) {
    return ::testing::AssertionFailure() << "banner twice in:\n" << out;
  }
  // Walks the lines that start before the banner. A blank line counts as the suite's, since it
  // starts with neither prefix. The search for '\n' cannot fail: the banner's own line feed lies
  // ahead. Harness lines are known by a leading "[", so the output must carry no colour codes.
  size_t line = 0;
  while (line < at) {
    size_t end = out.find('\n', line);
    std::string_view text(out.data() + line, end - line);
    if (text.substr(0, 1) != "[" && text.substr(0, 17) != "Note: Google Test") {
      return ::testing::AssertionFailure()
             << "suite line before the banner: " << out.substr(line, end - line);
    }
    line = end + 1;
  }
  return ::testing::AssertionSuccess();
}

TEST(Entry, RealTreeDryRunPrintsTheBannerAndPasses) {
  Outcome o = Launch("", E2E_PATH, "--dry-run --no-color");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_TRUE(BannerFirstAndOnce(o.output));
  EXPECT_THAT(o.output, HasSubstr("Running Suite: e2e suite\n"));
  // The 3 is the number of specs in e2e_test.cc's tree, so adding or removing one there changes
  // this line.
  EXPECT_THAT(o.output, HasSubstr("DRY-RUN -- 3 Would run | 0 Skipped\n"));
}

TEST(Entry, BannerComesOnceBeforeEveryOtherLineOfTheSuite) {
  // The second set adds -v, so whatever that prints must also come after the banner.
  for (const char* flags : {"--no-color --skip-preflight", "-v --no-color --skip-preflight"}) {
    SCOPED_TRACE(flags);
    Outcome o = Launch("", ENTRY_FIXTURE_PATH, flags);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(BannerFirstAndOnce(o.output));
  }
}

TEST(Entry, FailingSpecFailsTestE2EAndTheProcess) {
  Outcome o = Launch("ENTRY_FAIL=1", ENTRY_FIXTURE_PATH,
                     "--no-color --skip-preflight --gtest_filter=*TestE2E*");
  // A failed suite gives 1, which keeps it apart from the 2 of a run that ends before the suite
  // starts.
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(BannerFirstAndOnce(o.output));
  // One string spans all four lines, so their order and indentation are checked as well as their
  // words.
  EXPECT_THAT(o.output, HasSubstr("failed to create namespace test-ns-wexel\n"
                                  "    Unexpected error:\n        exit status 1\n    occurred\n"));
  EXPECT_THAT(o.output, HasSubstr("[  FAILED  ] E2E.TestE2E"));
}

TEST(Entry, BadOptionsEndTheProcessBeforeTheSuite) {
  // An unknown option, a timeout that is no duration, a GoogleTest flag that is no number, and a
  // pattern with an unclosed group. The shell needs the quotes around the parenthesis; the program
  // receives --focus=(.
  for (const char* args : {"--bogus", "--timeout=soon", "--gtest_repeat=x", "--focus='('"}) {
    SCOPED_TRACE(args);
    Outcome o = Launch("", ENTRY_FIXTURE_PATH, args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.output, Not(HasSubstr(std::string(kBanner))));
  }
}

// The settle mode: a header line only when polling (the default's output is
// as it always was), and an unknown mode ends the process before the suite.
TEST(Entry, SettleModeFromTheOptionOrTheVariable) {
  struct Case {
    const char* env;
    const char* args;
    int status;
    const char* says;  // empty: no settle line at all
  };
  // The cases below keep pointers into this string, so it must outlive them and stay unchanged.
  const std::string pollLine =
      "Settle: poll (FeatureStore status conditions read every 2s, for at most 60s)\n";
  // "E2E_SETTLE=" passes an empty value, which hides one inherited from the caller and must act
  // like the default. In the fifth row the option wins over the variable; the last two differ in
  // which of them the error names.
  const std::vector<Case> cases = {
      {"E2E_SETTLE=", "", 0, ""},
      {"E2E_SETTLE=fixed", "", 0, ""},
      {"E2E_SETTLE=", "--settle=poll", 0, pollLine.c_str()},
      {"E2E_SETTLE=poll", "", 0, pollLine.c_str()},
      {"E2E_SETTLE=poll", "--settle=fixed", 0, ""},
      {"E2E_SETTLE=", "--settle=sometimes", 2, "--settle: sometimes not in {fixed,poll}"},
      {"E2E_SETTLE=sometimes", "", 2,
       "E2E_SETTLE: unknown settle mode \"sometimes\" (want fixed or poll)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.args);
    Outcome o =
        Launch(c.env, ENTRY_FIXTURE_PATH, std::string("--no-color --skip-preflight ") + c.args);
    EXPECT_EQ(o.status, c.status) << o.output;
    if (*c.says != '\0') {
      EXPECT_THAT(o.output, HasSubstr(c.says));
    } else {
      EXPECT_THAT(o.output, Not(HasSubstr("Settle:")));
    }
    if (c.status == 0) {
      EXPECT_TRUE(BannerFirstAndOnce(o.output));
    } else {
      EXPECT_THAT(o.output, Not(HasSubstr(std::string(kBanner))));
    }
  }
}

// Our options come first, GoogleTest's long list only on request.
TEST(Entry, HelpVersionAndTheHarnessHelp) {
  Outcome help = Launch("", E2E_PATH, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.output, StartsWith("Runs the wexel-operator end-to-end suite"));
  EXPECT_THAT(help.output, HasSubstr("--skip-preflight"));
  EXPECT_THAT(help.output, HasSubstr("RUN_ON_OPENSHIFT_CI"));
  EXPECT_THAT(help.output, HasSubstr("--settle fixed|poll"));
  EXPECT_THAT(help.output, HasSubstr("E2E_SETTLE"));
  EXPECT_THAT(help.output, Not(HasSubstr("--gtest_list_tests")));

  Outcome version = Launch("", E2E_PATH, "--version");
  EXPECT_EQ(version.status, 0);
  // MatchesRegex must match the whole output, so nothing else may be printed. "e2e 1.2.3 (commit
  // 0123456789ab-dirty)" and a line feed passes; "unknown-dirty" does not.
  EXPECT_THAT(
      version.output,
      MatchesRegex("e2e [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]{12}(-dirty)?|unknown)\\)\n"));

  Outcome harness = Launch("", E2E_PATH, "--gtest_help");
  EXPECT_EQ(harness.status, 0);
  EXPECT_THAT(harness.output, HasSubstr("--gtest_list_tests"));
  EXPECT_THAT(harness.output, Not(HasSubstr(std::string(kBanner))));
}

// GoogleTest's own lines follow the suite's colour switch; GTEST_COLOR=yes
// stands for a terminal, which a test does not have.
TEST(Entry, NoColorAlsoTurnsTheHarnessColoursOff) {
  // An empty NO_COLOR counts as unset (first row). An explicit --gtest_color=yes beats NO_COLOR=1,
  // but --no-color beats both.
  struct Case {
    const char* env;
    const char* args;
    bool coloured;
  } cases[] = {
      {"GTEST_COLOR=yes NO_COLOR=", "", true},
      {"GTEST_COLOR=yes NO_COLOR=", "--no-color", false},
      {"GTEST_COLOR=yes NO_COLOR=1", "", false},
      {"NO_COLOR=1", "--gtest_color=yes", true},
      {"NO_COLOR=1", "--gtest_color=yes --no-color", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.args);
    Outcome o = Launch(c.env, ENTRY_FIXTURE_PATH, std::string("--skip-preflight ") + c.args);
    EXPECT_EQ(o.status, 0) << o.output;
    // Looks for an escape sequence anywhere in the output, so one coloured line from either the
    // suite or the harness is enough to fail an uncoloured case.
    EXPECT_EQ(o.output.find("\x1b[") != std::string::npos, c.coloured) << o.output;
  }
}

}  // namespace
}  // namespace e2e
