// Signals during a run. SIGINT and SIGTERM only mark the run interrupted
// (clk::RequestInterrupt wakes every blocking call, which then throws), so the
// runner itself decides what still runs. SIGUSR1 asks for a progress report:
// formatting and printing are not async-signal-safe, so the handler only
// writes a byte to a pipe, and a small thread that does nothing else reads it
// and prints from the mutex-guarded progress snapshot. The suite keeps running
// on its one thread throughout.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "pkg/proc/proc.h"
#include "pkg/spec/internal/tree.h"

namespace spec::internal {
namespace {

std::atomic<int> g_signals{0};
std::atomic<int> g_lastSignal{0};
int g_pipe[2] = {-1, -1};
std::thread g_watcher;
std::FILE* g_out = stdout;
struct sigaction g_oldInt, g_oldTerm, g_oldUsr1;

static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int sig) {
  g_lastSignal.store(sig);
  g_signals.fetch_add(1);
  clk::SetInterruptReason(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
  clk::RequestInterrupt();
}

void OnProgress(int) {
  int saved = errno;
  char c = 'p';
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &c, 1);
  errno = saved;
}

void Watch() {
  // Signals go to the suite's thread; this one only waits for its pipe.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    char c = 0;
    ssize_t n = read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 'q') return;
    std::string report = ProgressReport();
    std::fwrite(report.data(), 1, report.size(), g_out);
    std::fflush(g_out);
  }
}

void Install(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, old);
}

}  // namespace

std::string ProgressReport() {
  std::string out;
  clk::TimePoint now = clk::Now();
  {
    auto& p = CurrentProgress();
    std::lock_guard lock(p.mu);
    if (!p.running) return "Progress report: no spec is running\n";
    out += fmt::format("Progress report: {} (running for {} seconds)\n", p.spec,
                       Seconds(now - p.specStart));
    out += fmt::format("  In [{}] at {}:{} (for {} seconds)\n", NodeKindName(p.node),
                       p.nodeLocation.file, p.nodeLocation.line, Seconds(now - p.nodeStart));
    if (!p.lastStep.empty()) out += fmt::format("  Last step: {}\n", p.lastStep);
  }
  if (auto child = proc::Running()) {
    out += fmt::format("  Running child: {} (pid {}, for {} seconds)\n", child->commandLine,
                       child->pid, Seconds(now - child->started));
  }
  return out;
}

int SignalCount() { return g_signals.load(); }
int LastSignal() { return g_lastSignal.load(); }

SignalScope::SignalScope(bool enable, std::FILE* out) : enabled_(enable) {
  g_signals.store(0);
  g_lastSignal.store(0);
  if (!enabled_) return;
  g_out = out;
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
  } else {
    fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    g_watcher = std::thread(Watch);
    Install(SIGUSR1, OnProgress, &g_oldUsr1);
  }
  Install(SIGINT, OnInterrupt, &g_oldInt);
  Install(SIGTERM, OnInterrupt, &g_oldTerm);
}

SignalScope::~SignalScope() {
  if (!enabled_) return;
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
  if (g_pipe[1] >= 0) {
    sigaction(SIGUSR1, &g_oldUsr1, nullptr);
    char q = 'q';
    while (write(g_pipe[1], &q, 1) < 0 && errno == EINTR) {
    }
    g_watcher.join();
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
  }
  clk::ClearInterrupt();
}

}  // namespace spec::internal
