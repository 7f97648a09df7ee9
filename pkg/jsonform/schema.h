// The OpenAPI v3 schema of a record, derived from the same field table that decodes
// and encodes it, so a resource definition served to a cluster cannot disagree with
// the records: strings, booleans, int32/int64 integers, lists, string-keyed maps and
// nested records map to their structural forms; opaque JSON fields become objects
// that keep unknown fields; an inlined record's keys stand at this level; a record
// with a rest member keeps unknown fields. A field written "always" is required,
// the way a field without omitempty is.
//
// Example:
//   struct Ref {
//     std::string Name;
//     std::optional<std::int32_t> Port;
//   };
//   constexpr auto JsonFields(jsonform::Tag<Ref>) { ... Always("name"), IfPresent("port") }
//   nlohmann::ordered_json s = jsonform::Schema<Ref>();
//   // {"type":"object","properties":{"name":{"type":"string"},
//   //  "port":{"type":"integer","format":"int32"}},"required":["name"]}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/jsonform/jsonform.h"

namespace jsonform {

namespace internal {

template <Record R>
void SchemaFields(nlohmann::ordered_json& schema);

template <class T>
nlohmann::ordered_json SchemaOfValue() {
  using json = nlohmann::ordered_json;
  if constexpr (kIsOptional<T>) {
    return SchemaOfValue<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return json{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return json{{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return json{{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (kIsVector<T>) {
    return json{{"type", "array"}, {"items", SchemaOfValue<typename T::value_type>()}};
  } else if constexpr (kIsStringMap<T>) {
    return json{{"type", "object"},
                {"additionalProperties", SchemaOfValue<typename T::mapped_type>()}};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Kubernetes records held whole: the server must keep what it cannot see.
    return json{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  } else if constexpr (Record<T>) {
    json schema = {{"type", "object"}};
    SchemaFields<T>(schema);
    return schema;
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type");
  }
}

template <class F>
void SchemaField(const F& field, nlohmann::ordered_json& schema) {
  if constexpr (F::kRule == Write::kInline) {
    SchemaFields<typename F::Type>(schema);
  } else if constexpr (F::kRule == Write::kRest) {
    schema["x-kubernetes-preserve-unknown-fields"] = true;
  } else {
    std::string key(field.key);
    schema["properties"][key] = SchemaOfValue<typename F::Type>();
    if constexpr (F::kRule == Write::kAlways) schema["required"].push_back(key);
  }
}

template <Record R>
void SchemaFields(nlohmann::ordered_json& schema) {
  static constexpr auto kTable = JsonFields(Tag<R>{});
  std::apply([&](const auto&... f) { (SchemaField(f, schema), ...); }, kTable);
}

}  // namespace internal

// The structural schema of T (a record, or any type a record field may have).
template <class T>
nlohmann::ordered_json Schema() {
  return internal::SchemaOfValue<T>();
}

// One way a value breaks its schema, worded as a Kubernetes API server words it.
struct FieldError {
  enum class Kind { kRequired, kType };
  Kind kind;
  std::string field;  // "spec.services.volumes[0]"
  std::string want;   // the schema's type, for kType
  std::string got;    // the value's JSON type, for kType

  // "spec.wexelProject: Required value" or
  // "spec.wexelProject: Invalid value: \"integer\": spec.wexelProject in body must be of
  // type string: \"integer\""
  std::string Message() const;
};

// Checks types and required keys of `value` against a structural schema made by
// Schema(); keys the schema does not list are not errors (a server prunes them), nor
// are nulls (a server drops them). Errors come depth first, keys in sorted order, and
// the walk is a loop over an explicit stack, so no input can exhaust the call stack.
// `root` prefixes every path ("" for none).
std::vector<FieldError> Validate(const nlohmann::ordered_json& schema, const nlohmann::json& value,
                                 const std::string& root = "");

}  // namespace jsonform
