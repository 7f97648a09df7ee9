/*
 * Serves the logs and exec calls of simulated pods on one kwok node. RunRuntime watches the node's
 * pods and queues their keys; a single worker passes each key to Runtime::Sync, which works out
 * the container logs from a fresh snapshot of the cluster, writes them to files and points kwok's
 * Logs and Exec objects at the results. The Exec object carries environment variables that
 * RunInPod reads back to find its pod, container and inputs. InstallPrograms supplies the symlinks
 * for the container programs. A failed sync goes back on the queue after a delay.
 */
#include "sim/controller/runtime.h"

#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/atomicfile/atomic_file.h"
#include "sim/controller/client.h"
#include "sim/controller/informer.h"
#include "sim/controller/kubeconfig.h"
#include "sim/controller/owned.h"
#include "sim/controller/process.h"
#include "sim/controller/queue.h"
#include "sim/controller/snapshot.h"
#include "sim/model/containers.h"
#include "sim/model/pods.h"

namespace sim::controller {

using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kContainerPrograms = {"psql", "wexel", "cat"};

namespace {

constexpr int64_t kRetryMs = 1000;
constexpr const char* kKwok = "/apis/kwok.x-k8s.io/v1alpha1";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// What the runtime wrote of each container's log, so a log that grows is
// appended to (a follower keeps reading the same file) and one that changed
// otherwise is replaced whole.
class LogFiles {
 public:
  explicit LogFiles(std::string dir) : dir_(std::move(dir)) {}

  std::string PathOf(const std::string& ns, const std::string& pod, const std::string& c) const {
    return fmt::format("{}/{}_{}/{}.log", dir_, ns, pod, c);
  }

  // If the text was "a\n" and now is "a\nb\n", only "b\n" is appended, with the current time as
  // its stamp. `had` is updated last, so a failed write is tried again by the next call.
  text::Error Write(const std::string& path, const std::string& text, int64_t nowMs) {
    std::string& had = written_[path];
    if (had == text && fs::exists(path)) return {};
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
      return text::Errorf("create {}: {}", fs::path(path).parent_path().string(), ec.message());
    // An empty `had` takes the replacing branch: after a restart nothing is known of what an
    // existing file holds.
    if (!had.empty() && text.compare(0, had.size(), had) == 0 && fs::exists(path)) {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << CriLog(std::string_view(text).substr(had.size()), nowMs);
      if (!out.flush()) return text::Errorf("append to {}", path);
    } else if (auto err = atomicfile::Write(path, CriLog(text, nowMs), {.durable = false})) {
      return err;
    }
    had = text;
    return {};
  }

