/*
 * Checks a JSON value against a schema by walking both trees together and gathering the errors.
 * Validate takes a pair of schema and value nodes off its stack, compares types through TypeName
 * and Matches, reports missing required keys, then queues the properties, map values or list items
 * that have a schema of their own. Paths grow on the way down, and FieldError::Message turns a
 * finding into text.
 */
#include "pkg/jsonform/schema.h"

#include <fmt/format.h>

#include <utility>

namespace jsonform {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// The JSON type of a value as the API server names it in its messages.
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float: {
      double d = v.get<double>();
      return d == static_cast<double>(static_cast<long long>(d)) ? "integer" : "number";
    }
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

bool Matches(const std::string& want, const std::string& got) {
  return want == got || (want == "number" && got == "integer");
}

// Both pointers borrow from the trees passed to Validate and stay valid as the stack grows, since
// neither tree is changed.
struct Pending {
  const ojson* schema;
  const json* value;
  std::string field;
};

std::string Join(const std::string& field, const std::string& key) {
  return field.empty() ? key : field + "." + key;
}

}  // namespace

std::string FieldError::Message() const {
  if (kind == Kind::kRequired) return fmt::format("{}: Required value", field);
  return fmt::format("{0}: Invalid value: \"{1}\": {0} in body must be of type {2}: \"{1}\"", field,
                     got, want);
}

std::vector<FieldError> Validate(const ojson& schema, const json& value, const std::string& root) {
  std::vector<FieldError> errors;
  std::vector<Pending> stack{{&schema, &value, root}};
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    const ojson& s = *at.schema;
    const json& v = *at.value;
    // A null passes here even at the top; when its key is required, the parent has already
    // reported it as missing.
    if (v.is_null()) continue;
    auto type = s.find("type");
    if (type != s.end()) {
      std::string got = TypeName(v);
      if (!Matches(type->get<std::string>(), got)) {
        errors.push_back({FieldError::Kind::kType, at.field, type->get<std::string>(), got});
        // A value of the wrong type is not looked into, so 7 in a list of ports yields one type
        // error and none for its missing number.
        continue;
      }
    }
    std::vector<Pending> children;
    if (v.is_object()) {
      if (auto req = s.find("required"); req != s.end()) {
        for (const auto& key : *req) {
          auto it = v.find(key.get<std::string>());
          if (it == v.end() || it->is_null()) {
            errors.push_back({FieldError::Kind::kRequired, Join(at.field, key), "", ""});
          }
        }
      }
      auto props = s.find("properties");
      auto extra = s.find("additionalProperties");
      for (auto it = v.begin(); it != v.end(); ++it) {
        const ojson* child = nullptr;
        if (props != s.end() && props->contains(it.key())) {
          // The contains check has to come first, because operator[] on a const object cannot
          // insert and needs the key to exist.
          child = &(*props)[it.key()];
        } else if (extra != s.end() && extra->is_object()) {
          // Map values take this path. With neither a property nor such a schema, child stays null
          // and the key is skipped.
          child = &*extra;
        }
        if (child) children.push_back({child, &it.value(), Join(at.field, it.key())});
      }
    } else if (v.is_array()) {
      if (auto items = s.find("items"); items != s.end()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          children.push_back({&*items, &v[i], fmt::format("{}[{}]", at.field, i)});
        }
      }
    }
    // Reversed onto the stack, so the first child is checked first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return errors;
}

}  // namespace jsonform
