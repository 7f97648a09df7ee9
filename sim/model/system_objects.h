// What a real control plane keeps in every namespace without being asked: the
// `default` ServiceAccount (the service account controller), the
// `kube-root-ca.crt` ConfigMap with the cluster's CA (the root CA publisher),
// and in `default` the `kubernetes` Service in front of the API server. The
// cluster makes them when a namespace appears and again when one is deleted,
// as those controllers do.
//
// Example:
//   for (const sim::SystemObject& s : sim::SystemObjects("demo")) {   // SA, ConfigMap
//     if (missing(s.type, s.name)) store(s.body("demo"));
//   }
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model/resources.h"

namespace sim {

// Named first and built only when missing: every reconcile looks for them.
struct SystemObject {
  const ResourceType* type = nullptr;
  std::string_view name;
  int slot = 0;  // tells the namespace's system objects apart in their uids
  // apiVersion, kind, metadata (name, namespace, labels...), the rest, in namespace `ns`.
  nlohmann::json (*body)(std::string_view ns) = nullptr;
};

// The objects namespace `ns` holds from its start, in the order they are made.
std::vector<SystemObject> SystemObjects(std::string_view ns);

// The CA certificate (PEM) the cluster publishes in kube-root-ca.crt.
std::string_view ClusterCaPem();

}  // namespace sim
