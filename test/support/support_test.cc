#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/files.h"
#include "test/support/kubectl_releases.h"
#include "test/support/launch.h"
#include "test/support/processes.h"

namespace {

using namespace std::chrono_literals;

// Reaps `pid` and decodes its status the way the drills do.
int Reap(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the child ends, so only EINTR is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was killed maps to 128 plus the signal number, as in a shell: SIGKILL is 9, so it
  // gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/test-support.XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array and is
    // copied to `dir_` only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `script` under sh with the given environment, stdout into a file; returns the status.
  int RunSh(const std::string& script, std::vector<std::string> env, std::string cwd = "",
            std::string* out = nullptr) {
    const std::string path = dir_ + "/out.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = test_support::Launch({.program = "/bin/sh",
                                      .argv = {"sh", "-c", script},
                                      .env = std::move(env),
                                      .cwd = std::move(cwd),
                                      .stdoutFd = fd});
    // The child writes through its own copy of the descriptor, so the parent's can be closed
    // before the wait.
    close(fd);
    int code = Reap(pid);
    // Read only after Reap: the shell has exited by then and its output is in the file.
    if (out != nullptr) *out = test_support::ReadFile(path);
    return code;
  }

  std::string dir_;
};

TEST_F(LaunchTest, ChildGetsExactlyTheGivenEnvironmentDirectoryAndGroup) {
  // Both variables must be in this process before EnvironmentWith runs, so that there is an old
  // value to replace and an entry to drop.
  setenv("WEXEL_SUPPORT_DROPPED", "x", 1);
  setenv("WEXEL_SUPPORT_KEPT", "old", 1);
  std::vector<std::string> env =
      test_support::EnvironmentWith({{"WEXEL_SUPPORT_KEPT", "new"}}, {"WEXEL_SUPPORT_DROPPED"});
  std::string out;
  // `${VAR-unset}` prints "unset" only for a variable that does not exist, so an empty leftover
  // would show up as a difference. Field 5 of the stat line is the process group; splitting at
  // blanks works because the shell's command name has none. `read` fails at end of input, which
  // makes the last line "eof".
  ASSERT_EQ(RunSh("echo \"$WEXEL_SUPPORT_KEPT ${WEXEL_SUPPORT_DROPPED-unset} $(pwd)\"; "
                  "cut -d' ' -f5 /proc/$$/stat; echo $$; read x || echo eof",
                  env, dir_, &out),
            0);
  unsetenv("WEXEL_SUPPORT_DROPPED");
  unsetenv("WEXEL_SUPPORT_KEPT");
  std::istringstream lines(out);
  std::string first, pgid, pid, last;
  std::getline(lines, first);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  std::getline(lines, last);
  EXPECT_EQ(first, "new unset " + dir_);
  EXPECT_EQ(pgid, pid) << "the child leads a process group of its own";
  EXPECT_EQ(last, "eof") << "stdin is /dev/null";
}

TEST_F(LaunchTest, StartFailuresExitWithTheirOwnStatus) {
  // A directory that cannot be entered gives 126, a program that cannot be found gives 127, so a
  // test can tell the two apart.
  EXPECT_EQ(RunSh("true", {}, dir_ + "/missing"), 126);
  pid_t pid = test_support::Launch({.program = dir_ + "/no-such-program"});
  EXPECT_EQ(Reap(pid), 127);
}

