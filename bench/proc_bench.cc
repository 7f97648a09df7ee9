// What pkg/proc costs over the bare system calls, measured in pairs so both
// sides of a ratio see the same machine load: each iteration runs the bare
// variant and the proc::Run variant back to back (order alternating), and the
// `ratio` counter is Run time over bare time for the whole benchmark.
//
//   proc_bench --benchmark_repetitions=5   # then read the *_median rows
//
// BM_ChildOverhead/<capture>: /bin/true through Run vs posix_spawn + waitpid.
// BM_CaptureThroughput/<capture>: Run capturing 256 MiB from `head` vs
//   `head | cat >/dev/null`; `ratio` here is cat time over Run time (higher is
//   better) and `run_bytes_per_second` is Run's own throughput.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pkg/proc/proc.h"

extern char** environ;

namespace {

constexpr long kBytes = 256L << 20;
using Seconds = std::chrono::duration<double>;

void SpawnAndWait(const char* path, char* const argv[]) {
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

// Times f on the steady clock (benchmarks may read it; the suite may not).
template <typename F>
double Time(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

template <typename Bare, typename Run>
void Paired(benchmark::State& state, Bare&& bare, Run&& run) {
  double bareSum = 0, runSum = 0;
  bool runFirst = false;
  for (auto _ : state) {
    double b, r;
    if (runFirst) {
      r = Time(run);
      b = Time(bare);
    } else {
      b = Time(bare);
      r = Time(run);
    }
    runFirst = !runFirst;
    bareSum += b;
    runSum += r;
    state.SetIterationTime(b + r);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bareSum / n * 1e3;
  state.counters["run_ms"] = runSum / n * 1e3;
  state.counters["bare_s"] = bareSum;
  state.counters["run_s"] = runSum;
}

void BM_ChildOverhead(benchmark::State& state) {
  const auto capture = static_cast<proc::Capture>(state.range(0));
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  proc::Command cmd{"/bin/true", {"/bin/true"}};
  Paired(
      state, [&] { SpawnAndWait("/bin/true", argv); },
      [&] {
        proc::Result r = proc::Run(cmd, capture);
        if (r.error) std::abort();
      });
  state.counters["ratio"] = state.counters["run_s"] / state.counters["bare_s"];
}

void BM_CaptureThroughput(benchmark::State& state) {
  const auto capture = static_cast<proc::Capture>(state.range(0));
  std::string script = "head -c " + std::to_string(kBytes) + " /dev/zero | cat >/dev/null";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  proc::Command cmd{"head", {"head", "-c", std::to_string(kBytes), "/dev/zero"}};
  Paired(
      state, [&] { SpawnAndWait("/bin/sh", argv); },
      [&] {
        proc::Result r = proc::Run(cmd, capture);
        if (r.out.size() != static_cast<size_t>(kBytes)) std::abort();
      });
  state.counters["ratio"] = state.counters["bare_s"] / state.counters["run_s"];
  state.counters["run_GiB_per_s"] =
      static_cast<double>(state.iterations()) * kBytes / double(1 << 30) / state.counters["run_s"];
}

BENCHMARK(BM_ChildOverhead)
    ->Arg(static_cast<int>(proc::Capture::kCombined))
    ->Arg(static_cast<int>(proc::Capture::kSeparate))
    ->Arg(static_cast<int>(proc::Capture::kDiscard))
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK(BM_CaptureThroughput)
    ->Arg(static_cast<int>(proc::Capture::kStdoutOnly))
    ->Arg(static_cast<int>(proc::Capture::kCombined))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
