// The HTML report of a run with 1,000 child processes and 50 MiB of captured
// output: the time to cap the outputs and write the page, and the page's size
// (reported as the counter page_mib).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pkg/spec/runner.h"

namespace {

using namespace std::chrono_literals;

// 50 KiB of coloured log lines with some markup in them.
std::string Output(int seed) {
  std::string line = "\x1b[32mINFO\x1b[0m reconcile <FeatureStore> \"simple\" & done #" +
                     std::to_string(seed) + "\n";
  std::string out;
  while (out.size() + line.size() <= 50 * 1024) out += line;
  out.resize(50 * 1024, '.');
  return out;
}

spec::SuiteReport BigRun() {
  spec::SuiteReport r;
  r.description = "e2e suite";
  r.runTime = 200s;
  for (int s = 0; s < 3; ++s) {
    spec::SpecReport sr;
    sr.text = "spec " + std::to_string(s);
    sr.state = s == 2 ? spec::State::kFailed : spec::State::kPassed;
    sr.startTime = r.startTime + std::chrono::seconds(s * 60);
    sr.runTime = 60s;
    for (int k = 0; k < 20; ++k)
      sr.steps.push_back({"step " + std::to_string(k), sr.startTime + k * 2s});
    if (s == 2) {
      sr.failures.push_back(
          spec::Failure{"Timed out", {"x.cc", 1}, spec::NodeKind::kIt, {"x.cc", 1}});
    }
    r.specs.push_back(std::move(sr));
  }
  return r;
}

void BM_HtmlReport1000Commands50MiB(benchmark::State& state) {
  std::vector<std::string> outputs;
  for (int i = 0; i < 1000; ++i) outputs.push_back(Output(i));
  std::string path = std::filesystem::temp_directory_path() / "html_bench.html";
  for (auto _ : state) {
    state.PauseTiming();
    spec::SuiteReport r = BigRun();
    state.ResumeTiming();
    // What the recorder keeps of each child, then the page.
    for (int i = 0; i < 1000; ++i) {
      spec::CommandRecord c;
      c.argv = {"kubectl", "get", "deployment", "wexel-" + std::to_string(i), "-o", "json"};
      c.dir = "/src/wexel-operator";
      c.start = std::chrono::milliseconds(i * 200);
      c.took = 150ms;
      c.pid = 1000 + i;
      c.ok = i % 50 != 0;
      c.exit = c.ok ? "exit status 0" : "exit status 1";
      c.out = spec::CappedText::Of(outputs[static_cast<size_t>(i)]);
      c.spec = i / 334;
      r.commands.push_back(std::move(c));
    }
    if (text::Error err = spec::WriteHtmlReport(r, path))
      state.SkipWithError(err.Message().c_str());
  }
  state.counters["page_mib"] =
      static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  std::filesystem::remove(path);
}
BENCHMARK(BM_HtmlReport1000Commands50MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
