/*
 * Covers the start and stop of a long-running controller process. BlockStopSignals has to run
 * before other threads start, because a thread inherits its creator's signal mask; WaitStopSignal
 * then takes the set it returned. ReadInputs reports through the caller's log function, so the
 * logger is made first.
 */
#include "sim/controller/process.h"

#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace sim::controller {

int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Truncates to whole milliseconds: 2 s and 1999999 ns give 2001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

text::Error LoadFaults(const std::string& path, Scenario& out) {
  if (path.empty()) {
    LoadedScenario sc = LoadScenarioFromEnv();
    out = std::move(sc.value);
    return sc.err;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return text::Errorf("cannot read scenario {}", path);
  std::ostringstream all;
  all << in.rdbuf();
  LoadedScenario sc = ParseScenario(all.str());
  out = std::move(sc.value);
  return sc.err;
}

bool ReadInputs(const std::string& kubeconfigPath, const std::string& scenarioPath,
                const LogFn& log, Kubeconfig& config, Scenario& scenario) {
  LoadedKubeconfig k = ReadKubeconfig(kubeconfigPath);
  if (k.err) {
    log(k.err.Message());
    return false;
  }
  // Already filled when the scenario fails next, so false does not mean config is untouched.
  config = std::move(k.config);
  if (auto err = LoadFaults(scenarioPath, scenario)) {
    log(err.Message());
    return false;
  }
  return true;
}

LogFn StderrLog(std::string prefix) {
  // Shared by every logger made here, so lines with different prefixes do not mix either.
  static std::mutex mu;
  return [prefix = std::move(prefix)](const std::string& line) {
    std::lock_guard<std::mutex> hold(mu);
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), line.c_str());
    std::fflush(stderr);
  };
}

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signals;
}

int WaitStopSignal(const sigset_t& signals) {
  int sig = 0;
  // Nonzero is an error number, with no signal taken, so the wait starts again.
  while (sigwait(&signals, &sig) != 0) {
  }
  return sig;
}

}  // namespace sim::controller
