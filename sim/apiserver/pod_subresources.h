// A pod's log and exec subresources: which container, what its log holds so
// far and whether a follow waits for more, what a command run in it answers,
// and the refusals a real kubelet gives (no such container, not started yet,
// a completed pod). The server streams the answers; these only decide them.
//
// Example:
//   Result<LogAnswer> log = Logs(cluster, req, route);   // .../pods/P/log?container=C
//   if (log) send(log->Asked());
#pragma once

#include <cstddef>
#include <string>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/cluster.h"

namespace sim::api {

// A log request: the text so far, and whether the container is done writing.
struct LogAnswer {
  std::string container;
  std::string text;      // the whole log so far
  bool finished = true;  // false: a follow waits for more
  bool forever = false;  // a follow that never ends (scenario fault)
  size_t skip = 0;       // bytes of `text` before the lines asked for (tailLines)
  size_t limit = 0;      // at most this many bytes from `skip` on (limitBytes); 0: no cap

  // The part of `text` the client asked for.
  std::string Asked() const;
  // True once a capped answer has sent all it may.
  bool Capped() const { return limit > 0 && text.size() >= skip + limit; }
};
// The log of the request's pod and container, with tailLines, limitBytes and
// previous (no container restarts here, so there is never a previous one).
Result<LogAnswer> Logs(Cluster& cluster, const Request& req, const Route& route);
// The log as one text/plain answer, for a request that does not follow.
Result<Response> LogText(Cluster& cluster, const Request& req, const Route& route);

// An exec request: the command's result, to stream after the upgrade.
struct ExecAnswer {
  std::string out;
  std::string err;
  int code = 0;
  std::string failure;  // the command could not start: the runtime's words
  bool tty = false;
  bool stdinWanted = false;
};
// Runs the request's command in its container; a refusal is answered before the upgrade.
Result<ExecAnswer> Exec(Cluster& cluster, const Request& req, const Route& route);

}  // namespace sim::api
