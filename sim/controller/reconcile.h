// One reconcile of one FeatureStore against a Kubernetes API server: read the
// store (and the store that serves its registry), create or update what the
// operator rules say it owns, remove what it must not own, and write the status
// through the /status subresource. Every write names the resourceVersion it
// read; a 409 Conflict starts over from a fresh read. Each fault of the
// scenario that sets in is reported once: a Warning event posted to the server
// (a repeat counts on the event already there) and a line in the log.
//
// Example:
//   sim::controller::Reconciler r(api, "wexeldev/feature-server:latest", scenario, wallMs, log);
//   sim::controller::Outcome o = r.Reconcile("default/demo");
//   if (o.err) ... retry later ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/text/error.h"
#include "sim/controller/client.h"
#include "sim/model/scenario.h"

namespace sim::controller {

using LogFn = std::function<void(const std::string&)>;

struct Outcome {
  text::Error err;                        // set: try again after a backoff
  std::optional<int64_t> requeueAfterMs;  // the status changes by then with no event
};

class Reconciler {
 public:
  Reconciler(Caller& api, std::string image, Scenario scenario, std::function<int64_t()> wallMs,
             LogFn log);

  // Reconciles "namespace/name". A store that no longer exists is forgotten (its
  // objects go with it through their owner references).
  Outcome Reconcile(const std::string& key);

 private:
  // A step's end: done, a 409 (start over from a fresh read) or an error.
  struct Step {
    bool conflict = false;
    text::Error err;
    std::optional<int64_t> requeueAfterMs;
  };
  struct Seen {
    int64_t generation = 0;
    int64_t ms = 0;
    size_t reported = 0;  // the generation's fault reports already recorded
  };
  Step Once(const std::string& ns, const std::string& name);
  Step Ensure(const nlohmann::json& desired);
  Step Remove(const std::string& path, const std::string& what);
  Step WriteStatus(nlohmann::json fs, const nlohmann::json& status);
  // Records the store's fault reports that are new since `seen.reported`.
  Step Report(const nlohmann::json& fs, const FeatureStoreFault* fault, Seen& seen, int64_t nowMs);
  // Creates the event, or counts it once more where it exists already.
  Step RecordEvent(const nlohmann::json& event, int64_t nowMs);
  // GETs `path`: the object, null for 404, or the step's error.
  Step Read(const std::string& path, nlohmann::json& out);

  Caller& api_;
  std::string image_;
  Scenario scenario_;
  std::function<int64_t()> wallMs_;
  LogFn log_;
  std::map<std::string, Seen> seen_;  // when each store's generation was first seen
};

}  // namespace sim::controller
