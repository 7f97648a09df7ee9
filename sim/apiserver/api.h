// The Kubernetes API over the cluster model: what one HTTP request asks of the
// cluster and what the API server answers, free of sockets so tests call it
// directly. Streaming answers (watch, followed logs, exec) are prepared here
// and driven by the server, which owns the connection and the clock.
//
// Example:
//   sim::Cluster c(sim::Scenario{});
//   sim::api::Request r{"GET", "/api/v1/namespaces/default"};
//   sim::api::Response out = sim::api::Handle(c, r, nowMs);   // 200, the Namespace as JSON
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/model/cluster.h"

namespace sim::api {

// A Status object as the API server sends errors.
Response Status(int code, const std::string& reason, const std::string& message,
                const nlohmann::json& details = nlohmann::json());

// Answers every request that ends with one response. The cluster is reconciled
// to `nowMs` by the caller.
Response Handle(Cluster& cluster, const Request& req, int64_t nowMs);

// True when the request is a watch, a followed log or an exec: the server streams those.
bool IsWatch(const Request& req, const Route& route);
bool IsFollow(const Request& req, const Route& route);
bool IsExec(const Request& req, const Route& route);

// A watch in progress: which objects it follows and the versions it has sent.
struct Watch {
  std::string group;
  std::string resource;
  std::string ns;
  std::string labelSelector;
  std::string fieldSelector;
  int64_t since = 0;  // events newer than this version
  bool started = false;
  std::map<std::string, std::string> seen;  // namespace/name -> resourceVersion sent
};

// Checks a watch request; a non-empty response is the error to answer with.
Response StartWatch(const Cluster& cluster, const Request& req, const Route& route, Watch& w);
// The events since the last call, each a complete JSON line.
std::vector<std::string> WatchEvents(const Cluster& cluster, Watch& w);

// A log request: the text so far, and whether the container is done writing.
struct LogAnswer {
  Response error;  // status != 200: answer with this instead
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
LogAnswer Logs(Cluster& cluster, const Request& req, const Route& route);

// An exec request: the command's result, or the error to answer before the upgrade.
struct ExecAnswer {
  Response error;
  std::string out;
  std::string err;
  int code = 0;
  std::string failure;  // the command could not start: the runtime's words
  bool tty = false;
  bool stdinWanted = false;
};
ExecAnswer Exec(Cluster& cluster, const Request& req, const Route& route);

// The operations a request performs, for the server's log of what clients did:
// "GET /apis/apps/v1/namespaces/x/deployments/y"; empty for discovery and OpenAPI.
std::string Operation(const Request& req, const Route& route);

}  // namespace sim::api
