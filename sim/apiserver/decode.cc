/*
 * Decodes JSON request bodies as a typed Go decoder would: unknown fields are pruned, and repeated
 * keys, unknown fields and values of the wrong type are reported in Go's wording. A type table,
 * built once from embedded text, drives the walk for built-in kinds, and a custom resource is
 * walked by its JSON schema instead. DecodeObject parses and walks a body, refuses type errors at
 * once and collects the milder findings as messages, which Enforce then turns into an error,
 * warnings or nothing. DecodePatched does both steps for an object that is already parsed.
 */
#include "sim/apiserver/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "api/v1/crd.h"
#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"

namespace sim::api {

using nlohmann::json;

namespace {

// One Go type as the decoder meets it (a pointer is what it points to).
struct GoType {
  std::string kind;  // reflect's kind ("struct", "int32", ...), "bytes" or "any"
  std::string go;    // as Go prints the type: "[]v1.Container"
  std::string name;  // a struct's own name: "Container"
  // The element type of a slice or map, not owned: it points into GoTypes::types.
  const GoType* elem = nullptr;
  std::map<std::string, const GoType*, std::less<>> fields;
};

// Owns every GoType; elem, fields and roots hold plain pointers into the deque, so it must not be
// resized or copied once they are set.
struct GoTypes {
  std::deque<GoType> types;
  std::map<std::pair<std::string, std::string>, const GoType*> roots;  // apiVersion, kind
};

// Parses the table on first use. A line is either "root apiVersion kind id" or "id kind go name"
// followed by more words, where "key:id" is a field and a bare id is the element type. Words are
// split at whitespace, so a Go type must be spelled without spaces.
const GoTypes& Types() {
  static const GoTypes table = [] {
    static constexpr std::string_view kTable =
#include "sim/apiserver/go_types.inc"
        ;
    GoTypes t;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in{std::string(kTable)};
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (!w.empty()) lines.push_back(std::move(w));
    }
    // The deque gets its full size before any pointer is taken, so a line may refer to an id
    // further down. Ids must run from 0 to count - 1, or at() throws.
    size_t count = 0;
    for (const auto& w : lines) count += w[0] != "root";
    t.types.resize(count);
    auto at = [&](const std::string& id) { return &t.types.at(std::stoul(id)); };
    for (const auto& w : lines) {
      if (w[0] == "root") {
        t.roots[{w[1], w[2]}] = at(w[3]);
        continue;
      }
      GoType& g = *at(w[0]);
      g.kind = w[1];
      g.go = w[2];
      g.name = w[3] == "-" ? "" : w[3];
      for (size_t i = 4; i < w.size(); ++i) {
        // The last colon splits the word, so a key that itself contains a colon stays whole.
        size_t colon = w[i].rfind(':');
        if (colon == std::string::npos) {
          g.elem = at(w[i]);
        } else {
          g.fields[w[i].substr(0, colon)] = at(w[i].substr(colon + 1));
        }
      }
    }
    // Returning by move or elision keeps the deque's elements where they are, so the pointers set
    // above stay valid.
    return t;
  }();
  return table;
}

// Null means the table has no such kind, which makes WalkObject turn to the schema and
// DecodeObject count every duplicate.
const GoType* RootType(const ResourceType& type) {
  const auto& roots = Types().roots;
  auto it = roots.find({type.ApiVersion(), type.kind});
  return it == roots.end() ? nullptr : it->second;
}

// Borrows the type from ConfigMap's metadata field, so the table must keep a v1 ConfigMap root
// with that field.
const GoType& ObjectMetaType() {
  return *RootType(*FindByKind("v1", "ConfigMap"))->fields.find("metadata")->second;
}

// Where the decoder is, as its errors name it: the struct whose field it
// entered last and the struct fields from the top (map keys and list
// indices are no part of it).
struct Context {
  // Null until a struct field is entered; Walk then words its error with "Go value" instead of "Go
  // struct field".
  const GoType* strct = nullptr;
  std::string fields;
};

// What a walk of an object finds.
struct Findings {
  // When false, unknown paths are still recorded but the fields stay in the object.
  bool prune = true;
  std::vector<std::string> unknown;  // paths, in the order met
  // Only the first misfit is kept, though the walk goes on to the end.
  std::optional<std::string> typeError;
};

std::string Child(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Gives the width of an integer kind, with int and uint taken as 64 bits. For other kinds it
// returns nothing and leaves isUnsigned as it was.
std::optional<int> IntBits(const std::string& kind, bool& isUnsigned) {
  static const std::map<std::string, std::pair<int, bool>> kBits = {
      {"int", {64, false}},   {"int8", {8, false}},   {"int16", {16, false}},
      {"int32", {32, false}}, {"int64", {64, false}}, {"uint", {64, true}},
      {"uint8", {8, true}},   {"uint16", {16, true}}, {"uint32", {32, true}},
      {"uint64", {64, true}}, {"uintptr", {64, true}}};
  auto it = kBits.find(kind);
  if (it == kBits.end()) return std::nullopt;
  isUnsigned = it->second.second;
  return it->second.first;
}

// What the decoder calls a JSON value it cannot store (its "number 1.5" keeps
// the literal where an integer of that size cannot hold it); none when it fits.
std::optional<std::string> Misfit(const json& v, const GoType& t) {
  // Null fits every type, and an "any" or "interface" takes every value.
  if (v.is_null() || t.kind == "any" || t.kind == "interface") return std::nullopt;
  if (v.is_object()) {
    if (t.kind == "struct" || t.kind == "map") return std::nullopt;
    return "object";
  }
  if (v.is_array()) {
    // "bytes" takes an array as well as a string, and Walk does not look into the array's
    // elements.
    if (t.kind == "slice" || t.kind == "bytes") return std::nullopt;
    return "array";
  }
  if (v.is_string()) {
    if (t.kind == "string" || t.kind == "bytes") return std::nullopt;
    return "string";
  }
  if (v.is_boolean()) {
    if (t.kind == "bool") return std::nullopt;
    return "bool";
  }
  bool isUnsigned = false;
  if (std::optional<int> bits = IntBits(t.kind, isUnsigned)) {
    std::string literal = "number " + v.dump();
    // The parser makes a float of any literal with a fraction or exponent, so even 1.0 is refused
    // for an integer.
    if (v.is_number_float()) return literal;
    if (isUnsigned) {
      if (v.is_number_integer() && v.get<int64_t>() < 0) return literal;
      uint64_t n = v.get<uint64_t>();
      // A uint8 has the limit 1 << 8 = 256, so 255 fits and 256 does not. The width is tested
      // first because shifting a 64-bit value by 64 is undefined.
      if (*bits < 64 && n >= (uint64_t{1} << *bits)) return literal;
      return std::nullopt;
    }
    // This must come before the conversion to int64_t, where 9223372036854775808 would turn
    // negative and could pass as in range.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return literal;
    int64_t n = v.get<int64_t>();
    // For int32 the bounds are -2147483648 and 2147483647, both included.
    if (*bits < 64 && (n < -(int64_t{1} << (*bits - 1)) || n >= (int64_t{1} << (*bits - 1))))
      return literal;
    return std::nullopt;
  }
  if (t.kind == "float32" || t.kind == "float64") return std::nullopt;
  return "number";
}

// Recurses through the value and its type together. `path` names unknown fields with keys and
// indices, while `ctx` names type errors without them: a bad name in a Pod's first container has
// the path spec.containers[0].name but is reported as Container.spec.containers.name.
void Walk(json& v, const GoType& t, const std::string& path, const Context& ctx, Findings& f) {
  if (std::optional<std::string> misfit = Misfit(v, t)) {
    if (!f.typeError) {
      f.typeError =
          ctx.strct != nullptr
              ? fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                            *misfit, ctx.strct->name, ctx.fields, t.go)
              : fmt::format("json: cannot unmarshal {} into Go value of type {}", *misfit, t.go);
    }
    // A misfit is not descended into, but its siblings are still walked.
    return;
  }
  if (v.is_object() && t.kind == "struct") {
    // Erasing during the loop would invalidate its iterator, so the keys are gathered and erased
    // afterwards.
    std::vector<std::string> drop;
    for (auto& [key, value] : v.items()) {
      // The match is exact, so "Spec" is unknown where the type has "spec".
      auto field = t.fields.find(key);
      if (field == t.fields.end()) {
        f.unknown.push_back(Child(path, key));
        drop.push_back(key);
        continue;
      }
      Walk(value, *field->second, Child(path, key), {&t, Child(ctx.fields, key)}, f);
    }
    if (f.prune) {
      for (const std::string& key : drop) v.erase(key);
    }
  } else if (v.is_object() && t.kind == "map") {
    // Map keys are data and never unknown. The context is passed on unchanged, so an error below
    // still names the enclosing struct field.
    for (auto& [key, value] : v.items()) Walk(value, *t.elem, Child(path, key), ctx, f);
  } else if (v.is_array() && t.kind == "slice") {
    for (size_t i = 0; i < v.size(); ++i) {
      Walk(v[i], *t.elem, fmt::format("{}[{}]", path, i), ctx, f);
    }
  }
}

// A custom resource below its metadata, as the server prunes it: fields the
// schema does not declare go (unless it keeps unknown fields there).
void WalkSchema(json& v, const json* schema, const std::string& path, Findings& f) {
  if (schema != nullptr && schema->value("x-kubernetes-preserve-unknown-fields", false)) {
    // Undeclared keys are kept and not reported here, but declared properties are still walked,
    // since the schemas below them may prune again.
    if (!v.is_object() || !schema->contains("properties")) return;
    for (auto& [key, value] : v.items()) {
      if ((*schema)["properties"].contains(key)) {
        WalkSchema(value, &(*schema)["properties"][key], Child(path, key), f);
      }
    }
    return;
  }
  if (v.is_object()) {
    std::vector<std::string> drop;
    for (auto& [key, value] : v.items()) {
      // Skipped only at the top, where WalkObject has already checked metadata by its Go type; a
      // nested "kind" needs a declaration like any other key.
      if (path.empty() && (key == "apiVersion" || key == "kind" || key == "metadata")) continue;
      // The schema is const, and operator[] on a const json must not be given an absent key, hence
      // the contains() tests before each lookup.
      const json* props =
          schema != nullptr && schema->contains("properties") ? &(*schema)["properties"] : nullptr;
      if (props != nullptr && props->contains(key)) {
        WalkSchema(value, &(*props)[key], Child(path, key), f);
      } else if (schema != nullptr && schema->contains("additionalProperties") &&
                 (*schema)["additionalProperties"].is_object()) {
        WalkSchema(value, &(*schema)["additionalProperties"], Child(path, key), f);
      } else {
        f.unknown.push_back(Child(path, key));
        drop.push_back(key);
      }
    }
    if (f.prune) {
      for (const std::string& key : drop) v.erase(key);
    }
  } else if (v.is_array()) {
    // Without an items schema the elements are walked with a null one, under which each key of an
    // object is unknown and scalars are left alone.
    const json* items =
        schema != nullptr && schema->contains("items") ? &(*schema)["items"] : nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      WalkSchema(v[i], items, fmt::format("{}[{}]", path, i), f);
    }
  }
}

