/*
 * Runs a fixed series of kubectl queries per distinct namespace and saves the answers under one
 * directory, with an index line per command. One Collection lives for the whole call and holds the
 * deadline, the open index and the list of files. The pod listing is fetched last for a namespace:
 * it is saved like the rest, then parsed to decide which container logs to ask for. Failures
 * become text in the index and files, so the next query still runs.
 */
#include "test/utils/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "api/v1/groupversion_info.h"
#include "pkg/proc/proc.h"
#include "pkg/text/duration.h"
#include "test/utils/operator_under_test.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

// The built-in kinds the suite creates or reads, asked in one command;
// FeatureStores apart, since their type is missing when the CRD is.
constexpr const char* kKinds =
    "deployments,services,configmaps,serviceaccounts,cronjobs,jobs,pods,persistentvolumeclaims";

// Pod and container names are DNS labels already; anything else is made safe
// for a file name all the same.
std::string SafeName(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    out += std::isalnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_';
  }
  // An empty name would give no path component, and a leading dot could mean the current or parent
  // directory: "" becomes "_" and ".." becomes "_..".
  if (out.empty() || out[0] == '.') out.insert(0, "_");
  return out;
}

std::string Seconds(clk::Duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

class Collection {
 public:
  // The overall limit starts counting here, before the first command. Opening the index replaces
  // an earlier one; the constructor does not create the directory.
  Collection(const std::string& dir, const DiagnosticsLimits& limits)
      : dir_(dir), limits_(limits), deadline_(clk::Now() + limits.overall) {
    index_.open(fs::path(dir_) / kDiagnosticsIndex, std::ios::binary | std::ios::trunc);
    index_ << "# file\texit\tseconds\tcommand\n";
    index_.flush();
    files_.push_back(kDiagnosticsIndex);
  }

  // Runs kubectl with `args` and writes its standard output to `file` (with
  // `header` above it when given). Returns the output, or nothing on failure.
  std::optional<std::string> Kubectl(const std::string& file, std::vector<std::string> args,
                                     const std::string& header = "") {
    args.insert(args.begin(), "kubectl");
    proc::Command cmd{"kubectl", args, std::nullopt, std::nullopt};
    std::string commandLine = proc::CommandLine(cmd);
    // A skipped command gets an index line but no file, so it is also left out of files_.
    if (clk::Now() >= deadline_) {
      Note(file,
           fmt::format("skipped: the collection's limit of {} had passed",
                       text::FormatDuration(limits_.overall)),
           clk::Duration::zero(), commandLine);
      return std::nullopt;
    }
    clk::TimePoint start = clk::Now();
    // Whole milliseconds, so the index reads "timed out after 300ms".
    clk::Duration left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - start);
    // Rounding up also keeps a small remainder from becoming zero: 0.2ms left gives 1ms. With 20s
    // per command and 5s left, the command gets 5s.
    proc::Result r = proc::Run(cmd, proc::Capture::kSeparate, std::min(limits_.perCommand, left));
    clk::Duration took = clk::Since(start);
    fs::path path = fs::path(dir_) / file;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Output that came before a failure is kept, and the error and stderr follow it.
    f << header << r.out;
    if (r.error) {
      f << fmt::format("\n--- kubectl failed: {} ---\n{}", r.error, r.stderrText);
    }
    // Closing flushes the buffer, so a late write error shows in the stream state tested below. It
    // changes the index text only; the output is still returned.
    f.close();
    std::string exit = r.error ? r.error.Message() : "exit status 0";
    if (!f) exit += fmt::format(" (writing {} failed)", file);
    Note(file, exit, took, commandLine);
    files_.push_back(file);
    if (r.error) return std::nullopt;
    return std::move(r.out);
  }

  void Append(const std::string& file, const std::string& text) {
    std::ofstream(fs::path(dir_) / file, std::ios::binary | std::ios::app) << text;
  }

  // Moves the list out, so call it once, after the last command.
  std::vector<std::string> Files() { return std::move(files_); }
  size_t LogBytes() const { return limits_.logBytes; }

 private:
  void Note(const std::string& file, const std::string& exit, clk::Duration took,
            const std::string& commandLine) {
    index_ << file << '\t' << exit << '\t' << Seconds(took) << '\t' << commandLine << '\n';
    index_.flush();
  }

  std::string dir_;
  DiagnosticsLimits limits_;
  clk::TimePoint deadline_;
  std::ofstream index_;
  std::vector<std::string> files_;
};

struct Container {
  std::string pod, name;
  bool restarted = false;
};

