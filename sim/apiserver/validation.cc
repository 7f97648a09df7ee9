/*
 * Checks request bodies in stages, from text to JSON, from JSON to the types of known fields, and
 * from there to the values. ParseJson and ParseObject refuse bad text, and CheckShape stops at the
 * first field of a wrong type; these answer with BadRequest. CheckObject instead gathers all the
 * causes it finds into one 422 answer. It reads fields with json::value, which throws on a
 * mismatched type, so it relies on a body that has already passed CheckShape.
 */
#include "sim/apiserver/validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/v1/crd.h"
#include "pkg/jsonform/schema.h"
#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"

namespace sim::api {

using nlohmann::json;

Result<json> ParseJson(std::string_view text, std::string_view invalid) {
  // Comes before the parse, so text that is nested too deeply is refused with its own error and
  // never turned into a json value.
  if (Result<Ok> shallow = CheckDepth(text); !shallow) return shallow.Error();
  // The false turns exceptions off: malformed text comes back as a discarded value, which the next
  // line turns into the caller's message.
  json out = json::parse(text, nullptr, false);
  if (out.is_discarded()) return BadRequest(std::string(invalid));
  return out;
}

Result<json> ParseObject(std::string_view text) {
  constexpr std::string_view kNotObject = "the request body is not a JSON object";
  Result<json> out = ParseJson(text, kNotObject);
  if (!out) return out.Error();
  // Valid JSON of another type, such as [1], gets the same message as text that does not parse.
  if (!out->is_object()) return BadRequest(std::string(kNotObject));
  return out;
}

namespace {

enum class Want { kObject, kArray, kString, kInteger, kStringMap, kStringList };

const char* Described(Want w) {
  switch (w) {
    case Want::kObject:
      return "an object";
    case Want::kStringMap:
      return "a map of strings";
    case Want::kArray:
      return "an array";
    case Want::kStringList:
      return "a list of strings";
    case Want::kString:
      return "a string";
    case Want::kInteger:
      return "an integer";
  }
  return "";
}

const char* TypeOf(const json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  // What remains here is a floating-point number, such as 2.0 or 1e3. A null would land here too,
  // but At drops nulls before CheckShape asks for a type.
  return "number";
}

bool Fits(const json& v, Want w) {
  switch (w) {
    case Want::kObject:
      return v.is_object();
    case Want::kArray:
      return v.is_array();
    case Want::kString:
      return v.is_string();
    case Want::kInteger:
      // Goes by how the number was written: 3 fits, 3.0 was parsed as floating point and does not.
      return v.is_number_integer() || v.is_number_unsigned();
    case Want::kStringMap:
      // Null is allowed as a value in a string map, while a string list below accepts nothing but
      // strings.
      return v.is_object() && std::all_of(v.begin(), v.end(), [](const json& e) {
               return e.is_string() || e.is_null();
             });
    case Want::kStringList:
      return v.is_array() &&
             std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
  }
  return false;
}

// A field the model reads, by path ("*" is each element of an array), and the
// type it must have where it is given at all.
struct Field {
  const char* kind;  // nullptr: every kind
  std::vector<std::string> path;
  Want want;
};

// A nested path needs a row for each of its parents. At silently finds nothing below a parent of
// the wrong type, so it is the parent's own row that reports it: with "metadata" given as a
// string, the "labels" row finds no value and the "metadata" row fails. The table is built once,
// on the first call.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {nullptr, {"metadata"}, Want::kObject},
      {nullptr, {"metadata", "name"}, Want::kString},
      {nullptr, {"metadata", "generateName"}, Want::kString},
      {nullptr, {"metadata", "namespace"}, Want::kString},
      {nullptr, {"metadata", "resourceVersion"}, Want::kString},
      {nullptr, {"metadata", "uid"}, Want::kString},
      {nullptr, {"metadata", "labels"}, Want::kStringMap},
      {nullptr, {"metadata", "annotations"}, Want::kStringMap},
      {nullptr, {"metadata", "finalizers"}, Want::kStringList},
      {nullptr, {"metadata", "ownerReferences"}, Want::kArray},
      {nullptr, {"metadata", "ownerReferences", "*"}, Want::kObject},
      {nullptr, {"metadata", "ownerReferences", "*", "kind"}, Want::kString},
      {nullptr, {"metadata", "ownerReferences", "*", "name"}, Want::kString},
      {nullptr, {"spec"}, Want::kObject},
      {nullptr, {"status"}, Want::kObject},
      {"ConfigMap", {"data"}, Want::kStringMap},
      {"ConfigMap", {"binaryData"}, Want::kStringMap},
      {"Secret", {"data"}, Want::kStringMap},
      {"Secret", {"stringData"}, Want::kStringMap},
      {"Secret", {"type"}, Want::kString},
      {"Deployment", {"spec", "replicas"}, Want::kInteger},
      {"Deployment", {"spec", "selector"}, Want::kObject},
      {"Deployment", {"spec", "template"}, Want::kObject},
      {"Deployment", {"spec", "template", "metadata"}, Want::kObject},
      {"Deployment", {"spec", "template", "metadata", "labels"}, Want::kStringMap},
      {"Deployment", {"spec", "template", "spec"}, Want::kObject},
      {"Deployment", {"spec", "template", "spec", "containers"}, Want::kArray},
      {"Deployment", {"spec", "template", "spec", "containers", "*"}, Want::kObject},
      {"Deployment", {"spec", "template", "spec", "containers", "*", "name"}, Want::kString},
      {"Deployment", {"spec", "template", "spec", "containers", "*", "image"}, Want::kString},
      {"Deployment", {"spec", "template", "spec", "initContainers"}, Want::kArray},
      {"Deployment", {"spec", "template", "spec", "initContainers", "*"}, Want::kObject},
      {"Deployment", {"spec", "template", "spec", "initContainers", "*", "name"}, Want::kString},
      {"Deployment", {"spec", "template", "spec", "initContainers", "*", "image"}, Want::kString},
      {"Job", {"spec", "template"}, Want::kObject},
      {"Job", {"spec", "template", "spec"}, Want::kObject},
      {"Job", {"spec", "template", "spec", "containers"}, Want::kArray},
      {"Job", {"spec", "template", "spec", "containers", "*"}, Want::kObject},
      {"Job", {"spec", "template", "spec", "containers", "*", "name"}, Want::kString},
      {"Job", {"spec", "template", "spec", "containers", "*", "image"}, Want::kString},
      {"CronJob", {"spec", "schedule"}, Want::kString},
      {"CronJob", {"spec", "jobTemplate"}, Want::kObject},
      {"Service", {"spec", "selector"}, Want::kStringMap},
      {"Service", {"spec", "ports"}, Want::kArray},
      {"Service", {"spec", "ports", "*"}, Want::kObject},
      {"Event", {"involvedObject"}, Want::kObject},
      {"Event", {"involvedObject", "apiVersion"}, Want::kString},
      {"Event", {"involvedObject", "kind"}, Want::kString},
      {"Event", {"involvedObject", "name"}, Want::kString},
      {"Event", {"involvedObject", "namespace"}, Want::kString},
      {"Event", {"involvedObject", "uid"}, Want::kString},
      {"Event", {"reason"}, Want::kString},
      {"Event", {"message"}, Want::kString},
      {"Event", {"type"}, Want::kString},
      {"Event", {"count"}, Want::kInteger},
      {"Event", {"firstTimestamp"}, Want::kString},
      {"Event", {"lastTimestamp"}, Want::kString},
      {"Event", {"source"}, Want::kObject},
      {"Event", {"source", "component"}, Want::kString},
  };
  return fields;
}