TEST_F(LaunchTest, GoneAndLiveProcessesFollowAChildToItsEnd) {
  const std::string marker = "WEXEL_SUPPORT_MARK=" + dir_;
  pid_t pid =
      test_support::Launch({.program = "/bin/sleep", .argv = {"sleep", "30"}, .env = {marker}});
  auto ours = [&](const test_support::ProcessInfo& p) {
    return p.environ.find(marker) != std::string::npos;
  };
  // The exec may not have happened yet; the environment shows once it has.
  for (int i = 0; i < 500 && test_support::LiveProcesses(ours).empty(); ++i) usleep(10000);
  // The command line ends in a NUL, which becomes the blank after "30".
  EXPECT_EQ(test_support::LiveProcesses(ours),
            std::vector<std::string>{std::to_string(pid) + " sleep 30 "});
  EXPECT_FALSE(test_support::Gone(pid));
  EXPECT_FALSE(test_support::GoneWithin(pid, 0s));

  kill(pid, SIGKILL);
  // The child has not been reaped yet, so its /proc entry is still there and only the zombie rule
  // makes this true.
  EXPECT_TRUE(test_support::GoneWithin(pid, 5s)) << "a zombie counts as gone";
  EXPECT_TRUE(test_support::LiveProcesses(ours).empty());
  EXPECT_EQ(Reap(pid), 128 + SIGKILL);
  // After the reap the entry itself has disappeared, the other way to count as gone.
  EXPECT_TRUE(test_support::Gone(pid));
}

TEST(ReadFile, KeepsEveryByteAndGivesEmptyForAMissingFile) {
  char path[] = "/tmp/test-support-file.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The explicit length keeps the NUL and what follows it; without it the string would stop after
  // "a".
  const std::string bytes("a\0b\r\n", 5);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  EXPECT_EQ(test_support::ReadFile(path), bytes);
  unlink(path);
  EXPECT_EQ(test_support::ReadFile(path), "");
}

// A small machine: an SDK directory with releases old and new, one that is
// not executable and names that only look like releases, reached through a
// symbolic link in a PATH directory; a later PATH directory has its own.
class KubectlReleasesTest : public LaunchTest {
 protected:
  // The base SetUp has to run first because every path below starts with `dir_`.
  void SetUp() override {
    LaunchTest::SetUp();
    namespace fs = std::filesystem;
    for (const char* d : {"/empty", "/bin", "/sdk", "/later"}) fs::create_directories(dir_ + d);
    for (const char* name :
         {"kubectl", "kubectl.1.26", "kubectl.1.27", "kubectl.1.33", "kubectl.1.30",
          "kubectl.1.31.bak", "kubectl.1.", "kubectl.1.x", "kubectl.2.40"}) {
      Executable(dir_ + "/sdk/" + name);
    }
    // Owner read alone takes away the execute bits, so release 30 must be missing from the results
    // although its name fits.
    fs::permissions(dir_ + "/sdk/kubectl.1.30", fs::perms::owner_read);
    fs::create_symlink(dir_ + "/sdk/kubectl", dir_ + "/bin/kubectl");
    Executable(dir_ + "/later/kubectl");
    Executable(dir_ + "/later/kubectl.1.34");
  }
  static void Executable(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
};

TEST_F(KubectlReleasesTest, NewestFirstBesideTheFirstKubectlOnThePath) {
  using test_support::KubectlRelease;
  // The "::" in the first case is an empty PATH entry, which must not end the search. Of the files
  // in sdk only 33 and 27 are wanted: 26 is left out as well as 30 and the names that do not fit.
  // In the second case the directory is spelled "sdk/../later" but the result is expected as
  // "later", so the path comes back resolved.
  std::string sdk = dir_ + "/sdk/";
  struct Case {
    const char* name;
    std::string path;
    std::vector<KubectlRelease> want;
  } cases[] = {
      {"through the link, later directories ignored",
       dir_ + "/empty::" + dir_ + "/bin:" + dir_ + "/later",
       {{33, sdk + "kubectl.1.33"}, {27, sdk + "kubectl.1.27"}}},
      {"a kubectl with no releases beside it",
       dir_ + "/empty:" + dir_ + "/sdk/../later",
       {{34, dir_ + "/later/kubectl.1.34"}}},
      {"no kubectl on the path", dir_ + "/empty", {}},
      {"empty path", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::FindKubectlReleases(c.path), c.want);
  }
}

}  // namespace
