// How the controller compares and writes the objects it owns on a server that
// fills in fields of its own (defaults, cluster IPs, status): it looks only at
// the fields it sets, and writes them over the server's copy. Also the paths of
// the API it uses.
//
// Example:
//   sim::controller::Covers(serverCopy, desired);   // true: nothing to write
//   std::string p = sim::controller::ObjectPath(deployment);
//   // "/apis/apps/v1/namespaces/demo/deployments/wexel-demo"
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sim::controller {

// True when every field `desired` names is in `actual` with an equal value:
// objects compare key by key (keys only `actual` has are ignored), arrays must
// have the same length with each element covered, scalars must be equal.
bool Covers(const nlohmann::json& actual, const nlohmann::json& desired);

// `actual` with `desired` written over it: objects merge key by key, arrays and
// scalars are replaced whole.
nlohmann::json Overlay(nlohmann::json actual, const nlohmann::json& desired);

// True when a Deployment reports the condition Available with status "True".
bool DeploymentAvailable(const nlohmann::json& deployment);

// The collection path of an object's type in its namespace (empty `ns`: all
// namespaces), and the object's own path; empty when the type is unknown.
std::string CollectionPath(std::string_view apiVersion, std::string_view kind, std::string_view ns);
std::string ObjectPath(const nlohmann::json& object);

// "namespace/name" of an object.
std::string KeyOf(const nlohmann::json& object);

}  // namespace sim::controller