// Parsed once and kept for the life of the program, so the pointers WalkSchema takes into it stay
// valid.
const json& FeatureStoreSchemaJson() {
  static const json schema = json::parse(v1::FeatureStoreSchema().dump());
  return schema;
}

// Walks an object of `type`: its Go type, or for a custom resource its
// metadata's Go type and its schema (unknown paths sorted, after metadata's).
Findings WalkObject(json& object, const ResourceType& type, bool prune) {
  Findings f;
  f.prune = prune;
  if (const GoType* root = RootType(type)) {
    Walk(object, *root, "", {}, f);
    return f;
  }
  // Any other kind without a Go type comes back unchanged and with no findings.
  if (type.kind != "FeatureStore" || !object.is_object()) return f;
  if (object.contains("metadata")) {
    const GoType& meta = ObjectMetaType();
    // The context starts inside metadata, so a metadata value that is itself of the wrong type is
    // reported as a struct field too.
    Walk(object["metadata"], meta, "metadata", {&meta, "metadata"}, f);
  }
  // Marks where the schema's paths begin, so that the sort leaves metadata's paths in the order
  // met.
  size_t fromSchema = f.unknown.size();
  WalkSchema(object, &FeatureStoreSchemaJson(), "", f);
  std::sort(f.unknown.begin() + static_cast<std::ptrdiff_t>(fromSchema), f.unknown.end());
  return f;
}

