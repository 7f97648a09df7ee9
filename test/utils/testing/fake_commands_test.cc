/*
 * Drives the fake programs end to end: a test registers answers with On, starts the program by
 * name through posix_spawnp, then checks the collected output, the wait status and the call log.
 * The fixture holds one FakeCommands, so PATH points at its directory for the whole test and the
 * spawn output lands in its state directory. The child reads its answers when it starts, so On has
 * to come before the spawn it should affect. The later tests check that PATH and the current
 * directory are put back when the owning object leaves scope.
 */
#include "test/utils/testing/fake_commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace utils_testing {
namespace {

using ::testing::ElementsAre;

struct Spawned {
  std::string output;  // stdout and stderr through one file, in write order
  int status = 0;      // waitpid status
  int spawnError = 0;
};

// Starts argv[0] from PATH with both streams into one file, like a combined capture.
Spawned SpawnAndWait(const std::vector<std::string>& argv, const std::string& outFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC empties the file for each spawn, so a test that spawns several times through the same
  // path sees only the latest output.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so descriptor 1 is already the file here. The duplicate
  // shares its offset, which keeps writes to 1 and 2 one after the other instead of overwriting
  // each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  Spawned s;
  pid_t pid = 0;
  // Looks the program up on this process's PATH, the one FakeCommands changed, and returns an
  // error number instead of setting errno.
  s.spawnError = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Without a child there is nothing to wait for. Status stays 0 and output empty, so only
  // spawnError tells this apart from a silent success.
  if (s.spawnError != 0) return s;
  // The file and the call log are complete only once the child has ended.
  waitpid(pid, &s.status, 0);
  std::ifstream f(outFile);
  std::ostringstream text;
  text << f.rdbuf();
  s.output = text.str();
  return s;
}

class FakeCommandsTest : public ::testing::Test {
 protected:
  Spawned Spawn(const std::vector<std::string>& argv) {
    return SpawnAndWait(argv, fakes_.StateDir() + "/spawn.out");
  }
  FakeCommands fakes_;
};

TEST_F(FakeCommandsTest, PlaysWritesInOrderThenExits) {
  fakes_.On("kubectl", {Answer().Stdout("one\n").Stderr("two\n").Stdout("three\n").Exit(3)});
  Spawned s = Spawn({"kubectl"});
  ASSERT_EQ(s.spawnError, 0);
  EXPECT_EQ(s.output, "one\ntwo\nthree\n");
  ASSERT_TRUE(WIFEXITED(s.status));
  EXPECT_EQ(WEXITSTATUS(s.status), 3);
}

TEST_F(FakeCommandsTest, KillsItselfWithTheGivenSignal) {
  fakes_.On("kind", {Answer().Stdout("bye\n").KillSelf(SIGKILL)});
  Spawned s = Spawn({"kind"});
  EXPECT_EQ(s.output, "bye\n");
  ASSERT_TRUE(WIFSIGNALED(s.status));
  EXPECT_EQ(WTERMSIG(s.status), SIGKILL);
}

TEST_F(FakeCommandsTest, LogsArgvCwdAndEnvironmentPerCall) {
  fakes_.On("make", {Answer()});
  ::setenv("WEXEL_FAKE_PROBE", "x y", 1);
  // The spaced and the empty argument would be split or lost if the words were joined and parsed
  // again on the way.
  Spawn({"make", "a b", "", "c"});
  std::vector<std::string> parentEnv;
  // Copied while the probe variable is still set, because that is the environment the child
  // received.
  for (char** e = environ; *e != nullptr; ++e) parentEnv.emplace_back(*e);
  ::unsetenv("WEXEL_FAKE_PROBE");

  std::vector<Call> calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "make");
  EXPECT_THAT(calls[0].argv, ElementsAre("make", "a b", "", "c"));
  EXPECT_THAT(calls[0].Args(), ElementsAre("a b", "", "c"));
  EXPECT_EQ(calls[0].cwd, std::filesystem::current_path().string());
  EXPECT_EQ(calls[0].Getenv("WEXEL_FAKE_PROBE"), "x y");
  EXPECT_EQ(calls[0].EnvCount("WEXEL_FAKE_PROBE"), 1u);
  EXPECT_EQ(calls[0].Getenv("WEXEL_FAKE_ABSENT"), std::nullopt);
  EXPECT_EQ(calls[0].environ, parentEnv);  // untouched, in order
}

