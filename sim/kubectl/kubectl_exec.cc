// kubectl exec and logs: find the Deployment's (or Job's) pod, then let the
// workload answer.
#include <fmt/format.h>

#include <cstdlib>

#include "pkg/text/text.h"
#include "sim/kubectl/internal.h"
#include "sim/model/workload.h"

namespace sim::internal {

using nlohmann::json;

namespace {

struct Target {
  const Object* object = nullptr;
  std::string err;
  std::string missing;  // "deployments.apps \"x\"" when the named object is absent
};

// Resolves "deploy/X", "job/X" or a pod name to the object that owns the pod.
Target FindTarget(const Cluster& cluster, const std::string& arg, const std::string& ns) {
  const ResourceType& deployType = *FindByName("deployment");
  size_t slash = arg.find('/');
  if (slash != std::string::npos) {
    const ResourceType* t = FindByName(arg.substr(0, slash));
    std::string name = arg.substr(slash + 1);
    if (t == nullptr || (t->kind != "Deployment" && t->kind != "Job")) {
      return {nullptr,
              fmt::format("error: cannot attach to {}: selector for {} not implemented\n",
                          arg.substr(0, slash), arg.substr(0, slash)),
              ""};
    }
    const Object* o = cluster.Find(*t, ns, name);
    if (o != nullptr) return {o, "", ""};
    return {nullptr, NotFound(*t, name),
            fmt::format("{} {}", t->GroupResource(), text::Quote(name))};
  }
  for (const Object* d : cluster.List(deployType, ns)) {
    if (PodName(*d) == arg) return {d, "", ""};
  }
  for (const Object* j : cluster.List(*FindByName("job"), ns)) {
    if (JobPodName(*j) == arg) return {j, "", ""};
  }
  return {nullptr,
          fmt::format("Error from server (NotFound): pods {} not found\n", text::Quote(arg)),
          fmt::format("pods {}", text::Quote(arg))};
}

// kubectl's note when it picks the container itself: the pod's containers, then
// its init containers marked "(init)".
std::string DefaultedNote(const Object& d, const std::string& chosen) {
  const json& pod = d.body.value("/spec/template/spec"_json_pointer, json::object());
  std::vector<std::string> names;
  for (const json& c : pod.value("containers", json::array())) names.push_back(c.value("name", ""));
  for (const json& c : pod.value("initContainers", json::array())) {
    names.push_back(c.value("name", "") + " (init)");
  }
  if (names.size() < 2) return "";
  return fmt::format("Defaulted container {} out of: {}\n", text::Quote(chosen),
                     text::Join(names, ", "));
}

std::vector<std::string> AllContainers(const Object& d) {
  std::vector<std::string> names;
  const json& pod = d.body.value("/spec/template/spec"_json_pointer, json::object());
  for (const char* list : {"initContainers", "containers"}) {
    for (const json& c : pod.value(list, json::array())) names.push_back(c.value("name", ""));
  }
  return names;
}

}  // namespace

Reply Exec(Cluster& cluster, const Parsed& p) {
  if (p.positional.empty())
    return Reply::Fail("error: pod, type/name or --filename must be specified\n");
  if (p.positional.size() > 1 || p.command.empty()) {
    return Reply::Fail("error: you must specify at least one command for the container\n");
  }
  Target t = FindTarget(cluster, p.positional[0], p.Namespace());
  if (t.object == nullptr) return Reply::Fail(t.err);
  const Object& d = *t.object;
  if (d.type->kind != "Deployment") {
    return Reply::Fail(
        "error: cannot exec into a container in a completed pod; current phase is Succeeded\n");
  }
  std::string container = p.Value("container", DefaultContainer(d));
  if (!HasContainer(d, container)) {
    return Reply::Fail(
        fmt::format("Error from server (BadRequest): container {} is not valid for pod {}\n",
                    container, PodName(d)));
  }
  if (!cluster.Available(d)) {
    return Reply::Fail(fmt::format(
        "error: unable to upgrade connection: container not found ({})\n", text::Quote(container)));
  }
  Reply r = sim::Exec(cluster, d, container, p.command);
  if (!p.Has("container")) r.err = DefaultedNote(d, container) + r.err;
  return r;
}

namespace {

Reply LogsOf(Cluster& cluster, const Object& o, const Parsed& p) {
  bool follow = p.bools.count("follow") > 0;
  if (o.type->kind == "Job") {
    bool done = o.body.value("/status/succeeded"_json_pointer, 0) > 0;
    if (!done && follow) return Reply::Pending();
    std::string log = JobLog(cluster, o);
    if (!done) {
      // A running job has only got as far as applying.
      size_t cut = log.find("Deploying");
      log = log.substr(0, cut == std::string::npos ? log.size() : cut);
    }
    return Reply::Ok(log);
  }
  std::vector<std::string> containers;
  Reply r;
  if (p.bools.count("all-containers")) {
    containers = AllContainers(o);
  } else if (p.Has("container")) {
    containers = {p.Value("container")};
  } else {
    containers = {DefaultContainer(o)};
    r.err = DefaultedNote(o, containers[0]);
  }
  for (const std::string& c : containers) {
    if (!HasContainer(o, c)) {
      return Reply::Fail(
          fmt::format("error: container {} is not valid for pod {}\n", c, PodName(o)));
    }
  }
  if (!cluster.Available(o)) {
    return Reply::Fail(
        fmt::format("Error from server (BadRequest): container {} in pod {} is "
                    "waiting to start: PodInitializing\n",
                    text::Quote(containers[0]), text::Quote(PodName(o))));
  }
  for (const std::string& c : containers) r.out += ContainerLog(cluster, o, c);
  r.forever = follow && cluster.Faults().FollowNeverEnds(o.Namespace(), o.Name());
  return r;
}

}  // namespace

Reply Logs(Cluster& cluster, const Parsed& p) {
  if (p.positional.size() != 1) {
    return Reply::Fail(
        "error: expected POD or TYPE/NAME is a required argument for the logs command\n");
  }
  Target t = FindTarget(cluster, p.positional[0], p.Namespace());
  if (t.object == nullptr && !t.missing.empty()) {
    // logs looks the object up itself and words the error its own way.
    return Reply::Fail(
        fmt::format("error: error from server (NotFound): {} not found in namespace {}\n",
                    t.missing, text::Quote(p.Namespace())));
  }
  if (t.object == nullptr) return Reply::Fail(t.err);
  const Object& o = *t.object;
  // The sim's containers never restart, so there is no previous instance.
  if (p.bools.count("previous")) {
    std::string pod = o.type->kind == "Job" ? JobPodName(o) : PodName(o);
    std::string c = p.Value("container", o.type->kind == "Job" ? "" : DefaultContainer(o));
    return Reply::Fail(fmt::format(
        "Error from server (BadRequest): previous terminated container {} in pod {} not found\n",
        text::Quote(c), text::Quote(pod)));
  }
  Reply r = LogsOf(cluster, o, p);
  if (p.Has("limit-bytes")) {
    long long limit = std::atoll(p.Value("limit-bytes").c_str());
    if (limit > 0 && r.out.size() > static_cast<size_t>(limit))
      r.out.resize(static_cast<size_t>(limit));
  }
  return r;
}

}  // namespace sim::internal
