// What one simulated kubectl call costs. Every invocation of wexel-sim loads the
// state, brings the cluster up to date, answers and writes the state back; the
// suite's passing run makes about 70 of them, and their sum is all the time the
// simulator adds to the suite's own waits.
//
//   sim_bench --benchmark_repetitions=5
//
// BM_InvocationCore/<query>: the in-process part on the state a full run has at
//   its busiest (operator, three feature stores, backing services).
// BM_Process: the whole binary spawned as kubectl, with a real state home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/frontend.h"
#include "sim/model/cluster.h"
#include "sim/model/manifest.h"

extern char** environ;

namespace {

constexpr int64_t kT0 = 1'800'000'000'000;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The cluster as the third spec sees it.
std::string BusyState() {
  sim::Cluster c(sim::Scenario{});
  c.Seed(kT0);
  for (const char* image :
       {"localhost/wexel-operator:v0.0.1", "localhost/wexeldev/feature-server:dev"}) {
    c.BuildImage(image);
    c.LoadImage(image);
  }
  c.DeployOperator("localhost/wexel-operator:v0.0.1", "localhost/wexeldev/feature-server:dev", kT0);
  c.CreateNamespace("test-ns-wexel", kT0);
  std::string dir = std::string(WEXEL_REPO_TESTDATA) + "/wexel_integration_test_crs/";
  for (const char* file :
       {"postgres.yaml", "redis.yaml", "wexel.yaml", "v1_default_featurestore.yaml"}) {
    for (const nlohmann::json& doc : sim::ParseManifests(Read(dir + file)).value) {
      (void)c.Apply(doc, "test-ns-wexel", kT0);
    }
  }
  c.Reconcile(kT0 + 10'000);
  return c.Dump();
}

void BM_InvocationCore(benchmark::State& state) {
  std::string text = BusyState();
  std::vector<std::string> args =
      state.range(0) == 0
          ? std::vector<std::string>{"get", "deployment",    "wexel-credit-scoring",
                                     "-n",  "test-ns-wexel", "-o",
                                     "json"}
          : std::vector<std::string>{"get",
                                     "featurestores.wexel.dev",
                                     "simple-wexel-setup",
                                     "-n",
                                     "test-ns-wexel",
                                     "-o=jsonpath='{.status.applied.services.registry}'"};
  sim::Context ctx{kT0 + 20'000, kT0 + 20'000, {}};
  for (auto _ : state) {
    sim::Cluster c(sim::Scenario{});
    if (sim::Cluster::FromJson(nlohmann::json::parse(text), c)) state.SkipWithError("bad state");
    sim::Reply r = sim::Kubectl(c, ctx, args);
    std::string saved = c.Dump();
    benchmark::DoNotOptimize(r.out);
    benchmark::DoNotOptimize(saved);
  }
  state.SetLabel(state.range(0) == 0 ? "get deployment -o json" : "registry jsonpath");
  state.counters["state_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_InvocationCore)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Process(benchmark::State& state) {
  std::string home = (std::filesystem::temp_directory_path() / "wexel-sim-bench-XXXXXX").string();
  if (mkdtemp(home.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::ofstream(home + "/state.json") << BusyState() << "\n";
  setenv("WEXEL_SIM_HOME", home.c_str(), 1);
  std::vector<std::string> args = {"kubectl", "get",           "deployment", "wexel-credit-scoring",
                                   "-n",      "test-ns-wexel", "-o",         "json"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, WEXEL_SIM_BINARY, &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_Process)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
