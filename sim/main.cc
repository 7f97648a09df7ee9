// wexel-sim: one binary that answers as kubectl, make, docker and kind when
// called by those names (see `wexel-sim install DIR`), plus a few commands of
// its own to inspect and reset the simulated cluster.
#include <fmt/format.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/crd.h"
#include "sim/flags.h"
#include "sim/frontend.h"
#include "sim/model/clock.h"
#include "sim/model/cluster.h"
#include "sim/model/scenario.h"
#include "sim/model/state.h"
#include "sim/model/store.h"

namespace {

using nlohmann::json;

// These names select tool mode: main compares them first with the file name in argv[0], then with
// the first argument, and Install makes one symlink per entry. The help table and the usage texts
// spell the tools out separately, so a new entry needs them extended as well.
constexpr const char* kTools[] = {"kubectl", "make", "docker", "kind"};
constexpr int64_t kPollMs = 10;

// nanosleep stores the unslept remainder back into ts, so a sleep interrupted by a signal resumes
// instead of ending early or starting over. For example, 1500 ms becomes 1 second and 500000000
// nanoseconds.
void SleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Keeps an unset variable (JSON null) distinct from one set to the empty string in the journal.
json EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? json() : json(v);
}

void Write(FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

int Fail(const std::string& message) {
  Write(stderr, fmt::format("wexel-sim: {}\n", message));
  return 1;
}

// Yields an empty string when the directory cannot be determined, for instance because it was
// deleted, so the journal entry can still be written.
std::string Cwd() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? "" : cwd;
}

// Runs one tool call. The store stays locked from loading the cluster until saving it, so calls
// that run at once do not overwrite each other's changes; it is released around every sleep and
// before output. After each release the cluster must be loaded again, because the copy in memory
// may be stale.
int RunAsTool(const std::string& tool, const std::vector<std::string>& args) {
  sim::LoadedScenario sc = sim::LoadScenarioFromEnv();
  if (sc.err) return Fail(sc.err.Message());
  sim::Store store(sim::Store::DefaultHome());
  if (auto err = store.Open()) return Fail(err.Message());
  // Taken before the lock, so time spent waiting for it counts towards the command. Entries can
  // therefore be appended out of time order, which JournalWithRequests sorts out when reading.
  int64_t start = sim::WallMs();
  if (auto err = store.Lock()) return Fail(err.Message());
  sim::Cluster cluster(sc.value);
  if (auto err = sim::LoadCluster(store, sc.value, cluster)) return Fail(err.Message());
  cluster.Seed(start);
  json entry = {
      {"time", sim::Iso(start)},
      {"tool", tool},
      {"args", args},
      {"cwd", Cwd()},
      {"env",
       {{"GO111MODULE", EnvOrNull("GO111MODULE")}, {"KIND_CLUSTER", EnvOrNull("KIND_CLUSTER")}}},
      {"pid", static_cast<int>(::getpid())}};
  if (auto err = store.AppendJournal(entry)) return Fail(err.Message());
  // Saves the seeded cluster before a fault can end the call or release the lock. The later
  // reloads do not seed again, so they depend on this save.
  if (auto err = store.SaveText(cluster.Dump())) return Fail(err.Message());

  // A matching fault can delay the call, replace its result, or both. The test below is whether an
  // exit code is set, not its value, so a set code of 0 still skips the real command; with none
  // set, the command runs normally after the delay.
  if (const sim::CommandFault* fault = sc.value.MatchCommand(tool, args)) {
    store.Unlock();
    if (fault->sleepSeconds > 0) SleepMs(static_cast<int64_t>(fault->sleepSeconds * 1000));
    if (fault->exitCode) {
      Write(stdout, fault->stdoutText);
      Write(stderr, fault->stderrText);
      return *fault->exitCode;
    }
    if (auto err = store.Lock()) return Fail(err.Message());
    if (auto err = sim::LoadCluster(store, sc.value, cluster)) return Fail(err.Message());
  }

  sim::Context ctx;
  // Stays fixed across retries while nowMs is refreshed on each pass, so RunTool can tell how long
  // the command has been going.
  ctx.startMs = start;
  if (const char* k = std::getenv("KIND_CLUSTER_NAME")) ctx.env["KIND_CLUSTER_NAME"] = k;
  for (;;) {
    ctx.nowMs = sim::WallMs();
    sim::Reply reply = sim::RunTool(tool, cluster, ctx, args);
    // Saved even when the reply is pending: the next pass reloads from the store and would
    // otherwise lose what this pass changed. A pending reply's output is dropped, and only the
    // final one is printed.
    if (auto err = store.SaveText(cluster.Dump())) return Fail(err.Message());
    store.Unlock();
    if (reply.pending) {
      // Let other invocations move the cluster while this one waits.
      SleepMs(kPollMs);
      if (auto err = store.Lock()) return Fail(err.Message());
      if (auto err = sim::LoadCluster(store, sc.value, cluster)) return Fail(err.Message());
      continue;
    }
    Write(stdout, reply.out);
    Write(stderr, reply.err);
    // The output is already flushed and the lock released, so the process can block here without
    // holding up other calls. pause returns after a handled signal, hence the loop; reply.code
    // goes unused on this path.
    if (reply.forever) {
      for (;;) pause();
    }
    return reply.code;
  }
}

