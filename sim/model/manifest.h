// Reading and writing manifests: multi-document YAML (or JSON, which is YAML too)
// into JSON values, and JSON values back into YAML for `-o yaml`. Plain scalars get
// YAML 1.2 core types (null, booleans, numbers); quoted ones stay strings.
//
// Example:
//   auto [docs, err] = sim::ParseManifests("kind: Namespace\nmetadata: {name: a}\n---\n");
//   // docs.size() == 1, docs[0]["metadata"]["name"] == "a"
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/text/error.h"
#include "pkg/text/result.h"

namespace sim {

// Parses every document of a YAML stream, dropping empty documents and nulls; a
// syntax error names the line and gives no documents.
[[nodiscard]] text::Result<std::vector<nlohmann::json>> ParseManifests(std::string_view yaml);

// Prints a JSON value as block YAML, keys in the value's (sorted) order.
std::string ToYaml(const nlohmann::json& value);

}  // namespace sim
