/*
 * Turns log and exec requests into complete answers for the server to send or stream. Logs checks
 * the numeric options, lets ContainerLogs find the pod and fetch the text from the model, then
 * marks the wanted part with skip and limit without cutting the text. Exec finds the pod the same
 * way and runs the command through the model. The model's refusals become status errors, and its
 * own answer types, written with sim::, are moved into the ones of this namespace.
 */
#include "sim/apiserver/pod_subresources.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/model/containers.h"
#include "sim/model/pods.h"

namespace sim::api {

using nlohmann::json;

namespace {

// A query parameter that counts something, at least `min`; none when absent.
Result<std::optional<int64_t>> CountParam(const Request& req, const std::string& key, int64_t min) {
  auto it = req.query.find(key);
  if (it == req.query.end()) return std::optional<int64_t>();
  const std::string& v = it->second;
  std::optional<int64_t> n;
  // At most 18 characters always fit in 64 bits. The character check refuses the leading blanks
  // and plus sign that strtoll would accept; "1-2" passes it but fails in ParseInteger, which must
  // use up the whole string.
  if (!v.empty() && v.size() < 19 && v.find_first_not_of("0123456789-") == std::string::npos) {
    n = ParseInteger(v);
  }
  if (!n) return BadRequest(fmt::format("invalid value {} for {}", text::Quote(v), key));
  // Text that is no number is a 400 above; a number out of range is a 422.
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
  // Counts newlines backwards, ignoring the final one. For "a\nb\nc\n" and 2 lines, end is 5, the
  // newline at index 3 leaves one to go and the one at index 1 returns 2, the start of "b". Too
  // few newlines return 0, the whole text.
  if (lines <= 0) return text.size();
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  for (size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && --lines == 0) return i;
  }
  return 0;
}

bool IsTrue(const std::string& flag) { return flag == "true" || flag == "1"; }

Result<LogAnswer> ContainerLogs(Cluster& cluster, const Request& req, const Route& route) {
  std::optional<Pod> pod = FindPod(cluster, route.ns, route.name);
  if (!pod) return NotFoundObject(PodType(), route.name);
  // The server picks no container by itself when the pod has several.
  std::string container = req.Query("container");
  if (container.empty() && pod->Containers().size() != 1) {
    return BadRequest(fmt::format("a container name must be specified for pod {}", route.name));
  }
  sim::LogAnswer log = LogOf(cluster, *pod, container);
  switch (log.refusal) {
    case LogRefusal::kNone:
      break;
    case LogRefusal::kInvalidContainer:
      return BadRequest(
          fmt::format("container {} is not valid for pod {}", log.container, route.name));
    case LogRefusal::kWaitingToStart:
      return BadRequest(fmt::format("container {} in pod {} is waiting to start: PodInitializing",
                                    text::Quote(log.container), text::Quote(route.name)));
  }
  LogAnswer a;
  a.container = std::move(log.container);
  a.text = std::move(log.text);
  a.finished = log.complete;
  // Without follow, even an endless log is answered once with the text so far.
  a.forever = IsTrue(req.Query("follow")) && log.endless;
  return a;
}

}  // namespace

std::string LogAnswer::Asked() const {
  // A skip at the end, as tailLines=0 gives, leaves nothing to send. The check also keeps substr
  // from throwing on a start past the end.
  if (skip >= text.size()) return "";
  return text.substr(skip, limit > 0 ? limit : std::string::npos);
}

Result<LogAnswer> Logs(Cluster& cluster, const Request& req, const Route& route) {
  // The options are checked before the pod is looked up, so a bad number is reported even when the
  // pod doesn't exist.
  Result<std::optional<int64_t>> tail = CountParam(req, "tailLines", 0);
  if (!tail) return tail.Error();
  Result<std::optional<int64_t>> limit = CountParam(req, "limitBytes", 1);
  if (!limit) return limit.Error();
  Result<LogAnswer> a = ContainerLogs(cluster, req, route);
  if (!a) return a;
  // Nothing here restarts, so no container has a previous instance.
  if (IsTrue(req.Query("previous"))) {
    return BadRequest(fmt::format("previous terminated container {} in pod {} not found",
                                  text::Quote(a->container), text::Quote(route.name)));
  }
  // Both values must be set before Capped is asked, since the limit counts from skip: with 100
  // bytes of text, skip 90 and limit 10 is capped, limit 11 is not.
  if (*tail) a->skip = TailStart(a->text, **tail);
  if (*limit) a->limit = static_cast<size_t>(**limit);
  // Once the limit is reached, later output could not be sent, so a follow has to end here even on
  // an endless log.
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
  std::optional<Pod> pod = FindPod(cluster, route.ns, route.name);
  if (!pod) return NotFoundObject(PodType(), route.name);
  // QueryAll returns the repeated command parameters in request order, which makes them the
  // argument list.
  sim::ExecAnswer answer = ExecIn(cluster, *pod, req.Query("container"), req.QueryAll("command"));
  switch (answer.refusal) {
    case ExecRefusal::kNone:
      break;
    case ExecRefusal::kNoCommand:
      return BadRequest("you must specify at least one command for the container");
    case ExecRefusal::kCompletedPod:
      return BadRequest(
          "cannot exec into a container in a completed pod; current phase is Succeeded");
    case ExecRefusal::kInvalidContainer:
      return BadRequest(
          fmt::format("container {} is not valid for pod {}", answer.container, route.name));
    case ExecRefusal::kNotStarted:
      return BadRequest(fmt::format("container not found ({})", text::Quote(answer.container)));
  }
  ExecAnswer a;
  a.tty = IsTrue(req.Query("tty"));
  a.stdinWanted = IsTrue(req.Query("stdin"));
  a.out = std::move(answer.run.out);
  a.err = std::move(answer.run.err);
  // A command that exits with an error is still a successful Result. Its exit code is in code, and
  // a command that could not start is described in failure.
  a.code = answer.run.code;
  a.failure = std::move(answer.run.startError);
  return a;
}

}  // namespace sim::api
