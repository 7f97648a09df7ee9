// How much the runner itself costs per spec, and what large captured output
// (a long kubectl log in a failing spec) costs the JUnit and JSON reports.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"

namespace {

// The lambdas run after Tree has returned, so they capture by value; capturing specs, outputBytes
// or i by reference would leave them dangling.
std::vector<spec::TopLevel> Tree(int specs, int outputBytes) {
  return {spec::TopLevel{"controller", true, [=] {
                           spec::BeforeAll([] { spec::By("set up"); });
                           spec::AfterAll([] { spec::By("tear down"); });
                           spec::Describe("Operator E2E Tests", [=] {
                             for (int i = 0; i < specs; ++i) {
                               spec::It("spec " + std::to_string(i), [=] {
                                 spec::By("a step");
                                 // The tail adds a control character and markup that the report
                                 // writers have to deal with. The hex escape ends at the < sign,
                                 // so 64 filler bytes give 69 in total.
                                 spec::Writer().Write(std::string(outputBytes, 'x') + "\x01<&>\n");
                                 spec::DeferCleanup([] {});
                               });
                             }
                           });
                         }}};
}

// The caller owns the opened stream and must close it after its last Run. The fixed seed keeps
// runs comparable.
spec::Options Quiet() {
  spec::Options o;
  o.out = std::fopen("/dev/null", "w");
  o.handleSignals = false;
  o.seed = 1;
  return o;
}

void BM_RunSpecs(benchmark::State& state) {
  auto tree = Tree(static_cast<int>(state.range(0)), 64);
  spec::Options o = Quiet();
  for (auto _ : state) benchmark::DoNotOptimize(spec::Run("bench", tree, o));
  std::fclose(o.out);
  // Counts specs, not whole runs, so the rates for 3 and for 1000 specs show how the cost per spec
  // scales.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunSpecs)->Arg(3)->Arg(1000);

void BM_RunWithReports(benchmark::State& state) {
  auto tree = Tree(3, static_cast<int>(state.range(0)));
  spec::Options o = Quiet();
  o.junitReport = "/dev/null";
  o.jsonReport = "/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(spec::Run("bench", tree, o));
  std::fclose(o.out);
  // Three specs of 1 MiB each make 3 MiB per iteration; the short tail of each output is not
  // counted.
  state.SetBytesProcessed(state.iterations() * 3 * state.range(0));
}
BENCHMARK(BM_RunWithReports)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