TEST_F(FakeCommandsTest, AnswersInSequenceAndRepeatsTheLast) {
  fakes_.On("kubectl", {Answer().Stdout("1"), Answer().Stdout("2")});
  std::vector<std::string> outs;
  // The count runs 0, 1, 2, 3 over the four calls and is capped at index 1, the last answer.
  for (int i = 0; i < 4; ++i) outs.push_back(Spawn({"kubectl"}).output);
  EXPECT_THAT(outs, ElementsAre("1", "2", "2", "2"));
}

TEST_F(FakeCommandsTest, LongestPrefixWinsAndEachRuleCountsItsOwnCalls) {
  fakes_.On("kubectl", {Answer().Stdout("any")})
      .On("kubectl", {"get"}, {Answer().Stdout("get1"), Answer().Stdout("get2")})
      .On("kubectl", {"get", "sa"}, {Answer().Stdout("sa")});
  // All three prefixes match here, with lengths 0, 1 and 2, so the longest answers. The "get" rule
  // is not counted, which is why the next call still receives "get1".
  EXPECT_EQ(Spawn({"kubectl", "get", "sa", "x"}).output, "sa");
  EXPECT_EQ(Spawn({"kubectl", "get", "cm"}).output, "get1");
  EXPECT_EQ(Spawn({"kubectl", "apply"}).output, "any");
  EXPECT_EQ(Spawn({"kubectl", "get"}).output, "get2");
  // Prefixes are compared by whole arguments, so "ge" does not match "get" and falls back to the
  // empty prefix.
  EXPECT_EQ(Spawn({"kubectl", "ge"}).output, "any");
}

TEST_F(FakeCommandsTest, ReplacingARuleRestartsItsSequence) {
  fakes_.On("kubectl", {Answer().Stdout("a"), Answer().Stdout("b")});
  Spawn({"kubectl"});
  fakes_.On("kubectl", {Answer().Stdout("c"), Answer().Stdout("d")});
  // One call was already counted, so a count kept across the replacement would give "d" here.
  EXPECT_EQ(Spawn({"kubectl"}).output, "c");
}

TEST_F(FakeCommandsTest, UnmatchedCallIsLoggedAndExits127) {
  fakes_.On("kubectl", {"get"}, {Answer()});
  Spawned s = Spawn({"kubectl", "delete"});
  EXPECT_EQ(WEXITSTATUS(s.status), 127);
  EXPECT_THAT(s.output, ::testing::HasSubstr("no answer"));
  EXPECT_EQ(fakes_.Calls("kubectl").size(), 1u);
}

TEST_F(FakeCommandsTest, MissingAndNonExecutableProgramsCannotStart) {
  EXPECT_NE(Spawn({"docker"}).spawnError, 0);  // only fakes on PATH
  fakes_.NotExecutable("docker");
  // The file is found but lacks permission to run, so the error is EACCES, and no process exists
  // that could log a call.
  EXPECT_EQ(Spawn({"docker"}).spawnError, EACCES);
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(FakeCommandsTest, VanishedProgramCannotStartAgain) {
  fakes_.On("kubectl", {Answer().Stdout("once").Vanish()});
  EXPECT_EQ(Spawn({"kubectl"}).output, "once");
  EXPECT_NE(Spawn({"kubectl"}).spawnError, 0);
}

TEST_F(FakeCommandsTest, ChildClockMovesByTheDeclaredTimeOnlyAfterTheCall) {
  ChildClock clock(fakes_);
  fakes_.On("kubectl", {Answer().Takes(std::chrono::seconds(5)), Answer()});
  clk::TimePoint start = clock.Now();
  Spawn({"kubectl"});
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(5));
  Spawn({"kubectl"});
  // The second answer declares no time, so the clock still stands at 5 s and this sleep brings it
  // to 6 s.
  clock.SleepUntil(clock.Now() + std::chrono::seconds(1));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(6));
  EXPECT_EQ(clk::Now() - start, std::chrono::seconds(6));  // installed as the current clock
}

TEST(FakeCommandsLifetime, PutsItsDirectoryOnPathAndRestoresPathAfterwards) {
  std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string dir;
  {
    FakeCommands fakes(PathMode::kFakesFirst);
    dir = fakes.Dir();
    EXPECT_EQ(std::string(std::getenv("PATH")), dir + ":" + before);
    fakes.On("kubectl", {Answer()});
    EXPECT_TRUE(std::filesystem::exists(dir + "/kubectl"));
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), before);
  EXPECT_FALSE(std::filesystem::exists(dir));
  {
    FakeCommands fakes;
    EXPECT_EQ(std::string(std::getenv("PATH")), fakes.Dir());
  }
}

TEST(CwdGuard, RestoresTheDirectory) {
  std::filesystem::path before = std::filesystem::current_path();
  {
    CwdGuard guard;
    std::filesystem::current_path("/");
  }
  EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace utils_testing
