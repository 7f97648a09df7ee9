// How long one GET's storage step takes as the state grows: the server's own
// (the parsed cluster kept) beside a reload of the whole state on every
// request, as the server used to do. Not a test: run it by hand.
//
//   storage_bench [objects=1000] [rounds=200]
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/apiserver/objects.h"
#include "sim/apiserver/storage.h"

using namespace sim;
using namespace sim::api;

namespace {

double MsPerGet(int rounds, auto&& get) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) get();
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
  return d.count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  int objects = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; afterwards it
  // holds the path that the store uses and the end of main removes.
  char tmpl[] = "/tmp/wexel-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  Store store(tmpl);
  if (store.Open()) return 1;
  Scenario scenario;
  Storage storage(store, scenario);
  // A lookup that changes nothing, so Save returns early and the file stays unwritten unless
  // bringing the cluster to now changed it.
  auto get = [&] {
    (void)storage.Transact([](Cluster& c, int64_t now) {
      return FindServed(c, NamespaceType(), "", "bench", now).has_value();
    });
  };
  // Bypasses Storage, so it takes the lock itself and parses into a new Cluster each round, then
  // writes the dump back even when nothing changed.
  auto reload = [&] {
    if (store.Lock()) return;
    Cluster c(scenario);
    // LoadCluster yields an error on failure, so the negation means it succeeded.
    if (!LoadCluster(store, scenario, c)) {
      c.Seed(WallMs());
      c.Reconcile(WallMs());
      (void)FindServed(c, NamespaceType(), "", "bench", WallMs());
      (void)store.SaveText(c.Dump());
    }
    store.Unlock();
  };
  // The whole loop is one transaction and so one save, however many objects there are. Deleting
  // uses the same names as creating, cm-0 up to cm-999 for 1000 objects.
  auto fill = [&](bool create) {
    (void)storage.Transact([&](Cluster& c, int64_t now) {
      if (create) c.CreateNamespace("bench", now);
      for (int i = 0; i < objects; ++i) {
        std::string name = fmt::format("cm-{}", i);
        if (create) {
          nlohmann::json cm = {{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", name}, {"labels", {{"app", "bench"}}}}},
                               {"data", {{"payload", std::string(512, 'x')}}}};
          (void)c.Apply(cm, "bench", now);
        } else {
          c.Delete(*FindByName("configmap"), "bench", name);
        }
      }
      return Ok{};
    });
  };
  auto report = [&](const char* what) {
    fmt::print("{:<26} state {:>9} B   kept {:7.3f} ms/GET   reloaded {:7.3f} ms/GET\n", what,
               std::filesystem::file_size(store.StatePath()), MsPerGet(rounds, get),
               MsPerGet(rounds, reload));
  };
  fill(true);
  // The first report thus measures a state that has held all the objects and lost them, not a new
  // one.
  fill(false);
  (void)storage.Transact([](Cluster& c, int64_t now) { return c.CreateNamespace("bench", now); });
  report("empty (after deletions)");
  fill(true);
  report(fmt::format("{} objects", objects).c_str());
  std::filesystem::remove_all(tmpl);
  return 0;
}