// A step of a path through a document: a key, or an index when `key` is empty.
struct Step {
  std::string key;
  size_t index = 0;
};

// The steps "spec", "containers", index 0, "name" give spec.containers[0].name.
std::string PathOf(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    out = s.key.empty() ? fmt::format("{}[{}]", out, s.index) : Child(out, s.key);
  }
  return out;
}

// True when a typed decoder checks the keys of the object at `steps`: it
// reaches it through known fields, maps and lists, not through a field the
// type lacks or a value that decodes itself.
bool Checked(const GoType* t, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (t == nullptr) return false;
    if (!s.key.empty() && t->kind == "struct") {
      auto it = t->fields.find(s.key);
      // An unknown field leaves t null, which ends in false at the next step or after the loop.
      t = it == t->fields.end() ? nullptr : it->second;
    } else if ((!s.key.empty() && t->kind == "map") || (s.key.empty() && t->kind == "slice")) {
      t = t->elem;
    } else {
      return false;
    }
  }
  return t != nullptr && (t->kind == "struct" || t->kind == "map");
}

// The document parsed, with the keys given twice in an object (their paths as
// steps), in the order met.
struct Parsed {
  json value;
  std::vector<std::vector<Step>> duplicates;
};

std::optional<Parsed> ParseWithDuplicates(std::string_view text) {
  // One open object or array. An array uses `index`, the position of its current element; an
  // object uses `key`, the last one read, and `keys`, all those seen so far.
  struct Frame {
    bool array = false;
    size_t index = 0;
    std::string key;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  Parsed out;
  // Moves the enclosing array on by one when an element ends. For a nested container it must run
  // after the pop, when the parent is on top.
  auto completed = [&] {
    if (!stack.empty() && stack.back().array) ++stack.back().index;
  };
  auto steps = [&] {
    std::vector<Step> s;
    for (const Frame& f : stack) s.push_back(f.array ? Step{"", f.index} : Step{f.key, 0});
    return s;
  };
  // The parsed tree holds one value for each key, so repeats can only be seen here, while parsing.
  // In {"a":[{"x":1,"x":2}]} the second x finds the frames a, 0 and x, and is recorded as a[0].x.
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.push_back({});
        break;
      case json::parse_event_t::array_start:
        stack.push_back(Frame{true, 0, "", {}});
        break;
      case json::parse_event_t::key: {
        Frame& top = stack.back();
        // Set before steps() runs, so that the path ends in the repeated key itself.
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second) out.duplicates.push_back(steps());
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        completed();
        break;
      case json::parse_event_t::value:
        completed();
        break;
    }
    return true;
  };
  // The last argument turns exceptions off; malformed text gives a discarded value instead.
  out.value = json::parse(text, cb, false);
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