  void Forget(const std::string& ns, const std::string& pod) {
    std::string dir = fmt::format("{}/{}_{}", dir_, ns, pod);
    for (auto it = written_.begin(); it != written_.end();) {
      // The closing slash keeps pod web from taking the entries of pod web-1 along.
      it = it->first.rfind(dir + "/", 0) == 0 ? written_.erase(it) : std::next(it);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> written_;
};

// Creates the object at `path` or replaces the one there.
text::Error Put(Caller& api, const std::string& path, json object) {
  HttpResult got = api.Call("GET", path);
  if (got.err) return got.err;
  if (got.status == 404) {
    std::string collection = path.substr(0, path.rfind('/'));
    HttpResult r = api.Call("POST", collection, object.dump());
    if (r.err) return r.err;
    if (r.status != 201 && r.status != 200)
      return text::Errorf("POST {}: {} {}", path, r.status, r.body);
    return {};
  }
  json had = json::parse(got.body, nullptr, false);
  if (got.status != 200 || !had.is_object()) return text::Errorf("GET {}: {}", path, got.status);
  // Only the spec is compared, so a pod event that leaves the logs and exec setup as they were
  // costs a GET and no write.
  if (had.value("spec", json()) == object["spec"]) return {};
  // Carrying the version just read turns a write by someone else in between into a 409; that
  // returns as an error, and the worker syncs the pod again later.
  object["metadata"]["resourceVersion"] = had["metadata"].value("resourceVersion", "");
  HttpResult r = api.Call("PUT", path, object.dump());
  if (r.err) return r.err;
  if (r.status != 200) return text::Errorf("PUT {}: {} {}", path, r.status, r.body);
  return {};
}

json KwokObject(const char* kind, const json& pod, json spec) {
  const json& meta = pod["metadata"];
  return {
      {"apiVersion", "kwok.x-k8s.io/v1alpha1"},
      {"kind", kind},
      {"metadata",
       {{"name", meta["name"]},
        {"namespace", meta["namespace"]},
        // They go with the pod.
        {"ownerReferences",
         {{{"apiVersion", "v1"}, {"kind", "Pod"}, {"name", meta["name"]}, {"uid", meta["uid"]}}}}}},
      {"spec", std::move(spec)}};
}

class Runtime {
 public:
  Runtime(const RuntimeOptions& o, Caller& api, Scenario scenario, LogFn log)
      : options_(o),
        api_(api),
        scenario_(std::move(scenario)),
        log_(std::move(log)),
        files_(o.logDir) {}

  // Brings one pod's logs and kwok objects up to date; an error retries later.
  text::Error Sync(const std::string& key) {
    size_t slash = key.find('/');
    std::string ns = key.substr(0, slash), name = key.substr(slash + 1);
    HttpResult got = api_.Call("GET", fmt::format("/api/v1/namespaces/{}/pods/{}", ns, name));
    if (got.err) return got.err;
    if (got.status == 404) {
      // The kwok objects need no delete here, since their owner reference ties them to the pod.
      files_.Forget(ns, name);
      return {};
    }
    json body = json::parse(got.body, nullptr, false);
    if (got.status != 200 || !body.is_object())
      return text::Errorf("GET pod {}: {}", key, got.status);
    Pod pod{nullptr, body};
    // Ends without an error, so no timed retry follows; the key comes back through the informer's
    // callbacks once the pod has moved on.
    if (!body.contains("status") || pod.Phase().empty() || pod.Phase() == "Pending") return {};
    Cluster cluster(scenario_);
    if (auto err = Snapshot(api_, cluster)) return err;
    pod.owner = PodOwner(api_, cluster, body);
    if (pod.owner == nullptr) return {};  // not a workload the model knows
    int64_t now = ClockMs(CLOCK_REALTIME);
    json logs = json::array(), execs = json::array();
    std::vector<std::string> names = pod.InitContainers();
    size_t inits = names.size();
    for (const std::string& c : pod.Containers()) names.push_back(c);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& c = names[i];
      LogAnswer a = LogOf(cluster, pod, c);
      std::string path = files_.PathOf(ns, name, c);
      if (auto err = files_.Write(path, a.text, now)) return err;
      // An init container has finished once the pod runs; a Job's container once
      // its log is complete. A follower of a finished one reads to the end.
      bool running =
          i >= inits && (!a.complete || pod.Phase() == "Running") && pod.Phase() != "Succeeded";
      // For one init and one main container of a Running pod, follow is false for index 0 and true
      // for index 1, unless `endless` makes it true anyway. In a Failed pod the main container's
      // log is followed only while it is incomplete or endless.
      logs.push_back({{"containers", {c}}, {"logsFile", path}, {"follow", running || a.endless}});
      json envs = {{{"name", "WEXEL_POD"}, {"value", key}},
                   {{"name", "WEXEL_CONTAINER"}, {"value", c}},
                   {{"name", "WEXEL_KUBECONFIG"}, {"value", options_.kubeconfig}}};
      if (!options_.scenario.empty()) {
        envs.push_back({{"name", "WEXEL_SIM_SCENARIO_FILE"}, {"value", options_.scenario}});
      }
      execs.push_back({{"containers", {c}}, {"local", {{"envs", envs}}}});
    }
    std::string base = fmt::format("{}/namespaces/{}", kKwok, ns);
    if (auto err = Put(api_, fmt::format("{}/logs/{}", base, name),
                       KwokObject("Logs", body, {{"logs", logs}}))) {
      return err;
    }
    if (auto err = Put(api_, fmt::format("{}/execs/{}", base, name),
                       KwokObject("Exec", body, {{"execs", execs}}))) {
      return err;
    }
    log_(fmt::format("pod {} ({}): {} container logs and exec ready", key, pod.Phase(),
                     names.size()));
    return {};
  }

 private:
  // This and api_ are references that must outlive the object; in RunRuntime they do, because the
  // worker is joined before anything is destroyed.
  const RuntimeOptions& options_;
  Caller& api_;
  Scenario scenario_;
  LogFn log_;
  LogFiles files_;
};

}  // namespace

// Puts text in the CRI log format, with one stamp for the whole call. With nowMs ending in 250,
// ".250000000" goes in before the stamp's closing Z. The text "a\nb" gives an F (full) line for a
// and a P (partial) line for b, which readers of the format join with what follows, so a later
// append can finish the line. Empty text gives an empty result.
std::string CriLog(std::string_view text, int64_t nowMs) {
  std::string stamp = Rfc3339(nowMs);
  stamp.insert(stamp.size() - 1, fmt::format(".{:03}000000", nowMs % 1000));
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    bool whole = nl != std::string_view::npos;
    std::string_view line = text.substr(at, whole ? nl - at : std::string_view::npos);
    out += fmt::format("{} stdout {} {}\n", stamp, whole ? 'F' : 'P', line);
    at = whole ? nl + 1 : text.size();
  }
  return out;
}

int InstallPrograms(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "wexel-sim runtime: cannot find this executable: %s\n",
                 ec.message().c_str());
    return 1;
  }
  for (const std::string& p : kContainerPrograms) {
    fs::path link = fs::path(dir) / p;
    // create_symlink fails on an existing name, so a link from an earlier run is removed first; a
    // name that is not there is no error for remove.
    fs::remove(link, ec);
    fs::create_symlink(self, link, ec);
    if (ec) {
      std::fprintf(stderr, "wexel-sim runtime: link %s: %s\n", link.c_str(), ec.message().c_str());
      return 1;
    }
  }
  return 0;
}