int Install(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir, ec.message()));
  // Resolves to the real executable even when started through a symlink, so the new links point at
  // the binary itself. Moving the binary afterwards breaks them.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Fail(fmt::format("cannot find this executable: {}", ec.message()));
  for (const char* tool : kTools) {
    std::filesystem::path link = std::filesystem::path(dir) / tool;
    // create_symlink fails if the name exists, so removing it first lets install be repeated. A
    // missing entry is no error here, and a failed removal surfaces through the create_symlink
    // below, which sets ec anew.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(self, link, ec);
    if (ec) return Fail(fmt::format("link {}: {}", link.string(), ec.message()));
  }
  Write(stdout, fmt::format("installed kubectl, make, docker and kind in {}\n", dir));
  return 0;
}

// The API server and the operator are programs of their own beside this one
// (wexel-sim-serve, wexel-sim-operator): their TLS, protobuf and HTTP libraries
// would otherwise be loaded at the start of every simulated tool call. exec
// keeps the pid, so whoever started `wexel-sim serve` signals and reaps the
// server itself.
int RunBeside(std::string_view command, char** args) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(fmt::format("cannot find this executable: {}", ec.message()));
  std::string name = fmt::format("wexel-sim-{}", command);
  // The program is looked up next to this executable, not through PATH: /opt/bin/wexel-sim with
  // serve runs /opt/bin/wexel-sim-serve.
  std::string program = (self.parent_path() / name).string();
  std::vector<char*> argv{name.data()};
  for (char** a = args; *a != nullptr; ++a) argv.push_back(*a);
  // execv needs a null-terminated array. The first entry points into name, which must stay alive
  // and unchanged until the call.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv fails, since a successful call never returns.
  return Fail(fmt::format("{}: run {}: {}", command, program, std::strerror(errno)));
}

// The journal's tool calls and the API server's requests (the calls of a real
// kubectl), one JSON object a line, in time order: the journal alone when no
// server ran. Lines of one file keep their order among equal times.
std::string JournalWithRequests(const sim::Store& store) {
  std::vector<std::pair<std::string, std::string>> lines;  // time, line
  // A file that cannot be opened simply contributes no lines, which covers a server that never ran
  // or a log that never rotated.
  auto add = [&](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // The false argument turns parse exceptions off. A malformed line gives a value that is no
      // object, gets an empty time and so sorts to the front, but is still printed.
      json entry = json::parse(line, nullptr, false);
      std::string time = entry.is_object() ? entry.value("time", "") : "";
      lines.emplace_back(std::move(time), std::move(line));
    }
  };
  add(store.JournalPath());
  add(store.RequestsPath() + ".1");  // the older half of a rotated request log
  add(store.RequestsPath());
  // Comparing text gives time order because the timestamps are fixed-width UTC: 08:00:00.250Z
  // sorts before 08:00:01.000Z. At equal times the order of the add calls decides: journal, older
  // requests, newer requests.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [time, line] : lines) out += line + "\n";
  return out;
}

// The commands of wexel-sim's own, for the usage and each one's --help.
struct Command {
  const char* name;
  const char* synopsis;
  const char* what;  // lines joined by \n
};
// Help text only: main dispatches by its own comparisons, so a new command needs a branch there
// too. The last row stands for the four tool names.
constexpr Command kCommands[] = {
    {"install", "install DIR", "link kubectl, make, docker and kind in DIR to this binary"},
    {"reset", "reset", "forget the simulated cluster's state and journal"},
    {"journal", "journal",
     "print the journal, one JSON object a line: every make, docker, kind and\n"
     "imitated kubectl call, and every request a real kubectl made of the server"},
    {"state", "state", "print the state"},
    {"crd", "crd", "print the FeatureStore CustomResourceDefinition a real cluster serves"},
    {"manifests", "manifests IMG FS_IMG",
     "print what make deploy applies besides the CRD (a List): the manager's namespace,\n"
     "service account, RBAC and Deployment of image IMG with feature server image FS_IMG"},
    {"serve", "serve --kubeconfig FILE [--listen 127.0.0.1:0]",
     "serve the cluster as a Kubernetes API server for the real kubectl,\n"
     "and write a kubeconfig (mode 0600) with its address and access token"},
    {"operator", "operator --kubeconfig FILE [--scenario FILE]",
     "run the wexel operator as a controller against that API server"},
    {"runtime", "runtime --kubeconfig FILE --logs DIR [--scenario FILE]",
     "play what runs in the pods of a real control plane's kwok node (exec, logs)"},
    {"TOOL", "TOOL ARGS", "run as kubectl, make, docker or kind"},
};
// What each imitated tool takes, for `TOOL --help`: the real tools answer it
// with their usage, and the imitations' own errors point there.
struct ToolHelp {
  const char* tool;
  const char* usage;
};
constexpr ToolHelp kToolHelp[] = {
    {"kubectl",
     "usage: kubectl [flags] get|apply|delete|create|describe|exec|logs|wait|version ...\n"
     "  the simulated kubectl: the verbs and flags the suite and its diagnostics use\n"},
    {"make",
     "usage: make [VAR=VALUE]... TARGET...\n"
     "  the simulated make: docker-build, wexel-ci-dev-docker-img, install, uninstall,\n"
     "  deploy, undeploy (IMG and FS_IMG name the images)\n"},
    {"docker",
     "usage: docker [image] tag SOURCE TARGET | [image] inspect IMAGE\n"
     "  the simulated docker: images come from make docker-build, in the cluster's state\n"},
    {"kind",
     "usage: kind [--name NAME] get clusters|nodes | load docker-image IMAGE...\n"
     "  the simulated kind: one cluster, named by --name or $KIND_CLUSTER_NAME\n"},
};

