#include "sim/apiserver/pod_subresources.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/model/workload.h"

namespace sim::api {

using nlohmann::json;

namespace {

// A query parameter that counts something, at least `min`; none when absent.
Result<std::optional<int64_t>> CountParam(const Request& req, const std::string& key, int64_t min) {
  auto it = req.query.find(key);
  if (it == req.query.end()) return std::optional<int64_t>();
  const std::string& v = it->second;
  std::optional<int64_t> n;
  if (!v.empty() && v.size() < 19 && v.find_first_not_of("0123456789-") == std::string::npos) {
    n = ParseInteger(v);
  }
  if (!n) return BadRequest(fmt::format("invalid value {} for {}", text::Quote(v), key));
  if (*n < min) {
    return StatusError{422, "Invalid",
                       fmt::format("PodLogOptions {} is invalid: {}: Invalid value: {}: must be {}",
                                   text::Quote(""), key, *n,
                                   min > 0 ? "greater than 0" : "greater than or equal to 0")};
  }
  return n;
}

// Where the last `lines` lines of `text` start; a final line without its
// newline counts as a line.
size_t TailStart(const std::string& text, int64_t lines) {
  if (lines <= 0) return text.size();
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  for (size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && --lines == 0) return i;
  }
  return 0;
}

std::optional<Served> PodOf(const Cluster& cluster, const Route& route) {
  return FindServed(cluster, PodType(), route.ns, route.name, 0);
}

Result<LogAnswer> ContainerLogs(Cluster& cluster, const Request& req, const Route& route) {
  std::optional<Served> pod = PodOf(cluster, route);
  if (!pod) return NotFoundObject(PodType(), route.name);
  const Object* owner = pod->owner;
  std::vector<std::string> all;
  const json& spec = pod->body["spec"];
  for (const char* list : {"initContainers", "containers"}) {
    for (const json& c : spec.value(list, json::array())) all.push_back(c.value("name", ""));
  }
  std::string container = req.Query("container");
  if (container.empty()) {
    if (spec.value("containers", json::array()).size() != 1) {
      return BadRequest(fmt::format("a container name must be specified for pod {}", route.name));
    }
    container = spec["containers"][0].value("name", "");
  }
  if (std::find(all.begin(), all.end(), container) == all.end()) {
    return BadRequest(fmt::format("container {} is not valid for pod {}", container, route.name));
  }
  LogAnswer a;
  a.container = container;
  bool follow = req.Query("follow") == "true" || req.Query("follow") == "1";
  if (owner->type->kind == "Job") {
    bool done = owner->body.value("/status/succeeded"_json_pointer, 0) > 0;
    a.text = container == DefaultContainer(*owner) ? JobLog(cluster, *owner) : "";
    if (!done) {
      // A running job has only got as far as applying.
      size_t cut = a.text.find("Deploying");
      a.text = a.text.substr(0, cut == std::string::npos ? a.text.size() : cut);
      a.finished = false;
    }
    return a;
  }
  if (!cluster.Available(*owner)) {
    return BadRequest(fmt::format("container {} in pod {} is waiting to start: PodInitializing",
                                  text::Quote(container), text::Quote(route.name)));
  }
  a.text = ContainerLog(cluster, *owner, container);
  a.forever = follow && cluster.Faults().FollowNeverEnds(owner->Namespace(), owner->Name());
  return a;
}

}  // namespace

std::string LogAnswer::Asked() const {
  if (skip >= text.size()) return "";
  return text.substr(skip, limit > 0 ? limit : std::string::npos);
}

Result<LogAnswer> Logs(Cluster& cluster, const Request& req, const Route& route) {
  Result<std::optional<int64_t>> tail = CountParam(req, "tailLines", 0);
  if (!tail) return tail.Error();
  Result<std::optional<int64_t>> limit = CountParam(req, "limitBytes", 1);
  if (!limit) return limit.Error();
  Result<LogAnswer> a = ContainerLogs(cluster, req, route);
  if (!a) return a;
  // Nothing here restarts, so no container has a previous instance.
  std::string previous = req.Query("previous");
  if (previous == "true" || previous == "1") {
    return BadRequest(fmt::format("previous terminated container {} in pod {} not found",
                                  text::Quote(a->container), text::Quote(route.name)));
  }
  if (*tail) a->skip = TailStart(a->text, **tail);
  if (*limit) a->limit = static_cast<size_t>(**limit);
  if (a->Capped()) {
    a->finished = true;
    a->forever = false;
  }
  return a;
}

Result<Response> LogText(Cluster& cluster, const Request& req, const Route& route) {
  Result<LogAnswer> a = Logs(cluster, req, route);
  if (!a) return a.Error();
  return Response{200, "text/plain", a->Asked()};
}

Result<ExecAnswer> Exec(Cluster& cluster, const Request& req, const Route& route) {
  std::optional<Served> pod = PodOf(cluster, route);
  if (!pod) return NotFoundObject(PodType(), route.name);
  const Object* owner = pod->owner;
  std::vector<std::string> command = req.QueryAll("command");
  std::string container = req.Query("container", DefaultContainer(*owner));
  ExecAnswer a;
  a.tty = req.Query("tty") == "true" || req.Query("tty") == "1";
  a.stdinWanted = req.Query("stdin") == "true" || req.Query("stdin") == "1";
  if (command.empty()) return BadRequest("you must specify at least one command for the container");
  if (owner->type->kind != "Deployment") {
    return BadRequest(
        "cannot exec into a container in a completed pod; current phase is Succeeded");
  }
  if (!HasContainer(*owner, container)) {
    return BadRequest(fmt::format("container {} is not valid for pod {}", container, route.name));
  }
  if (!cluster.Available(*owner)) {
    return BadRequest(fmt::format("container not found ({})", text::Quote(container)));
  }
  ContainerRun run = RunInContainer(cluster, *owner, container, command);
  a.out = std::move(run.out);
  a.err = std::move(run.err);
  a.code = run.code;
  a.failure = std::move(run.startError);
  return a;
}

}  // namespace sim::api