int RunRuntime(const RuntimeOptions& options) {
  LogFn log = StderrLog("wexel-sim runtime");
  if (options.kubeconfig.empty() || options.logDir.empty()) {
    log("--kubeconfig FILE and --logs DIR are required");
    return 2;
  }
  Kubeconfig config;
  Scenario scenario;
  if (!ReadInputs(options.kubeconfig, options.scenario, log, config, scenario)) return 1;
  // A new thread inherits the signal mask, so this comes before the threads start and leaves the
  // signals to WaitStopSignal.
  sigset_t stopSignals = BlockStopSignals();
  Interrupt stop;
  ApiClient api(config, stop);
  if (api.SetupError()) {
    log(api.SetupError().Message());
    return 1;
  }
  // Monotonic time keeps retry delays right when the wall clock is set; Sync takes the real time
  // for log stamps.
  WorkQueue queue([] { return ClockMs(CLOCK_MONOTONIC); });
  Runtime runtime(options, api, scenario, log);
  Informer pods(
      api, stop, log, "pods", "/api/v1/pods", "",
      [&](const std::vector<json>& items) {
        for (const json& p : items) queue.Add(KeyOf(p));
      },
      [&](const std::string&, const json& p) { queue.Add(KeyOf(p)); },
      "fieldSelector=spec.nodeName%3D" + options.node);
  log(fmt::format("started against https://{}:{} for node {}, logs in {}", config.host, config.port,
                  options.node, options.logDir));
  std::thread watching([&] { pods.Run(); });
  // This is the only thread that calls Sync, which is why LogFiles gets by without a lock.
  std::thread working([&] {
    while (std::optional<std::string> key = queue.Next()) {
      // A call cut off by shutdown would show up as an error, so once stopping it is neither
      // logged nor queued again.
      if (text::Error err = runtime.Sync(*key); err && !stop.Stopped()) {
        log(fmt::format("pod {}: {}; again in {} ms", *key, err.Message(), kRetryMs));
        queue.AddAfter(*key, kRetryMs);
      }
    }
  });
  log(fmt::format("{}: stopping", strsignal(WaitStopSignal(stopSignals))));
  // Both have to be stopped before the joins: the Interrupt is what the API client and the
  // informer watch, and queue.Stop wakes a worker asleep in Next, which would otherwise hold up
  // its join for good.
  stop.Stop();
  queue.Stop();
  watching.join();
  working.join();
  log("stopped");
  return 0;
}

// Exit codes follow the shell's habit: 126 when the program cannot be run here, 127 when it fails
// to start, otherwise the simulated program's own code.
int RunInPod(const std::string& program, const std::vector<std::string>& args) {
  auto fail = [&](const std::string& why, int code) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return code;
  };
  std::string key = Env("WEXEL_POD"), container = Env("WEXEL_CONTAINER");
  size_t slash = key.find('/');
  if (slash == std::string::npos || container.empty()) {
    return fail(program + ": no pod and container in the environment", 126);
  }
  Kubeconfig config;
  Scenario scenario;
  std::string why;
  if (!ReadInputs(
          Env("WEXEL_KUBECONFIG"), Env("WEXEL_SIM_SCENARIO_FILE"),
          [&](const std::string& m) { why = m; }, config, scenario)) {
    return fail(why, 126);
  }
  Interrupt stop;
  ApiClient api(config, stop);
  HttpResult got = api.Call("GET", fmt::format("/api/v1/namespaces/{}/pods/{}",
                                               key.substr(0, slash), key.substr(slash + 1)));
  // Any status but 200 leaves a null body, so a failed call also ends as "not found".
  json body = got.status == 200 ? json::parse(got.body, nullptr, false) : json();
  if (!body.is_object()) return fail(fmt::format("pod {} not found", key), 126);
  Cluster cluster(scenario);
  if (auto err = Snapshot(api, cluster)) return fail(err.Message(), 126);
  Pod pod{PodOwner(api, cluster, body), body};
  if (pod.owner == nullptr) return fail(fmt::format("pod {} runs nothing we know", key), 126);
  std::vector<std::string> command = {program};
  command.insert(command.end(), args.begin(), args.end());
  ExecAnswer a = ExecIn(cluster, pod, container, command);
  if (a.refusal != ExecRefusal::kNone) {
    return fail(fmt::format("cannot run {} in container {} of pod {}", program, container, key),
                126);
  }
  if (!a.run.startError.empty()) return fail(a.run.startError, 127);
  // Written by length, so output with NUL bytes comes through whole.
  std::fwrite(a.run.out.data(), 1, a.run.out.size(), stdout);
  std::fwrite(a.run.err.data(), 1, a.run.err.size(), stderr);
  return a.run.code;
}

}  // namespace sim::controller
