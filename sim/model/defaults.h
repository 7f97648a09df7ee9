// The fields a real API server fills in when it stores an object the client
// left them out of (its SetDefaults functions): a Deployment's strategy,
// revision history and progress deadline, a pod template's restart, DNS and
// scheduler policies and each container's termination message and image pull
// policy, the deprecated serviceAccount beside serviceAccountName, a Service's session affinity and
// IP families, a Job's completion mode, a CronJob's policies and history limits, a Namespace's
// finalizer. Both front ends show objects as stored, so both show these, as `-o yaml` does on a
// real cluster; a field the client set is never changed.
//
// Example:
//   sim::ApplyDefaults(*sim::FindByName("deployment"), body);
//   // body["spec"]["revisionHistoryLimit"] == 10
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/model/resources.h"

namespace sim {

// Fills the defaults of `type` into `body` in place; fields present stay.
void ApplyDefaults(const ResourceType& type, nlohmann::json& body);

// What the API server adds to a pod it creates, beyond its template's
// defaults: its own defaults (service links), and its admission plugins'
// (the service account "default" and the volume of its token, named
// `tokenVolume` and mounted into every container unless the pod declines
// automounting; priority 0; tolerating an unready or unreachable node for
// five minutes).
void ApplyPodDefaults(nlohmann::json& pod, const std::string& tokenVolume);

}  // namespace sim
