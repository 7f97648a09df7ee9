// What the long-running programs against an API server (the operator, the
// node's container runtime) share: clocks, the scenario file, a log of one
// line per action on standard error, and a stop on SIGINT or SIGTERM.
//
// Example:
//   sigset_t stops = sim::controller::BlockStopSignals();   // before any thread
//   sim::controller::LogFn log = sim::controller::StderrLog("wexel-sim runtime");
//   ... start threads ...
//   log(fmt::format("{}: stopping", strsignal(sim::controller::WaitStopSignal(stops))));
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "pkg/text/error.h"
#include "sim/controller/kubeconfig.h"
#include "sim/controller/reconcile.h"
#include "sim/model/scenario.h"

namespace sim::controller {

int64_t ClockMs(clockid_t id);

// The scenario at `path`, or $WEXEL_SIM_SCENARIO's when `path` is empty.
[[nodiscard]] text::Error LoadFaults(const std::string& path, Scenario& out);

// Reads the kubeconfig at `kubeconfigPath` and the scenario (LoadFaults); false,
// the reason logged, when either cannot be read.
bool ReadInputs(const std::string& kubeconfigPath, const std::string& scenarioPath,
                const LogFn& log, Kubeconfig& config, Scenario& scenario);

// Writes "PREFIX: LINE" to standard error, whole lines from any thread.
LogFn StderrLog(std::string prefix);

// Blocks SIGINT and SIGTERM in this thread and the threads it starts later (so
// only WaitStopSignal takes them), and ignores SIGPIPE.
sigset_t BlockStopSignals();
// Waits for one of them; its number.
int WaitStopSignal(const sigset_t& signals);

}  // namespace sim::controller
