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

namespace sim {

struct Manifests {
  std::vector<nlohmann::json> docs;  // empty documents and nulls are dropped
  text::Error err;
};

// Parses every document of a YAML stream; a syntax error names the line.
[[nodiscard]] Manifests ParseManifests(std::string_view yaml);

// Prints a JSON value as block YAML, keys in the value's (sorted) order.
std::string ToYaml(const nlohmann::json& value);

}  // namespace sim
