// kubectl exec and logs: find the Deployment's (or Job's) pod, ask the model's
// containers (sim/model/containers.h) and word their answers and refusals as
// kubectl prints them.
#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "pkg/text/text.h"
#include "sim/kubectl/kubectl.h"
#include "sim/model/containers.h"
#include "sim/model/pods.h"

namespace sim::kubectl {

using nlohmann::json;

namespace {

struct Target {
  std::optional<Pod> pod;
  std::string err;
  std::string missing;  // "deployments.apps \"x\"" when the named object is absent
};

// Resolves "deploy/X", "job/X" or a pod name to the pod.
Target FindTarget(const Cluster& cluster, const std::string& arg, const std::string& ns) {
  size_t slash = arg.find('/');
  // "pod/X" names the pod itself, as a bare name does.
  if (slash != std::string::npos && DerivedType(arg.substr(0, slash)) == &PodType()) {
    return FindTarget(cluster, arg.substr(slash + 1), ns);
  }
  if (slash != std::string::npos) {
    const ResourceType* t = FindByName(arg.substr(0, slash));
    std::string name = arg.substr(slash + 1);
    if (t == nullptr || (t->kind != "Deployment" && t->kind != "Job")) {
      return {std::nullopt,
              fmt::format("error: cannot attach to {}: selector for {} not implemented\n",
                          arg.substr(0, slash), arg.substr(0, slash)),
              ""};
    }
    const Object* o = cluster.Find(*t, ns, name);
    if (o != nullptr) return {PodOf(cluster, *o), "", ""};
    return {std::nullopt, NotFound(*t, name),
            fmt::format("{} {}", t->GroupResource(), text::Quote(name))};
  }
  if (std::optional<Pod> pod = FindPod(cluster, ns, arg)) return {std::move(pod), "", ""};
  return {std::nullopt,
          fmt::format("Error from server (NotFound): pods {} not found\n", text::Quote(arg)),
          fmt::format("pods {}", text::Quote(arg))};
}

// kubectl's note when it picks the container itself: the pod's containers, then
// its init containers marked "(init)".
std::string DefaultedNote(const Pod& pod, const std::string& chosen) {
  std::vector<std::string> names = pod.Containers();
  for (const std::string& c : pod.InitContainers()) names.push_back(c + " (init)");
  if (names.size() < 2) return "";
  return fmt::format("Defaulted container {} out of: {}\n", text::Quote(chosen),
                     text::Join(names, ", "));
}

std::vector<std::string> AllContainers(const Pod& pod) {
  std::vector<std::string> names = pod.InitContainers();
  for (const std::string& c : pod.Containers()) names.push_back(c);
  return names;
}

// kubectl's words for why exec ran nothing; "" when the command ran.
std::string ExecRefusalText(const ExecAnswer& a, const Pod& pod) {
  switch (a.refusal) {
    case ExecRefusal::kNone:
      return "";
    case ExecRefusal::kNoCommand:
      return "error: you must specify at least one command for the container\n";
    case ExecRefusal::kCompletedPod:
      return "error: cannot exec into a container in a completed pod; current phase is "
             "Succeeded\n";
    case ExecRefusal::kInvalidContainer:
      return fmt::format("Error from server (BadRequest): container {} is not valid for pod {}\n",
                         a.container, pod.Name());
    case ExecRefusal::kNotStarted:
      return fmt::format("error: unable to upgrade connection: container not found ({})\n",
                         text::Quote(a.container));
  }
  return "";
}

// What kubectl prints of a command's run: a failing command's status in its
// own line, a command that never started as the server's internal error.
Reply RunReply(const ContainerRun& run) {
  if (!run.startError.empty()) {
    return Reply::Fail(fmt::format("error: Internal error occurred: {}\n", run.startError));
  }
  Reply r{run.code, run.out, run.err, false, false};
  if (run.code != 0) r.err += fmt::format("command terminated with exit code {}\n", run.code);
  return r;
}

}  // namespace

Reply Exec(Cluster& cluster, const Parsed& p) {
  if (p.positional.empty())
    return Reply::Fail("error: pod, type/name or --filename must be specified\n");
  if (p.positional.size() > 1 || p.command.empty()) {
    return Reply::Fail("error: you must specify at least one command for the container\n");
  }
  Target t = FindTarget(cluster, p.positional[0], p.Namespace());
  if (!t.pod) return Reply::Fail(t.err);
  const Pod& pod = *t.pod;
  ExecAnswer a = ExecIn(cluster, pod, p.Value("container"), p.command);
  if (a.refusal != ExecRefusal::kNone) return Reply::Fail(ExecRefusalText(a, pod));
  Reply r = RunReply(a.run);
  if (!p.Has("container")) r.err = DefaultedNote(pod, a.container) + r.err;
  return r;
}

namespace {

Reply LogsOf(Cluster& cluster, const Pod& pod, const Parsed& p) {
  bool follow = p.bools.count("follow") > 0;
  if (pod.owner->type->kind == "Job") {
    // The imitation reads a Job's one container whatever -c names.
    LogAnswer a = LogOf(cluster, pod, "");
    if (!a.complete && follow) return Reply::Pending();
    return Reply::Ok(a.text);
  }
  std::vector<std::string> containers;
  Reply r;
  if (p.bools.count("all-containers")) {
    containers = AllContainers(pod);
  } else if (p.Has("container")) {
    containers = {p.Value("container")};
  } else {
    containers = {DefaultContainer(pod)};
    r.err = DefaultedNote(pod, containers[0]);
  }
  std::vector<LogAnswer> logs;
  for (const std::string& c : containers) logs.push_back(LogOf(cluster, pod, c));
  // kubectl checks every name before the server says the pod is not running.
  for (const LogAnswer& a : logs) {
    if (a.refusal == LogRefusal::kInvalidContainer) {
      return Reply::Fail(
          fmt::format("error: container {} is not valid for pod {}\n", a.container, pod.Name()));
    }
  }
  for (const LogAnswer& a : logs) {
    if (a.refusal == LogRefusal::kWaitingToStart) {
      return Reply::Fail(
          fmt::format("Error from server (BadRequest): container {} in pod {} is "
                      "waiting to start: PodInitializing\n",
                      text::Quote(a.container), text::Quote(pod.Name())));
    }
  }
  for (const LogAnswer& a : logs) {
    r.out += a.text;
    r.forever = r.forever || (follow && a.endless);
  }
  return r;
}

}  // namespace

Reply Logs(Cluster& cluster, const Parsed& p) {
  if (p.positional.size() != 1) {
    return Reply::Fail(
        "error: expected POD or TYPE/NAME is a required argument for the logs command\n");
  }
  Target t = FindTarget(cluster, p.positional[0], p.Namespace());
  if (!t.pod && !t.missing.empty()) {
    // logs looks the object up itself and words the error its own way.
    return Reply::Fail(
        fmt::format("error: error from server (NotFound): {} not found in namespace {}\n",
                    t.missing, text::Quote(p.Namespace())));
  }
  if (!t.pod) return Reply::Fail(t.err);
  const Pod& pod = *t.pod;
  // The sim's containers never restart, so there is no previous instance.
  if (p.bools.count("previous")) {
    bool job = pod.owner->type->kind == "Job";
    std::string c = p.Value("container", job ? "" : DefaultContainer(pod));
    return Reply::Fail(fmt::format(
        "Error from server (BadRequest): previous terminated container {} in pod {} not found\n",
        text::Quote(c), text::Quote(pod.Name())));
  }
  Reply r = LogsOf(cluster, pod, p);
  if (p.Has("limit-bytes")) {
    long long limit = std::atoll(p.Value("limit-bytes").c_str());
    if (limit > 0 && r.out.size() > static_cast<size_t>(limit))
      r.out.resize(static_cast<size_t>(limit));
  }
  return r;
}

}  // namespace sim::kubectl