std::string CannotBeHandled(const ResourceType& type, const std::string& why) {
  return fmt::format("{} in version {} cannot be handled as a {}: {}", type.kind,
                     text::Quote(type.version), type.kind, why);
}

std::string GoFloat(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as the same number.
  char buf[40];
  // Seventeen significant digits are enough to read back any double, so the loop ends with an
  // exact form.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string e(buf);
  size_t at = e.find('e');
  std::string digits = e.substr(0, at);
  int exp = std::stoi(e.substr(at + 1));
  // The sign comes off so that the positions below count digits only, and goes back on at the
  // return.
  bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  if (exp < -4 || exp >= 6) {  // %v is %g: shortest digits, exponent from 1e+06 on
    // 1500000 has the digits "15" and the exponent 6, which gives 1.5e+06.
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // 0.00015 has the digits "15" and the exponent -4, so three zeros follow the point.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // Whole numbers are padded with zeros and get no point: 1500 is "15" with two zeros added, and
    // 1.0 prints as 1.
    out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
          digits.substr(static_cast<size_t>(exp) + 1);
  }
  return negative ? "-" + out : out;
}

}  // namespace

// An absent or empty parameter means Warn. The names are matched exactly, so "strict" is refused
// with a 422.
Result<FieldValidation> ReadFieldValidation(const Request& req) {
  std::string v = req.Query("fieldValidation");
  if (v.empty() || v == "Warn") return FieldValidation::kWarn;
  if (v == "Strict") return FieldValidation::kStrict;
  if (v == "Ignore") return FieldValidation::kIgnore;
  // Refused as the request's options, named by its verb.
  std::string options = req.method == "POST"  ? "CreateOptions"
                        : req.method == "PUT" ? "UpdateOptions"
                                              : "PatchOptions";
  std::string body =
      fmt::format("Unsupported value: {}: supported values: \"\", \"Ignore\", \"Strict\", \"Warn\"",
                  text::Quote(v));
  json cause = {
      {"reason", "FieldValueNotSupported"}, {"message", body}, {"field", "fieldValidation"}};
  return StatusError{
      422, "Invalid",
      fmt::format("{}.meta.k8s.io \"\" is invalid: fieldValidation: {}", options, body),
      json{{"group", "meta.k8s.io"}, {"kind", options}, {"causes", json::array({cause})}}};
}

