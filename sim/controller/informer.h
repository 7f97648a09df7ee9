// List, then watch, one collection of a Kubernetes API server until stopped, in
// the manner of an informer: the listed objects and then every event go to the
// handlers; a watch the server ends is followed by another from the last
// resourceVersion seen, a 410 Gone by a fresh list, and an error by a fresh
// list after a bounded backoff.
//
// Example:
//   Informer pods(api, stop, log, "pods", "/api/v1/pods", "",
//                 [&](const std::vector<json>& items) { ... },
//                 [&](const std::string& type, const json& pod) { ... });
//   std::thread t([&] { pods.Run(); });   // returns once `stop` is stopped
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/text/error.h"
#include "sim/controller/client.h"
#include "sim/controller/reconcile.h"

namespace sim::controller {

class Informer {
 public:
  using ListFn = std::function<void(const std::vector<nlohmann::json>&)>;
  using EventFn = std::function<void(const std::string& type, const nlohmann::json& object)>;

  // `selector`: a label selector ("" for none); `query`: more of the query
  // string as it goes on the wire (e.g. "fieldSelector=spec.nodeName%3Dn"), or "".
  Informer(ApiClient& api, Interrupt& stop, LogFn log, std::string what, std::string collection,
           std::string selector, ListFn onList, EventFn onEvent, std::string query = "");

  void Run();

 private:
  std::string Query(const std::string& extra) const;
  text::Error List(std::string& rv);
  text::Error Watch(std::string& rv);

  ApiClient& api_;
  Interrupt& stop_;
  LogFn log_;
  std::string what_;
  std::string collection_;
  std::string selector_;
  ListFn onList_;
  EventFn onEvent_;
  std::string query_;
};

}  // namespace sim::controller
