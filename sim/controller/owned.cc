/*
 * Compares, merges and addresses API objects held as plain JSON. Covers and Overlay both recurse
 * along the desired tree, so keys found only in the server's copy neither count as a difference
 * nor get lost in a write. The path functions take group, plural and scope from the resource
 * table, and a kind missing there yields an empty path.
 */
#include "sim/controller/owned.h"

#include "sim/model/resources.h"

namespace sim::controller {

using nlohmann::json;

bool Covers(const json& actual, const json& desired) {
  if (desired.is_object()) {
    if (!actual.is_object()) return false;
    for (auto it = desired.begin(); it != desired.end(); ++it) {
      auto found = actual.find(it.key());
      // A key that desired sets to null must still be present in actual; absence does not count as
      // null.
      if (found == actual.end() || !Covers(*found, it.value())) return false;
    }
    return true;
  }
  if (desired.is_array()) {
    if (!actual.is_array() || actual.size() != desired.size()) return false;
    for (size_t i = 0; i < desired.size(); ++i) {
      if (!Covers(actual[i], desired[i])) return false;
    }
    return true;
  }
  return actual == desired;
}

json Overlay(json actual, const json& desired) {
  if (!desired.is_object() || !actual.is_object()) return desired;
  for (auto it = desired.begin(); it != desired.end(); ++it) {
    // A key missing from actual enters as null, which is no object, so the desired value is taken
    // whole. {"a":1,"b":[1,2]} overlaid with {"b":[3]} gives {"a":1,"b":[3]}.
    actual[it.key()] = Overlay(actual.value(it.key(), json()), it.value());
  }
  return actual;
}

bool DeploymentAvailable(const json& deployment) {
  const json& conditions = deployment.value("/status/conditions"_json_pointer, json::array());
  if (!conditions.is_array()) return false;
  for (const json& c : conditions) {
    // The first Available entry decides.
    if (c.is_object() && c.value("type", "") == "Available") return c.value("status", "") == "True";
  }
  return false;
}

std::string CollectionPath(std::string_view apiVersion, std::string_view kind,
                           std::string_view ns) {
  const ResourceType* t = FindByKind(apiVersion, kind);
  if (t == nullptr) return "";
  std::string path = t->group.empty() ? "/api/" + t->version : "/apis/" + t->ApiVersion();
  // A namespace given for a cluster-scoped type is ignored.
  if (t->namespaced && !ns.empty()) path += "/namespaces/" + std::string(ns);
  return path + "/" + t->plural;
}

std::string ObjectPath(const json& object) {
  std::string collection =
      CollectionPath(object.value("apiVersion", ""), object.value("kind", ""),
                     object.value("/metadata/namespace"_json_pointer, std::string()));
  if (collection.empty()) return "";
  return collection + "/" + object.value("/metadata/name"_json_pointer, std::string());
}

std::string KeyOf(const json& object) {
  return object.value("/metadata/namespace"_json_pointer, std::string()) + "/" +
         object.value("/metadata/name"_json_pointer, std::string());
}

}  // namespace sim::controller