// Each value at `path` under `v` ("*" walks every array element; a missing or
// null step ends that branch), with its path as a client writes it.
void At(const json& v, const std::vector<std::string>& path, size_t step, const std::string& where,
        std::vector<std::pair<std::string, const json*>>& out) {
  // Tested before the end of the path, so a null at the last step counts as not given either:
  // "labels": null passes whatever type the row wants.
  if (v.is_null()) return;
  if (step == path.size()) {
    // Points into the caller's body, so the results are valid only while that body is alive and
    // unchanged.
    out.emplace_back(where, &v);
    return;
  }
  if (path[step] == "*") {
    if (!v.is_array()) return;
    // For spec.ports.* and two ports this visits "spec.ports[0]" and "spec.ports[1]"; an empty
    // array yields nothing.
    for (size_t i = 0; i < v.size(); ++i) {
      At(v[i], path, step + 1, fmt::format("{}[{}]", where, i), out);
    }
    return;
  }
  if (!v.is_object() || !v.contains(path[step])) return;
  // `where` is empty at the root, and the test keeps the path from starting with a dot.
  At(v[path[step]], path, step + 1, where.empty() ? path[step] : where + "." + path[step], out);
}

// "Kind.group", or "Kind" for the core group: how an Invalid message names the kind.
std::string QualifiedKind(const ResourceType& type) {
  return type.group.empty() ? type.kind : type.kind + "." + type.group;
}

struct Cause {
  std::string reason;  // "FieldValueInvalid", ...
  std::string field;
  std::string message;  // without the field
};

