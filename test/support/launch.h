// Starting a program under test with fork and execve, the way the drills and
// the simulated cluster's tests need it: a fully chosen environment, its own
// process group or session (so the test can signal or kill the whole tree), no
// signal mask inherited from the test, stdin on /dev/null and its output on
// descriptors the caller provides.
//
// Example:
//   test_support::LaunchSpec spec{.program = "/path/to/e2e", .argv = {"e2e", "-v"},
//                                 .env = test_support::EnvironmentWith({{"A", "1"}}, {})};
//   spec.stdoutFd = outFd;
//   spec.stderrFd = errFd;
//   pid_t pid = test_support::Launch(spec);
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace test_support {

// This process's environment without the names in `unset`, then with `set`
// entries replacing or adding variables (so a name in both is set), as
// "NAME=value" entries sorted by name.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset);

enum class Detach {
  kProcessGroup,  // a group of its own, still in the test's session
  kSession,       // a session of its own: a terminal's signals never reach it
};

// Default initialisers let designated initialisers skip fields under -Wextra.
struct LaunchSpec {
  std::string program;              // path to execute; not looked up on PATH
  std::vector<std::string> argv{};  // argv[0] first
  std::vector<std::string> env{};   // the child's whole environment
  std::string cwd{};                // empty: the test's own
  int stdoutFd = -1;                // dup'ed onto 1; -1: /dev/null
  int stderrFd = -1;                // dup'ed onto 2; -1: /dev/null
  Detach detach = Detach::kProcessGroup;
};

// Forks and execs `spec`; returns the child's pid (the caller reaps it). A child
// that cannot enter `cwd` or open its descriptors exits 126, one whose exec
// fails exits 127. Throws std::runtime_error when fork fails.
pid_t Launch(const LaunchSpec& spec);

}  // namespace test_support
