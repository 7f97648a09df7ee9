// Fake child programs for the tests of the test utilities: a temporary
// directory on PATH holding tiny executables (copies of one compiled helper, no
// shell in between, so the environment arrives untouched) which answer as told and log every call,
// so a test can pin the exact argument vectors, working directory and environment of what an
// operation starts, and feed it outputs, exit statuses, signals and slowness.
// Together with ChildClock (a fake clock that also moves by the virtual time a
// fake program declares it took) minutes of retries take milliseconds.
//
// Example:
//   utils_testing::FakeCommands fakes;
//   fakes.On("kubectl", {"get", "deployment"},
//            {utils_testing::Answer().Stderr("not found\n").Exit(1),
//             utils_testing::Answer().Stdout(R"({"status":{}})")});
//   ... run the operation ...
//   EXPECT_EQ(fakes.Calls("kubectl").size(), 2u);
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"

namespace utils_testing {

// One answer of a fake program: what it writes, in the order the builder calls
// were made (so stdout and stderr can interleave), then how it ends.
class Answer {
 public:
  Answer& Stdout(std::string text);
  Answer& Stderr(std::string text);
  // Exit status; 0 by default.
  Answer& Exit(int code);
  // Ends by raising `signal` after writing (default disposition restored first).
  Answer& KillSelf(int signal);
  // Really sleeps before writing; only for tests that need a live child.
  Answer& SleepReal(std::chrono::milliseconds d);
  // Declares that the call took `d` of virtual time, which ChildClock applies
  // once the call has ended; no real time passes.
  Answer& Takes(clk::Duration d);

  // Removes the program from the fake directory after answering, so the next
  // call of it cannot start (a kubectl that disappears mid-wait).
  Answer& Vanish();

  nlohmann::json ToJson() const;

 private:
  nlohmann::json writes_ = nlohmann::json::array();
  int exit_ = 0;
  int signal_ = 0;
  long long sleepMs_ = 0;
  long long takesNs_ = 0;
  bool vanish_ = false;
};

// One logged call of a fake program.
struct Call {
  std::string program;            // the name it was installed under
  std::vector<std::string> argv;  // as passed, argv[0] included
  std::string cwd;
  std::vector<std::string> environ;  // as the child got it, in order

  // What getenv in the child returns (the first entry of that name).
  std::optional<std::string> Getenv(std::string_view name) const;
  // How many entries of that name the child got.
  std::size_t EnvCount(std::string_view name) const;
  // The arguments after the program name.
  std::vector<std::string> Args() const;
};

enum class PathMode {
  kFakesOnly,   // PATH is the fake directory alone: nothing real can run by accident
  kFakesFirst,  // the fake directory, then the PATH the test started with
};

// Owns the temporary directory and PATH for its lifetime; not copyable. PATH
// is process-wide: a second one may be nested inside a first (it restores the
// first's PATH), never interleaved.
class FakeCommands {
 public:
  explicit FakeCommands(PathMode mode = PathMode::kFakesOnly);
  ~FakeCommands();
  FakeCommands(const FakeCommands&) = delete;
  FakeCommands& operator=(const FakeCommands&) = delete;

  // Answers of `program` for calls whose arguments (after the program name)
  // begin with `argPrefix`: the k-th such call gets answers[k], the last one
  // repeating. The longest matching prefix wins; registering the same prefix
  // again replaces its answers and restarts its count. A call that matches no
  // rule is logged, says so on stderr and exits 127.
  FakeCommands& On(const std::string& program, std::vector<std::string> argPrefix,
                   std::vector<Answer> answers);
  // The same for any arguments (empty prefix).
  FakeCommands& On(const std::string& program, std::vector<Answer> answers);
  // A program that is found on PATH but cannot be executed.
  void NotExecutable(const std::string& program);

  // Every call in order, or those of one program.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view program) const;
  // The argument vectors of all calls, in order.
  std::vector<std::vector<std::string>> Argvs() const;

  const std::string& Dir() const { return dir_; }
  const std::string& StateDir() const { return stateDir_; }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    std::vector<Answer> answers;
  };
  void WriteConfig(const std::string& program);

  std::string dir_;
  std::string stateDir_;
  std::optional<std::string> oldPath_;
  std::vector<std::pair<std::string, std::vector<Rule>>> programs_;
};

// A fake clock that, whenever it is read, first moves on by the virtual time
// that fake programs declared with Answer::Takes since it last looked. A child
// has ended before its caller reads the clock again, so the result does not
// depend on real timing.
class ChildClock : public clk::FakeClock {
 public:
  explicit ChildClock(const FakeCommands& fakes);
  clk::TimePoint Now() override;
  void SleepUntil(clk::TimePoint t) override;

 private:
  void Absorb();
  std::string advanceFile_;
  std::size_t consumed_ = 0;
};

// Holds the current directory and restores it on destruction, for tests of
// Run, which changes it for the whole process.
class CwdGuard {
 public:
  CwdGuard();
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::string saved_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores its
// former state on destruction.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace utils_testing