constexpr const char* kWhereStateLives =
    "State lives in $WEXEL_SIM_HOME; faults come from $WEXEL_SIM_SCENARIO.\n";

// `what` with every line after the first indented by `indent` columns.
std::string Indented(std::string_view what, size_t indent) {
  std::string out;
  for (char c : what) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

int Usage(FILE* f, int code) {
  constexpr size_t kColumn = 15;
  std::string text =
      "usage: wexel-sim install DIR | reset | journal | state | serve ... | operator ... |\n"
      "       runtime ... | TOOL ARGS...\n";
  for (const Command& c : kCommands) {
    std::string synopsis = fmt::format("  {}", c.synopsis);
    // The description shares the line if two spaces still fit before column 15. "  install DIR" is
    // 13 characters and just fits; "  manifests IMG FS_IMG" is 22, so its description starts on
    // the next line.
    if (synopsis.size() + 2 <= kColumn) {
      text += fmt::format("{:<{}}{}\n", synopsis, kColumn, Indented(c.what, kColumn));
    } else {
      text += fmt::format("{}\n{:{}}{}\n", synopsis, "", kColumn, Indented(c.what, kColumn));
    }
  }
  Write(f, text + kWhereStateLives);
  return code;
}

// `TOOL --help`, answered before the state is touched: help never acts.
int ToolUsage(const std::string& tool) {
  for (const ToolHelp& h : kToolHelp) {
    if (tool == h.tool) Write(stdout, std::string(h.usage) + kWhereStateLives);
  }
  return 0;
}

// `wexel-sim NAME --help`; false for a name that is no command of wexel-sim's own.
bool CommandUsage(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    Write(stdout, fmt::format("usage: wexel-sim {}\n  {}\n{}", c.synopsis, Indented(c.what, 2),
                              kWhereStateLives));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto asTool = [](const std::string& tool, std::vector<std::string> toolArgs) {
    // Only a lone help flag is answered here. With further arguments, as in `kubectl get --help`,
    // the call runs as a normal tool call and is journaled.
    if (toolArgs.size() == 1 && sim::IsHelpFlag(toolArgs[0])) return ToolUsage(tool);
    return RunAsTool(tool, toolArgs);
  };
  for (const char* tool : kTools) {
    if (self == tool) return asTool(self, args);
  }
  if (args.empty()) return Usage(stderr, 2);
  std::string sub = args[0];
  for (const char* tool : kTools) {
    if (sub == tool) return asTool(sub, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // Comes before the help checks, so `serve --help` is passed on to the separate program. argv + 2
  // skips the binary and command names and keeps the terminating null that RunBeside stops at.
  if (sub == "serve" || sub == "operator" || sub == "runtime") return RunBeside(sub, argv + 2);
  if (sub == "help" || sim::IsHelpFlag(sub)) return Usage(stdout, 0);
  if (args.size() == 2 && sim::IsHelpFlag(args[1]) && CommandUsage(sub)) return 0;
  if (sub == "install" && args.size() == 2) return Install(args[1]);
  if (sub == "crd" && args.size() == 1) {
    Write(stdout, v1::CustomResourceDefinition().dump(2) + "\n");
    return 0;
  }
  if (sub == "manifests" && args.size() == 3) {
    json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}};
    for (json& doc : sim::OperatorManifests(args[1], args[2])) list["items"].push_back(doc);
    Write(stdout, list.dump(2) + "\n");
    return 0;
  }
  // The commands above return without opening the store; those below read or clear it under the
  // same lock as tool calls.
  sim::Store store(sim::Store::DefaultHome());
  if (auto err = store.Open()) return Fail(err.Message());
  if (auto err = store.Lock()) return Fail(err.Message());
  if (sub == "reset" && args.size() == 1) {
    if (auto err = store.Reset()) return Fail(err.Message());
    return 0;
  }
  if (sub == "journal" && args.size() == 1) {
    Write(stdout, JournalWithRequests(store));
    return 0;
  }
  if (sub == "state" && args.size() == 1) {
    auto [state, err] = store.Load();
    if (err) return Fail(err.Message());
    // A null state is printed as {}, so the output is always a JSON object in that case.
    Write(stdout, (state.is_null() ? json::object() : state).dump(2) + "\n");
    return 0;
  }
  return Usage(stderr, 2);
}
