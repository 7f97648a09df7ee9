/*
 * Tests the schema built from a field table and the errors Validate reports against it. The
 * fixture records supply types and tables alone: Schema<fixture::Every> turns them into a schema,
 * and Validate runs JSON literals past it without decoding them into the structs. Errors are
 * compared as finished messages in order, so wording, paths and the order of the walk are checked
 * together.
 */
#include "pkg/jsonform/schema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

struct Meta {
  std::string Kind;
};

constexpr auto JsonFields(jsonform::Tag<Meta>) {
  return jsonform::Fields(jsonform::IfNonEmpty("kind", &Meta::Kind));
}

struct Port {
  std::int32_t Number = 0;
  std::optional<std::string> Name;
};

constexpr auto JsonFields(jsonform::Tag<Port>) {
  return jsonform::Fields(jsonform::Always("number", &Port::Number),
                          jsonform::IfPresent("name", &Port::Name));
}

struct Every {
  Meta M;
  std::string Name;
  bool On = false;
  std::int64_t Big = 0;
  std::vector<Port> Ports;
  std::map<std::string, std::string> Labels;
  std::optional<nlohmann::json> Opaque;
  nlohmann::json Rest;
};

constexpr auto JsonFields(jsonform::Tag<Every>) {
  using R = Every;
  return jsonform::Fields(jsonform::Inline(&R::M), jsonform::Always("name", &R::Name),
                          jsonform::IfNonEmpty("on", &R::On), jsonform::IfNonEmpty("big", &R::Big),
                          jsonform::IfNonEmpty("ports", &R::Ports),
                          jsonform::IfNonEmpty("labels", &R::Labels),
                          jsonform::IfPresent("opaque", &R::Opaque), jsonform::Rest(&R::Rest));
}

}  // namespace fixture

namespace jsonform {
namespace {

using ojson = nlohmann::ordered_json;

TEST(Schema, FollowsTheFieldTable) {
  // kind stands at the outer level because its record is inlined, and the rest member adds the
  // last preserve-unknown-fields key instead of a property. The Always rule puts the outer name
  // and the nested number under required; fields written IfNonEmpty or IfPresent stay out of it.
  ojson want = ojson::parse(R"({
    "type": "object",
    "properties": {
      "kind": {"type": "string"},
      "name": {"type": "string"},
      "on": {"type": "boolean"},
      "big": {"type": "integer", "format": "int64"},
      "ports": {"type": "array", "items": {
        "type": "object",
        "properties": {"number": {"type": "integer", "format": "int32"}, "name": {"type": "string"}},
        "required": ["number"]}},
      "labels": {"type": "object", "additionalProperties": {"type": "string"}},
      "opaque": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}
    },
    "required": ["name"],
    "x-kubernetes-preserve-unknown-fields": true
  })");
  // An ordered_json keeps insertion order, so comparing the dumped text also checks the order of
  // keys, and a mismatch prints as readable lines.
  EXPECT_EQ(Schema<fixture::Every>().dump(2), want.dump(2));
}

struct ValidateCase {
  const char* name;
  const char* value;
  std::vector<std::string> want;
};

TEST(Validate, NamesEachBrokenFieldAsTheServerDoes) {
  // A null name counts as missing, while null ports and opaque raise nothing. In the missing-key
  // row the root's own error comes before that of ports[0], because an object's required keys are
  // checked before its children. 3.0 passes as an integer where 1.5 is a number, and [1] gives one
  // error, without a second for name, as a type mismatch ends the check of that value.
  const ValidateCase cases[] = {
      {"a full value",
       R"({"name":"a","on":true,"big":5,"ports":[{"number":1,"name":"x"}],
        "labels":{"a":"b"},"opaque":{"anything":[1]},"unknown":{"kept":1}})",
       {}},
      {"nulls are dropped, not errors",
       R"({"name":null,"ports":null,"opaque":null})",
       {"root.name: Required value"}},
      {"a missing required key",
       R"({"ports":[{"name":"x"}]})",
       {"root.name: Required value", "root.ports[0].number: Required value"}},
      {"wrong scalar types, keys in sorted order",
       R"({"name":5,"on":"yes","big":1.5,"kind":["x"]})",
       {R"(root.big: Invalid value: "number": root.big in body must be of type integer: "number")",
        R"(root.kind: Invalid value: "array": root.kind in body must be of type string: "array")",
        R"(root.name: Invalid value: "integer": root.name in body must be of type string: "integer")",
        R"(root.on: Invalid value: "string": root.on in body must be of type boolean: "string")"}},
      {"an integral float is an integer", R"({"name":"a","big":3.0})", {}},
      {"map values and list items are checked",
       R"({"name":"a","labels":{"x":1},"ports":[7]})",
       {R"(root.labels.x: Invalid value: "integer": root.labels.x in body must be of type string: "integer")",
        R"(root.ports[0]: Invalid value: "integer": root.ports[0] in body must be of type object: "integer")"}},
      {"an opaque field must still be an object",
       R"({"name":"a","opaque":"x"})",
       {R"(root.opaque: Invalid value: "string": root.opaque in body must be of type object: "string")"}},
      {"the whole value of a wrong type",
       R"([1])",
       {R"(root: Invalid value: "array": root in body must be of type object: "array")"}},
  };
  ojson schema = Schema<fixture::Every>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The errors own their strings, so they outlive the parsed temporary they were made from.
    for (const auto& e : Validate(schema, nlohmann::json::parse(c.value), "root")) {
      got.push_back(e.Message());
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace jsonform
