// Cleaning a Job's log of colour sequences before its lines are matched: a
// 100 MiB coloured log should clean at 200 MB/s or more, and an escape followed
// by ten million digits must stay a single linear pass.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "test/utils/ansi.h"

namespace {

// Lines like the feature-store tool's materialisation output: several colour
// sequences per line, wrapping single words.
std::string ColouredLog(std::size_t size) {
  static const std::string line =
      "\x1b[1m\x1b[32mcredit_history\x1b[0m from \x1b[1m\x1b[32m2026-12-14 06:00:00+00:00\x1b[0m "
      "to \x1b[1m\x1b[32m2026-12-15 06:00:00+00:00\x1b[0m: 100%|\x1b[38;5;208m####\x1b[0m| 42/42\n";
  std::string log;
  log.reserve(size + line.size());
  while (log.size() < size) log += line;
  log.resize(size);
  return log;
}

void BM_StripColour_100MiB(benchmark::State& state) {
  const std::string log = ColouredLog(std::size_t{100} << 20);
  for (auto _ : state) {
    std::string cleaned = utils::StripColour(log);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_StripColour_100MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StripColour_EscapeThenTenMillionDigits(benchmark::State& state) {
  std::string log = "\x1b[";
  log.append(10'000'000, '1');
  for (auto _ : state) {
    std::string cleaned = utils::StripColour(log);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_StripColour_EscapeThenTenMillionDigits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