Result<Decoded> DecodeObject(std::string_view text, const ResourceType& type) {
  constexpr std::string_view kNotObject = "the request body is not a JSON object";
  // Checked on the raw text before a tree exists, because the walks recurse once for each level of
  // nesting.
  if (Result<Ok> shallow = CheckDepth(text); !shallow) return shallow.Error();
  std::optional<Parsed> parsed = ParseWithDuplicates(text);
  if (!parsed || !parsed->value.is_object()) return BadRequest(std::string(kNotObject));
  Decoded out;
  out.object = std::move(parsed->value);
  const GoType* root = RootType(type);
  Findings f = WalkObject(out.object, type, true);
  // A type error refuses the body whatever the field validation says; duplicates and unknown
  // fields are only listed in `strict` for the caller to judge.
  if (f.typeError) return BadRequest(CannotBeHandled(type, *f.typeError));
  // An untyped decoder (a custom resource's) finds every duplicate.
  std::set<std::string> seen;
  for (const std::vector<Step>& dup : parsed->duplicates) {
    // The object that holds the repeated key. A recorded path has at least that key as a step, so
    // dropping the last one is valid.
    std::vector<Step> parent(dup.begin(), dup.end() - 1);
    if (root != nullptr && !Checked(root, parent)) continue;
    std::string e = "duplicate field " + text::Quote(PathOf(dup));
    // A key given three times is recorded twice but reported once. Duplicates come before unknown
    // fields in the list.
    if (seen.insert(e).second) out.strict.push_back(e);
  }
  for (const std::string& path : f.unknown) {
    std::string e = UnknownField(path);
    if (seen.insert(e).second) out.strict.push_back(e);
  }
  return out;
}

// Prunes the object in place and returns bare paths, not messages, sorted and without repeats. A
// type error found on the way is not reported.
std::vector<std::string> DropUnknownFields(json& object, const ResourceType& type) {
  std::vector<std::string> out = WalkObject(object, type, true).unknown;
  std::sort(out.begin(), out.end());
  // Two places can share a path, as a key "a.b" and a key "b" inside "a" do.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string UnknownField(const std::string& path) { return "unknown field " + text::Quote(path); }

std::string StrictDecodingError(const std::vector<std::string>& strict) {
  return "strict decoding error: " + text::Join(strict, ", ");
}

// Strict joins all the messages into one error; Warn appends them to `warnings` and keeps what is
// already there.
Result<Ok> Enforce(FieldValidation directive, const std::vector<std::string>& strict,
                   const ResourceType& type, std::vector<std::string>& warnings) {
  if (strict.empty() || directive == FieldValidation::kIgnore) return Ok{};
  if (directive == FieldValidation::kStrict) {
    return BadRequest(CannotBeHandled(type, StrictDecodingError(strict)));
  }
  warnings.insert(warnings.end(), strict.begin(), strict.end());
  return Ok{};
}

// Prunes the object in place, even when it returns an error or the directive is Ignore. Only
// unknown fields and type errors are looked for, since an object already parsed shows no duplicate
// keys.
Result<Ok> DecodePatched(json& object, const ResourceType& type, FieldValidation directive,
                         const std::string& shown, std::vector<std::string>& warnings) {
  Findings f = WalkObject(object, type, true);
  std::vector<std::string> strict;
  // A type error skips the directive and fails even under Ignore; the unknown fields are then left
  // out of the message.
  if (!f.typeError) {
    std::sort(f.unknown.begin(), f.unknown.end());
    f.unknown.erase(std::unique(f.unknown.begin(), f.unknown.end()), f.unknown.end());
    for (const std::string& path : f.unknown) strict.push_back(UnknownField(path));
    if (strict.empty() || directive == FieldValidation::kIgnore) return Ok{};
    if (directive == FieldValidation::kWarn) {
      warnings.insert(warnings.end(), strict.begin(), strict.end());
      return Ok{};
    }
  }
  // Reached with either a type error or, under Strict, at least one unknown field.
  std::string body = fmt::format("Invalid value: {}: {}", text::Quote(shown),
                                 f.typeError ? *f.typeError : StrictDecodingError(strict));
  json cause = {{"reason", "FieldValueInvalid"}, {"message", body}, {"field", "patch"}};
  return StatusError{422, "Invalid", " \"\" is invalid: patch: " + body,
                     json{{"causes", json::array({cause})}}};
}

// Prints a value as Go's %v does: {"b":1.0,"a":[true,null]} becomes map[a:[true <nil>] b:1]. Keys
// come out sorted because json stores them so. Strings are not quoted, so ["a b"] and ["a","b"]
// print alike.
std::string GoPrinted(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::vector<std::string> each;
      for (const auto& [k, x] : v.items()) each.push_back(k + ":" + GoPrinted(x));
      return "map[" + text::Join(each, " ") + "]";
    }
    case json::value_t::array: {
      std::vector<std::string> each;
      for (const json& x : v) each.push_back(GoPrinted(x));
      return "[" + text::Join(each, " ") + "]";
    }
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::null:
      return "<nil>";
    case json::value_t::number_float:
      return GoFloat(v.get<double>());
    default:
      // Booleans and integers read the same in JSON and in Go.
      return v.dump();
  }
}

}  // namespace sim::api
