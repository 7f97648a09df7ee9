/*
 * Forks a child and replaces it with the program under test. EnvironmentWith builds the list
 * callers put in the LaunchSpec, Pointers turns string lists into the null-terminated arrays
 * execve takes, and Launch sets session or group, descriptors, signal mask and directory, in that
 * order, before the exec.
 */
#include "test/support/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

// The pointers lead into `strings`, which must outlive the result and stay unchanged; Launch keeps
// local copies for this.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (eq != nullptr) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const std::string& k : unset) vars.erase(k);
  for (const auto& [k, v] : set) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

pid_t Launch(const LaunchSpec& spec) {
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> argvStrings = spec.argv.empty() ? std::vector{spec.program} : spec.argv;
  std::vector<std::string> envStrings = spec.env;
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<char*> envp = Pointers(envStrings);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid > 0) return pid;

  if (spec.detach == Detach::kSession) {
    setsid();
  } else {
    setpgid(0, 0);
  }
  const int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) _exit(126);
  const int outFd = spec.stdoutFd >= 0 ? spec.stdoutFd : devnull;
  const int errFd = spec.stderrFd >= 0 ? spec.stderrFd : devnull;
  if (dup2(devnull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
  // If the test ran with a standard descriptor closed, open may have returned 0, 1 or 2, which
  // must stay open.
  if (devnull > 2) close(devnull);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
  execve(spec.program.c_str(), argv.data(), envp.data());
  // _exit and not exit, so the child does not run the test's exit handlers or flush its copied
  // buffers.
  _exit(127);
}

}  // namespace test_support
