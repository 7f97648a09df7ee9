/*
 * Applies a PATCH body to a copy of the object and returns the result, so the caller's object is
 * unchanged when a patch fails halfway. The media type chooses between a plain recursive merge, a
 * JSON patch done elsewhere and a strategic merge for built-in kinds. Whichever ran, the result
 * must still be a JSON object.
 */
#include "sim/apiserver/patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "sim/apiserver/encode.h"
#include "sim/apiserver/json_patch.h"
#include "sim/apiserver/validation.h"

namespace sim::api {

using nlohmann::json;

namespace {

// Patching {"a":1,"b":2} with {"a":null,"b":{"c":3}} erases a, turns b into an empty object and
// fills it, giving {"b":{"c":3}}.
void MergePatch(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  // A key that is new to the target arrives here as null. Starting from an empty object and
  // merging, instead of copying the patch, keeps nulls inside a new subtree from being stored.
  if (!target.is_object()) target = json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      MergePatch(target[it.key()], it.value());
    }
  }
}

// An empty list doesn't count as named, so an empty list in a patch replaces the target's list
// instead of merging into it.
bool NamedList(const json& list) {
  return list.is_array() && !list.empty() &&
         std::all_of(list.begin(), list.end(),
                     [](const json& e) { return e.is_object() && e.contains("name"); });
}

// A merge patch where lists of named items merge by name and "$"-directives
// steer deletions; enough for what clients compute from manifests.
void StrategicMerge(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  // At the top level this null makes Patched refuse the result.
  if (patch.value("$patch", "") == "delete") {
    target = nullptr;
    return;
  }
  if (patch.value("$patch", "") == "replace") {
    target = patch;
    target.erase("$patch");
    return;
  }
  if (!target.is_object()) target = json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    // Directive keys steer the merge and must not end up as fields of the object.
    if (!key.empty() && key[0] == '$') continue;
    if (key.rfind("$setElementOrder/", 0) == 0 || key.rfind("$deleteFromPrimitiveList/", 0) == 0)
      continue;
    const json& v = it.value();
    if (v.is_null()) {
      // Both lists must consist of named items. Otherwise the last branch replaces the whole list.
      target.erase(key);
    } else if (v.is_array() && NamedList(v) && target.contains(key) && NamedList(target[key])) {
      json& list = target[key];
      for (const json& item : v) {
        auto hit = std::find_if(list.begin(), list.end(),
                                [&](const json& e) { return e["name"] == item["name"]; });
        // Checked before merging, because a merge would leave a null in the list. Deleting a name
        // that isn't there changes nothing.
        if (item.value("$patch", "") == "delete") {
          if (hit != list.end()) list.erase(hit);
        } else if (hit != list.end()) {
          StrategicMerge(*hit, item);
        } else {
          // Merging into an empty value, instead of pushing the item itself, strips nulls and
          // directives from the new entry.
          json fresh;
          StrategicMerge(fresh, item);
          list.push_back(fresh);
        }
      }
    } else {
      StrategicMerge(target[key], v);
    }
  }
}

StatusError UnsupportedMediaType(std::string message) {
  return {415, "UnsupportedMediaType", std::move(message)};
}

}  // namespace

Result<json> Patched(const json& object, const Request& req, const ResourceType& type) {
  Result<json> parsed = ParseJson(req.body, "the patch is not valid JSON");
  if (!parsed) return parsed.Error();
  const json& patch = *parsed;
  json body = object;
  // Cuts parameters such as "; charset=utf-8". Without a semicolon, find returns npos and the
  // whole value stays.
  std::string media = req.contentType.substr(0, req.contentType.find(';'));
  if (media == "application/merge-patch+json") {
    MergePatch(body, patch);
  } else if (media == "application/json-patch+json") {
    Result<json> patched = ApplyJsonPatch(body, patch);
    if (!patched) return patched.Error();
    body = *std::move(patched);
  } else if (media == "application/strategic-merge-patch+json") {
    if (type.custom) {
      return UnsupportedMediaType("strategic merge patch is not supported for custom resources");
    }
    StrategicMerge(body, patch);
  } else {
    return UnsupportedMediaType(fmt::format(
        "the body of the request was in an unknown format - accepted media types include: "
        "application/json-patch+json, application/merge-patch+json, {}application/apply-patch+yaml",
        type.custom ? "" : "application/strategic-merge-patch+json, "));
  }
  // A merge patch that is itself null or a scalar ends here, as does a top-level "$patch":
  // "delete".
  if (!body.is_object()) return BadRequest("the patch removed the whole object");
  return body;
}

}  // namespace sim::api
