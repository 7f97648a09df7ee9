// The executable's entry, run as a child: banner, exit status, option errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together
};

Outcome Launch(const std::string& env, const std::string& binary, const std::string& args) {
  std::string cmd = env + " " + binary + " " + args + " 2>&1";
  Outcome o;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  int status = pclose(p);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

constexpr std::string_view kBanner = "Starting wexel-operator suite\n";

// The banner appears once, and no line of the suite comes before it (the
// harness's own "[ RUN ]" and "Note: Google Test filter" lines may).
::testing::AssertionResult BannerFirstAndOnce(const std::string& out) {
  size_t at = out.find(kBanner);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no banner in:\n" << out;
  if (out.find(kBanner, at + 1) != std::string::npos) {
    return ::testing::AssertionFailure() << "banner twice in:\n" << out;
  }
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
  EXPECT_THAT(o.output, HasSubstr("SUCCESS!"));
}

TEST(Entry, BannerComesOnceBeforeEveryOtherLineOfTheSuite) {
  for (const char* flags : {"--no-color", "-v --no-color"}) {
    SCOPED_TRACE(flags);
    Outcome o = Launch("", ENTRY_FIXTURE_PATH, flags);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_TRUE(BannerFirstAndOnce(o.output));
  }
}

TEST(Entry, FailingSpecFailsTestE2EAndTheProcess) {
  Outcome o = Launch("ENTRY_FAIL=1", ENTRY_FIXTURE_PATH, "--no-color --gtest_filter=*TestE2E*");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(BannerFirstAndOnce(o.output));
  EXPECT_THAT(o.output, HasSubstr("failed to create namespace test-ns-wexel\n"
                                  "    Unexpected error:\n        exit status 1\n    occurred\n"));
  EXPECT_THAT(o.output, HasSubstr("[  FAILED  ] E2E.TestE2E"));
}

TEST(Entry, BadOptionsEndTheProcessBeforeTheSuite) {
  for (const char* args : {"--bogus", "--timeout=soon", "--gtest_repeat=x", "--focus='('"}) {
    SCOPED_TRACE(args);
    Outcome o = Launch("", ENTRY_FIXTURE_PATH, args);
    EXPECT_NE(o.status, 0);
    EXPECT_THAT(o.output, Not(HasSubstr(std::string(kBanner))));
  }
}

}  // namespace
}  // namespace e2e