// Containers of every pod in a `kubectl get pods -o json` listing, init
// containers first, the operator manager's pods before all others.
std::vector<Container> ContainersOf(const std::string& listing) {
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object and
  // leads to an empty list.
  nlohmann::json doc = nlohmann::json::parse(listing, nullptr, false);
  std::vector<Container> out;
  if (!doc.is_object() || !doc["items"].is_array()) return out;
  for (const auto& pod : doc["items"]) {
    if (!pod.is_object()) continue;
    std::string name = pod.value("/metadata/name"_json_pointer, "");
    // One map serves both status lists because container names are unique within a pod.
    std::map<std::string, int> restarts;
    const auto& status = pod.value("status", nlohmann::json::object());
    for (const char* key : {"initContainerStatuses", "containerStatuses"}) {
      if (!status.is_object() || !status.contains(key) || !status[key].is_array()) continue;
      for (const auto& cs : status[key]) {
        if (cs.is_object()) restarts[cs.value("name", "")] = cs.value("restartCount", 0);
      }
    }
    const auto& spec = pod.value("spec", nlohmann::json::object());
    for (const char* key : {"initContainers", "containers"}) {
      if (!spec.is_object() || !spec.contains(key) || !spec[key].is_array()) continue;
      for (const auto& c : spec[key]) {
        if (!c.is_object()) continue;
        std::string cname = c.value("name", "");
        // A container without a status entry gets zero from the map and counts as not restarted.
        out.push_back({name, cname, restarts[cname] > 0});
      }
    }
  }
  // The stable form keeps the listing's order inside both groups, so init containers stay ahead
  // within a pod. rfind at position 0 is a prefix test: it matches pods named after the Deployment
  // plus a suffix.
  std::stable_partition(out.begin(), out.end(), [](const Container& c) {
    return c.pod.rfind(kControllerManagerDeployment, 0) == 0;
  });
  return out;
}

void CollectLogs(Collection& col, const std::string& ns, const std::string& podListing) {
  std::string limit = fmt::format("--limit-bytes={}", col.LogBytes());
  for (const Container& c : ContainersOf(podListing)) {
    for (bool previous : {false, true}) {
      if (previous && !c.restarted) continue;
      std::string file = fmt::format("{}/logs/{}_{}{}.log", SafeName(ns), SafeName(c.pod),
                                     SafeName(c.name), previous ? ".previous" : "");
      std::vector<std::string> args = {"logs", c.pod, "-n", ns, "-c", c.name, limit};
      if (previous) args.push_back("--previous");
      std::string header = fmt::format(
          "# {}logs of container {} of pod {} in {}; capped at {} bytes (--limit-bytes)\n",
          previous ? "previous instance's " : "", c.name, c.pod, ns, col.LogBytes());
      std::optional<std::string> out = col.Kubectl(file, args, header);
      // The size is that of kubectl's output without the header. Reaching the cap counts as cut,
      // so a log of exactly that size is marked too; a failed command gives no value and no
      // marker.
      if (out && out->size() >= col.LogBytes()) {
        col.Append(file, fmt::format("\n--- cut at the cap of {} bytes ---\n", col.LogBytes()));
      }
    }
  }
}

// Built at first use and kept for the life of the process. Repeats are stored as they come and
// dropped on reading.
std::vector<std::string>& Created() {
  static std::vector<std::string> namespaces;
  return namespaces;
}

}  // namespace

std::vector<std::string> CollectDiagnostics(const std::string& dir,
                                            const std::vector<std::string>& namespaces,
                                            const DiagnosticsLimits& limits) {
  Collection col(dir, limits);
  std::set<std::string> seen;
  for (const std::string& ns : namespaces) {
    // A repeat would run the same queries again and overwrite the same files.
    if (!seen.insert(ns).second) continue;
    std::string base = SafeName(ns);
    col.Kubectl(base + "/featurestores.yaml",
                {"get", std::string(v1::kFeatureStoresResource), "-n", ns, "-o", "yaml"});
    col.Kubectl(base + "/objects.yaml", {"get", kKinds, "-n", ns, "-o", "yaml"});
    col.Kubectl(base + "/events.txt", {"get", "events", "-n", ns, "--sort-by=.lastTimestamp"});
    for (const std::string& kind : {std::string(v1::kFeatureStoresResource),
                                    std::string("deployments"), std::string("pods")}) {
      // The kind is cut at its first dot, so "featurestores.wexel.dev" gives
      // describe-featurestores.txt; without a dot, find returns npos and the whole kind is kept.
      col.Kubectl(fmt::format("{}/describe-{}.txt", base, SafeName(kind.substr(0, kind.find('.')))),
                  {"describe", kind, "-n", ns});
    }
    // describe shows each key with its size and never the value.
    col.Kubectl(base + "/secrets.txt", {"describe", "secrets", "-n", ns});
    // Container names come from this listing, so when it fails the namespace gets no logs.
    if (std::optional<std::string> pods =
            col.Kubectl(base + "/pods.json", {"get", "pods", "-n", ns, "-o", "json"})) {
      CollectLogs(col, ns, *pods);
    }
  }
  return col.Files();
}

std::vector<std::string> DiagnosticsNamespaces() {
  std::vector<std::string> out{std::string(kManagerNamespace)};
  for (const std::string& ns : Created()) {
    if (std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(ns);
  }
  return out;
}

void NoteCreatedNamespace(std::string namespace_) { Created().push_back(std::move(namespace_)); }

}  // namespace utils
