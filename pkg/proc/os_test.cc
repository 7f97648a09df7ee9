/*
 * Pins the wording and choices of the process helpers: status text, environment clean-up and the
 * PATH search. The search runs against a real temporary tree with directories a and b, where
 * entries of the same name differ in kind or mode, so a lookup's result shows which candidate was
 * skipped. One case changes the working directory of the whole test process and has to put it
 * back.
 */
#include "pkg/proc/internal/os.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using proc::internal::DescribeWaitStatus;
using proc::internal::LookPath;

// The raw integers follow the Linux layout: exit code in the second byte, signal number in the low
// seven bits, 0x80 for a core dump. So 1 << 8 is 256, read as exit status 1. The last row expects
// glibc's SIGRTMIN of 34.
TEST(DescribeWaitStatus, UsesGoWording) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {0 << 8, "exit status 0"},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGRTMIN + 1, "signal: signal 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DescribeWaitStatus(c.status), c.want);
  }
}

TEST(DedupEnv, LaterEntryWinsInItsPlace) {
  EXPECT_EQ(
      proc::internal::DedupEnv({"A=1", "B=2", "A=3", "C=", "GO111MODULE=off", "GO111MODULE=on"}),
      (std::vector<std::string>{"B=2", "A=3", "C=", "GO111MODULE=on"}));
  // The value may itself hold '='; the name here is X, not X=a.
  EXPECT_EQ(proc::internal::DedupEnv({"X=a=b", "Y=1"}), (std::vector<std::string>{"X=a=b", "Y=1"}));
}

class LookPathTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/lookpath.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "a" / "dironly");  // a directory is never a hit
    Write(root_ / "a" / "noexec", 0644);              // nor a file we may not run
    Write(root_ / "b" / "noexec", 0755);
    Write(root_ / "b" / "dironly", 0755);
    Write(root_ / "a" / "tool", 0755);
    Write(root_ / "b" / "tool", 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    // A new file gets no execute bit from ofstream, and the umask could trim its mode, so the mode
    // is set explicitly.
    chmod(p.c_str(), mode);
  }
  std::string Dir(const char* d) const { return (root_ / d).string(); }

  fs::path root_;
};

TEST_F(LookPathTest, FindsTheFirstRunnableFile) {
  std::string path = Dir("a") + ":" + Dir("b");
  struct Case {
    const char* program;
    std::string want;
  } cases[] = {
      {"tool", Dir("a") + "/tool"},
      {"noexec", Dir("b") + "/noexec"},
      {"dironly", Dir("b") + "/dironly"},
      {"/x/kubectl", "/x/kubectl"},  // a slash means no search; exec reports
      {"./rel", "./rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    proc::internal::Lookup got = LookPath(c.program, path.c_str());
    EXPECT_FALSE(got.error) << got.error.Message();
    EXPECT_EQ(got.path, c.want);
  }
}

TEST_F(LookPathTest, ReportsWhatGoReports) {
  std::string dirs = Dir("a") + ":" + Dir("b");
  struct Case {
    const char* name;
    const char* program;
    const char* path;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"missing", "kubectl", dirs.c_str(),
       R"(exec: "kubectl": executable file not found in $PATH)"},
      {"empty PATH", "tool", "", R"(exec: "tool": executable file not found in $PATH)"},
      {"unset PATH", "tool", nullptr, R"(exec: "tool": executable file not found in $PATH)"},
      {"no program", "", dirs.c_str(), "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc::internal::Lookup got = LookPath(c.program, c.path);
    EXPECT_TRUE(got.error.IsStartFailure());
    EXPECT_EQ(got.error.Message(), c.want);
  }
}

TEST_F(LookPathTest, RefusesAHitInTheCurrentDirectory) {
  fs::path cwd = fs::current_path();
  fs::current_path(root_ / "a");
  // The leading colon is an empty element and comes first, so the tool in b is never reached.
  proc::internal::Lookup empty = LookPath("tool", (":" + Dir("b")).c_str());
  proc::internal::Lookup dot = LookPath("tool", ".");
  proc::internal::Lookup trailing = LookPath("tool", "/nonexistent:");
  // Restored before the checks, and before TearDown removes the directory the process would
  // otherwise stand in.
  fs::current_path(cwd);
  for (const auto* got : {&empty, &dot, &trailing}) {
    EXPECT_TRUE(got->error.IsStartFailure());
    EXPECT_EQ(got->error.Message(),
              R"(exec: "tool": cannot run executable found relative to current directory)");
  }
}

}  // namespace
