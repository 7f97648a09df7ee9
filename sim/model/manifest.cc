/*
 * Converts between YAML text and JSON values in both directions. ParseManifests loads the stream
 * and passes each document to ToJson, which recurses through lists and maps and leaves the typing
 * of unquoted scalars to PlainScalar. ToYaml goes the other way through Emit, which asks the same
 * PlainScalar whether a string needs quotes, so the two directions agree on what counts as a
 * string.
 */
#include "sim/model/manifest.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <string>

namespace sim {
namespace {

using nlohmann::json;

// YAML 1.2 core schema for a plain (unquoted) scalar.
json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars takes a minus sign but no plus, so a leading plus is skipped by hand: +5 gives 5.
  if (*first == '+') ++first;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(first, last, i);
  // A conversion must use up the whole text, so 10Gi and 1.2.3 stay strings. An integer too large
  // for 64 bits fails here and becomes a double below.
  if (ec == std::errc() && p == last) return i;
  double d = 0;
  auto [pd, ecd] = std::from_chars(first, last, d);
  // from_chars also reads inf and nan as doubles; asking for a digit keeps those words strings.
  if (ecd == std::errc() && pd == last && s.find_first_of("0123456789") != std::string::npos) {
    return d;
  }
  return s;
}

json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!" and plain ones "?".
      if (node.Tag() == "!") return node.Scalar();
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const YAML::Node& item : node) arr.push_back(ToJson(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      // A key that is a list or a map can't become a string and throws, which ParseManifests
      // reports; of two equal keys the later wins.
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = ToJson(kv.second);
      return obj;
    }
  }
  return nullptr;
}

void Emit(YAML::Emitter& out, const json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, item] : v.items()) {
      out << YAML::Key << k << YAML::Value;
      Emit(out, item);
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& item : v) Emit(out, item);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Strings that would read back as another type keep their quotes.
    if (!PlainScalar(s).is_string()) {
      out << YAML::DoubleQuoted << s;
    } else {
      out << s;
    }
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    out << v.dump();
  }
}

}  // namespace

text::Result<std::vector<json>> ParseManifests(std::string_view yaml) {
  std::vector<json> docs;
  try {
    for (const YAML::Node& doc : YAML::LoadAll(std::string(yaml))) {
      json value = ToJson(doc);
      if (!value.is_null()) docs.push_back(std::move(value));
    }
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero.
    return {
        {},
        text::Errorf("error converting YAML to JSON: yaml: line {}: {}", e.mark.line + 1, e.msg)};
  }
  return {std::move(docs), {}};
}

std::string ToYaml(const nlohmann::json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  Emit(out, value);
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

}  // namespace sim
