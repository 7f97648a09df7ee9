/*
 * Turns a request's labelSelector and fieldSelector into lists of Requirements and tests JSON
 * objects against them. Both go through ParseLabelSelector; a field selector is then held to the
 * fields and operators its kind allows. To test an object, Selected checks its labels and then a
 * flat map of its fields built by FieldsOf, so Matches serves both. ReadSelection has to succeed
 * first, since Selected relies on the parsed form and on the kind kept in it.
 */
#include "sim/apiserver/selectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"

namespace sim::api {

using nlohmann::json;

namespace {

// Strips blanks only; tabs and line breaks stay part of the text.
std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(' ');
  if (a == s.npos) return "";
  size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

// Callers pass the whole selector, not the term that failed, so the message quotes all of it.
StatusError BadLabelSelector(std::string_view s) {
  return BadRequest(fmt::format("unable to parse requirement: invalid label selector {}",
                                text::Quote(std::string(s))));
}

StatusError FieldNotSupported(std::string_view field) {
  return BadRequest(fmt::format("field label not supported: {}", field));
}

// The comma-separated terms, commas inside "in (...)" lists kept.
Result<std::vector<std::string>> Terms(std::string_view s) {
  std::vector<std::string> terms;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Checked at each character because ")(" would come out even at the end.
    if (depth < 0) return BadLabelSelector(s);
    if (c == ',' && depth == 0) {
      terms.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (depth != 0) return BadLabelSelector(s);
  // The last term has no comma after it. An empty or blank selector yields no terms, while "a,"
  // keeps its empty last term, which ParseLabelSelector then refuses.
  if (!Trim(cur).empty() || !terms.empty()) terms.push_back(cur);
  return terms;
}

Result<std::vector<Requirement>> ParseLabelSelector(std::string_view s) {
  Result<std::vector<std::string>> terms = Terms(s);
  if (!terms) return terms.Error();
  std::vector<Requirement> out;
  for (const std::string& raw : *terms) {
    std::string term = Trim(raw);
    if (term.empty()) return BadLabelSelector(s);
    Requirement r;
    // A blank inside a trimmed term marks the set form: "app in (x, y)" gives the key "app" and
    // the rest "in (x, y)".
    size_t sp = term.find(' ');
    if (sp != std::string::npos) {
      r.key = term.substr(0, sp);
      std::string rest = Trim(term.substr(sp));
      if (rest.rfind("notin", 0) == 0) {
        r.op = Requirement::Op::kNotIn;
        rest = Trim(rest.substr(5));
      } else if (rest.rfind("in", 0) == 0) {
        r.op = Requirement::Op::kIn;
        rest = Trim(rest.substr(2));
      } else {
        return BadLabelSelector(s);
      }
      // The size check comes first: front() and back() need a character, and the substr below
      // needs two to take off.
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return BadLabelSelector(s);
      // Blanks around a value are dropped, so "(x, y)" gives "x" and "y". An empty "()" gives one
      // empty value, not none.
      for (const std::string& v : SplitOn(rest.substr(1, rest.size() - 2), ','))
        r.values.push_back(Trim(v));
    } else if (term[0] == '!') {
      r.op = Requirement::Op::kNotExists;
      // "!=" is looked for before "=", which it contains; the other way round "app!=x" would get
      // the key "app!".
      r.key = term.substr(1);
    } else if (size_t ne = term.find("!="); ne != std::string::npos) {
      r.op = Requirement::Op::kNe;
      r.key = term.substr(0, ne);
      r.values = {term.substr(ne + 2)};
    } else if (size_t eq = term.find('='); eq != std::string::npos) {
      r.key = term.substr(0, eq);
      // The operator stays at its default, kEq, for both spellings. In "tier==db" the "=" is at 4
      // and the value starts at 6; in "app=x" it is at 3 and the value starts at 4.
      size_t v = term.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1;
      r.values = {term.substr(v)};
    } else {
      r.op = Requirement::Op::kExists;
      r.key = term;
    }
    if (r.key.empty()) return BadLabelSelector(s);
    out.push_back(std::move(r));
  }
  return out;
}

// All requirements have to hold, so an empty list matches everything.
bool Matches(const std::vector<Requirement>& reqs, const json& labels) {
  for (const Requirement& r : reqs) {
    // The key is checked before it is read, because operator[] on a const json must not be given a
    // missing key.
    bool has = labels.is_object() && labels.contains(r.key) && labels[r.key].is_string();
    std::string v = has ? labels[r.key].get<std::string>() : "";
    bool in = has && std::find(r.values.begin(), r.values.end(), v) != r.values.end();
    switch (r.op) {
      case Requirement::Op::kEq:
      case Requirement::Op::kIn:
        if (!in) return false;
        break;
      // A missing key passes both of these: "app!=x" selects an object without the label "app".
      case Requirement::Op::kNe:
      case Requirement::Op::kNotIn:
        if (in) return false;
        break;
      case Requirement::Op::kExists:
        if (!has) return false;
        break;
      case Requirement::Op::kNotExists:
        if (has) return false;
        break;
    }
  }
  return true;
}

// The fields a kind can be selected by, beyond metadata.name and
// metadata.namespace, as JSON pointers into the object.
std::vector<std::pair<std::string, json::json_pointer>> SelectableFields(const std::string& kind) {
  std::vector<std::pair<std::string, json::json_pointer>> out = {
      {"metadata.name", json::json_pointer("/metadata/name")},
      {"metadata.namespace", json::json_pointer("/metadata/namespace")}};
  auto add = [&](std::initializer_list<const char*> fields) {
    for (const char* f : fields) {
      // The dotted name becomes a pointer: "spec.nodeName" reads "/spec/nodeName".
      std::string ptr = "/" + std::string(f);
      std::replace(ptr.begin(), ptr.end(), '.', '/');
      out.emplace_back(f, json::json_pointer(ptr));
    }
  };
  // What `kubectl describe` asks for the events of an object, and what people filter on.
  if (kind == "Event") {
    add({"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
         "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
         "involvedObject.fieldPath", "reason", "reportingComponent", "type"});
    // Added by hand since its name and its place differ: "source" reads /source/component.
    out.emplace_back("source", json::json_pointer("/source/component"));
  }
  if (kind == "Pod") {
    add({"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
         "status.phase", "status.podIP"});
  }
  if (kind == "Secret") add({"type"});
  if (kind == "Node") add({"spec.unschedulable"});
  return out;
}

// Field selectors: the kind's selectable fields, with = / == / !=. A failure
// names the first field the kind cannot be selected by.
Result<std::vector<Requirement>> ParseFieldSelector(const std::string& kind, std::string_view s) {
  Result<std::vector<Requirement>> reqs = ParseLabelSelector(s);
  // A selector that does not parse is reported as an unsupported field too, with its whole text as
  // the name.
  if (!reqs) return FieldNotSupported(s);
  auto fields = SelectableFields(kind);
  for (const Requirement& r : *reqs) {
    bool known =
        std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == r.key; });
    // The set and existence operators are refused even on a known field.
    if (!known || (r.op != Requirement::Op::kEq && r.op != Requirement::Op::kNe)) {
      return FieldNotSupported(r.key);
    }
  }
  return reqs;
}

json FieldsOf(const std::string& kind, const json& obj) {
  json f = json::object();
  for (const auto& [name, ptr] : SelectableFields(kind)) {
    const json v = obj.value(ptr, json());
    // Every field becomes a string, because Matches ignores other types. A boolean true turns into
    // "true", so spec.unschedulable=true can match, and a missing field turns into "", so
    // "status.podIP=" finds pods without an address.
    f[name] = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
  }
  return f;
}

}  // namespace

Result<Selection> ReadSelection(const Request& req, const ResourceType& type) {
  Result<std::vector<Requirement>> labels = ParseLabelSelector(req.Query("labelSelector"));
  if (!labels) return labels.Error();
  Result<std::vector<Requirement>> fields =
      ParseFieldSelector(type.kind, req.Query("fieldSelector"));
  if (!fields) return fields.Error();
  // The moves pick the rvalue operator*, which hands over the vectors without copying them.
  return Selection{*std::move(labels), *std::move(fields), type.kind};
}

bool Selected(const Selection& selection, const json& object) {
  // The object must have "metadata"; "labels" may be missing and then counts as empty. The fields
  // are gathered only when the labels match.
  return Matches(selection.labels, object["metadata"].value("labels", json::object())) &&
         Matches(selection.fields, FieldsOf(selection.kind, object));
}

}  // namespace sim::api