// Gives each cause twice: in the sentence with its field in front, and in the details list with
// field and message apart, which is why Cause::message must not name the field itself.
StatusError Invalid(const ResourceType& type, const std::string& name,
                    const std::vector<Cause>& causes) {
  std::vector<std::string> each;
  json list = json::array();
  for (const Cause& c : causes) {
    each.push_back(c.field + ": " + c.message);
    list.push_back({{"reason", c.reason}, {"message", c.message}, {"field", c.field}});
  }
  // A single cause stands bare, several are bracketed: "a: x" against "[a: x, b: y]". CheckObject
  // calls this with at least one.
  std::string joined =
      each.size() == 1 ? each[0] : "[" + fmt::format("{}", fmt::join(each, ", ")) + "]";
  return {422,
          "Invalid",
          fmt::format("{} {} is invalid: {}", QualifiedKind(type), text::Quote(name), joined),
          {{"name", name}, {"group", type.group}, {"kind", type.kind}, {"causes", list}}};
}

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// RFC 1123: a label is [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool IsLabel(std::string_view s) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (s.empty() || !Alnum(s.front()) || !Alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return Alnum(c) || c == '-'; });
}

// Labels joined by dots.
bool IsSubdomain(std::string_view s) {
  // For "a.b" the first dot is at 1, so "a" is tested and start becomes 2; then no dot is found,
  // substr clamps the huge length to the end, and "b" is the last label. "a..b" fails on the empty
  // label between the dots, and an empty name fails at once.
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    if (!IsLabel(s.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Namespace and Service names must be a single label of up to 63 characters, other kinds may use
// dotted names of up to 253. Length and form are tested separately, so a name that breaks both
// rules gets two causes. An empty name fails the form test and gets the long explanation.
std::vector<Cause> NameErrors(const std::string& name, const ResourceType& type) {
  bool label = type.kind == "Namespace" || type.kind == "Service";
  size_t max = label ? 63 : 253;
  std::string shown = fmt::format("Invalid value: {}: ", text::Quote(name));
  std::vector<Cause> out;
  if (name.size() > max) {
    out.push_back({"FieldValueInvalid", "metadata.name",
                   shown + fmt::format("must be no more than {} characters", max)});
  }
  // For a Service, "a.b" is told about its dots, while "A.b" is not a valid subdomain either and
  // falls through to the full label rule.
  if (label && !IsLabel(name) && IsSubdomain(name)) {
    // Labels joined by dots: what is wrong is the dots.
    out.push_back({"FieldValueInvalid", "metadata.name", shown + "must not contain dots"});
  } else if (label && !IsLabel(name)) {
    out.push_back({"FieldValueInvalid", "metadata.name",
                   shown +
                       "a lowercase RFC 1123 label must consist of lower case alphanumeric "
                       "characters or '-', and must start and end with an alphanumeric character "
                       "(e.g. 'my-name',  or '123-abc', regex used for validation is "
                       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')"});
  } else if (!label && !IsSubdomain(name)) {
    out.push_back({"FieldValueInvalid", "metadata.name",
                   shown + "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                           "characters, '-' or '.', and must start and end with an alphanumeric "
                           "character (e.g. 'example.com', regex used for validation is "
                           "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"});
  }
  return out;
}

// Go's %#v of a map[string]string: keys sorted, each string quoted.
std::string GoSyntaxStringMap(const json& m) {
  // Anything but an object, such as the null left by a missing map, prints as Go's nil map.
  if (!m.is_object()) return "map[string]string(nil)";
  std::vector<std::string> each;
  // The sorted order comes from nlohmann::json keeping object keys in a std::map; ordered_json
  // would give insertion order. {"b":"2","a":"1"} prints as map[string]string{"a":"1", "b":"2"}.
  for (const auto& [k, v] : m.items()) {
    each.push_back(text::Quote(k) + ":" + text::Quote(v.is_string() ? v.get<std::string>() : ""));
  }
  return "map[string]string{" + text::Join(each, ", ") + "}";
}

// Whether a label selector ({matchLabels, matchExpressions}) selects `labels`.
bool Selects(const json& selector, const json& labels) {
  auto label = [&](const std::string& k) -> const json* {
    return labels.is_object() && labels.contains(k) ? &labels[k] : nullptr;
  };
  // Each entry must match, so a selector without entries matches any labels; DeploymentErrors
  // rejects that case before calling. The copy gets a name because items() refers to the object it
  // was called on, which has to outlive the loop.
  const json matchLabels = selector.value("matchLabels", json::object());
  for (const auto& [k, v] : matchLabels.items()) {
    if (label(k) == nullptr || *label(k) != v) return false;
  }
  const json expressions = selector.value("matchExpressions", json::array());
  for (const json& e : expressions) {
    const json* have = label(e.value("key", ""));
    const json values = e.value("values", json::array());
    // A missing key leaves `in` false, so it fails In but satisfies NotIn, as Kubernetes selectors
    // define it.
    bool in = have != nullptr && std::find(values.begin(), values.end(), *have) != values.end();
    std::string op = e.value("operator", "");
    if ((op == "In" && !in) || (op == "NotIn" && in) || (op == "Exists" && have == nullptr) ||
        (op == "DoesNotExist" && have != nullptr)) {
      return false;
    }
  }
  return true;
}

// A Deployment's selector: given, not empty, and selecting its pod template's
// labels, as a real server checks it (a missing selector selects nothing).
std::vector<Cause> DeploymentErrors(const json& body) {
  std::vector<Cause> out;
  const json spec = body.value("spec", json::object());
  // A missing step on the way to the labels leaves null here, which selects like an empty map and
  // prints as nil in the message.
  const json labels = spec.value("/template/metadata/labels"_json_pointer, json());
  const json selector = spec.value("selector", json());
  bool empty = false;
  if (selector.is_null()) {
    out.push_back({"FieldValueRequired", "spec.selector", "Required value"});
  } else {
    const json& ml = selector.value("matchLabels", json());
    const json& me = selector.value("matchExpressions", json());
    // Both halves must lack entries: a selector with matchExpressions alone is not empty.
    empty = (!ml.is_object() || ml.empty()) && (!me.is_array() || me.empty());
    if (empty) {
      // Go prints a nil slice and an empty one differently, so an absent matchExpressions shows as
      // (nil) and a given [] as {}.
      std::string expressions =
          me.is_array() ? "[]v1.LabelSelectorRequirement{}" : "[]v1.LabelSelectorRequirement(nil)";
      out.push_back({"FieldValueInvalid", "spec.selector",
                     fmt::format("Invalid value: v1.LabelSelector{{MatchLabels:{}, "
                                 "MatchExpressions:{}}}: empty selector is invalid for deployment",
                                 GoSyntaxStringMap(ml), expressions)});
    }
  }
  // A missing selector adds this cause to "Required value", so it reports two. An empty one has
  // already been reported and skips the comparison, which it would pass anyway.
  if (!empty && (selector.is_null() || !Selects(selector, labels))) {
    out.push_back({"FieldValueInvalid", "spec.template.metadata.labels",
                   fmt::format("Invalid value: {}: `selector` does not match template `labels`",
                               GoSyntaxStringMap(labels))});
  }
  return out;
}

}  // namespace

// Returns at the first misfit in table order. A Deployment with "replicas": "3" is told that
// spec.replicas must be an integer, not string. Fields that have no row in the table pass
// unexamined.
Result<Ok> CheckShape(const json& body, const ResourceType& type) {
  for (const Field& f : Fields()) {
    if (f.kind != nullptr && type.kind != f.kind) continue;
    std::vector<std::pair<std::string, const json*>> found;
    At(body, f.path, 0, "", found);
    for (const auto& [where, v] : found) {
      if (Fits(*v, f.want)) continue;
      return BadRequest(fmt::format(
          "{} in version {} cannot be handled as a {}: {} must be {}, not {}", type.kind,
          text::Quote(type.version), type.kind, where, Described(f.want), TypeOf(*v)));
    }
  }
  return Ok{};
}

// The body must hold a metadata object, since the const operator[] does not supply a missing one.
// A missing name reads as empty and is reported by NameErrors.
Result<Ok> CheckObject(const json& body, const ResourceType& type) {
  std::string name = body["metadata"].value("name", "");
  std::vector<Cause> causes = NameErrors(name, type);
  if (type.kind == "Deployment") {
    std::vector<Cause> more = DeploymentErrors(body);
    causes.insert(causes.end(), more.begin(), more.end());
  }
  if (type.kind == "FeatureStore") {
    // Static, so the schema is built on the first FeatureStore and reused for later ones.
    static const nlohmann::ordered_json schema = v1::FeatureStoreSchema();
    for (const jsonform::FieldError& e : jsonform::Validate(schema, body)) {
      std::string message = e.Message();
      std::string prefix = e.field + ": ";
      // Invalid puts the field in front again, so a message that already starts with it is cut:
      // "spec.x: must be set" becomes "must be set". Left as it was, the sentence would name the
      // field twice.
      if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
      causes.push_back({e.kind == jsonform::FieldError::Kind::kRequired ? "FieldValueRequired"
                                                                        : "FieldValueInvalid",
                        e.field, message});
    }
  }
  if (causes.empty()) return Ok{};
  return Invalid(type, name, causes);
}

}  // namespace sim::api
