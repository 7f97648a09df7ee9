/*
 * Runs programs as child processes for the tests and gives them a throwaway simulator home.
 * RunProcess launches a child, gathers its two output streams until both close or the time is up,
 * and then reaps it. SimHome uses it first to install the simulated tools into a temporary
 * directory and then to run them, with an environment that points at that directory. A scenario
 * set on the home takes effect for the runs started after it.
 */
#include "sim/testing/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "test/support/launch.h"

namespace sim::testing {

std::string SimBinary() { return WEXEL_SIM_BINARY; }

Outcome RunProcess(const std::string& program, const std::string& argv0,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset, const std::string& cwd,
                   double timeoutSeconds) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children started at the same time from
  // other threads; a stray copy of a write end would hold back end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv = {argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = test_support::Launch({.program = program,
                                    .argv = std::move(argv),
                                    .env = test_support::EnvironmentWith(env, unset),
                                    .cwd = cwd,
                                    .stdoutFd = outPipe[1],
                                    .stderrFd = errPipe[1]});
  // The parent has to drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.stderrText};
  int open = 2;
  auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      o.timedOut = true;
      // A negative pid signals the whole process group, so processes the child started in its
      // group die with it.
      kill(-pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported the way a shell does it: SIGKILL is 9, which gives 137.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return o;
}

SimHome::SimHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wexel-sim-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  Outcome o = RunProcess(SimBinary(), "wexel-sim", {"install", BinDir()}, {}, {}, "", 10);
  if (o.code != 0) throw std::runtime_error("wexel-sim install failed: " + o.stderrText);
}

SimHome::~SimHome() {
  std::error_code ec;
  // remove_all deletes a symbolic link and not its target, so testdata linked into the home
  // survives. The error_code form keeps the destructor from throwing on a file system error.
  std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> SimHome::Env() const {
  std::map<std::string, std::string> env = env_;
  env["WEXEL_SIM_HOME"] = StateHome();
  // The simulated tools come first, so they hide real ones of the same name.
  env["PATH"] = BinDir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  return env;
}

Outcome SimHome::Run(const std::string& tool, const std::vector<std::string>& args,
                     double timeoutSeconds) const {
  std::vector<std::string> unset;
  if (!env_.count("WEXEL_SIM_SCENARIO")) unset.push_back("WEXEL_SIM_SCENARIO");
  return RunProcess(BinDir() + "/" + tool, tool, args, Env(), unset, dir_, timeoutSeconds);
}

void SimHome::SetScenario(const std::string& text) {
  std::string path = dir_ + "/scenario.yaml";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child can read it.
  std::ofstream(path) << text;
  env_["WEXEL_SIM_SCENARIO"] = path;
}

}  // namespace sim::testing
