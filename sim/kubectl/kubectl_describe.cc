// `kubectl describe`, and the imitation's names for what the cluster shows but
// never stores (pods, ReplicaSets, events: sim/model/derived.h). Diagnostics of
// a failed run read these, so they follow the model as everything else does.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "pkg/text/text.h"
#include "sim/kubectl/kubectl.h"
#include "sim/model/derived.h"
#include "sim/model/events.h"
#include "sim/model/manifest.h"
#include "sim/model/table.h"

namespace sim::kubectl {

using nlohmann::json;

namespace {

// "key=value" lines, aligned under the first, or "<none>".
std::string Pairs(const json& map, const char* indent) {
  if (!map.is_object() || map.empty()) return "<none>\n";
  std::string out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    out += fmt::format("{}{}={}\n", out.empty() ? "" : indent, it.key(), value);
  }
  return out;
}

std::string Indented(const std::string& yaml, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (start < yaml.size()) {
    size_t end = yaml.find('\n', start);
    if (end == std::string::npos) end = yaml.size();
    out += prefix + yaml.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Decoded length of a base64 value, as describe shows a Secret's key.
size_t Base64Length(const std::string& s) {
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  return s.size() / 4 * 3 - pad;
}

std::string DescribeOne(const Object& o, const std::vector<Object>& events, int64_t nowMs) {
  const json& b = o.body;
  const json& meta = b.value("metadata", json::object());
  constexpr const char* kIndent = "              ";
  std::string out = fmt::format("Name:         {}\n", o.Name());
  if (o.type->namespaced) out += fmt::format("Namespace:    {}\n", o.Namespace());
  out += fmt::format("Labels:       {}", Pairs(meta.value("labels", json::object()), kIndent));
  out += fmt::format("Annotations:  {}", Pairs(meta.value("annotations", json::object()), kIndent));
  if (o.type->kind == "Secret") {
    // Keys and sizes only: describe never shows a Secret's values.
    out += fmt::format("\nType:  {}\n\nData\n====\n", b.value("type", "Opaque"));
    std::map<std::string, size_t> sizes;
    const json data = b.value("data", json::object());
    for (auto it = data.begin(); it != data.end(); ++it) {
      sizes[it.key()] = it.value().is_string() ? Base64Length(it.value().get<std::string>()) : 0;
    }
    // Sizes line up in one column, as kubectl's tab writer sets them.
    size_t width = 0;
    for (const auto& [key, size] : sizes) width = std::max(width, key.size() + 1);
    for (const auto& [key, size] : sizes) {
      out += fmt::format("{:<{}}  {} bytes\n", key + ":", width, size);
    }
    return out;
  }
  out += fmt::format("API Version:  {}\nKind:         {}\n", b.value("apiVersion", ""),
                     b.value("kind", o.type->kind));
  if (b.contains("spec")) out += "Spec:\n" + Indented(ToYaml(b["spec"]), "  ");
  if (b.contains("status")) out += "Status:\n" + Indented(ToYaml(b["status"]), "  ");
  // The object's events as kubectl sets them: a header, its underline and one
  // row each, every column but the last padded to its widest cell and two blanks.
  std::vector<std::vector<std::string>> rows = {{"Type", "Reason", "Age", "From", "Message"},
                                                {"----", "------", "----", "----", "-------"}};
  for (const Object& e : events) {
    const json& about = e.body["involvedObject"];
    if (about.value("kind", "") != o.type->kind || about.value("name", "") != o.Name()) continue;
    // A repeated event as kubectl words it: "5s (x3 over 2m)".
    std::string age = HumanAge(nowMs - e.createdMs);
    if (int count = e.body.value("count", 1); count > 1) {
      age = fmt::format("{} (x{} over {})", HumanAge(nowMs - LastSeenMs(e)), count, age);
    }
    rows.push_back({e.body.value("type", ""), e.body.value("reason", ""), age,
                    e.body.value("/source/component"_json_pointer, std::string()),
                    e.body.value("message", "")});
  }
  if (rows.size() == 2) return out + "Events:       <none>\n";
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  out += "Events:\n";
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t i = 0; i + 1 < row.size(); ++i) line += fmt::format(" {:<{}} ", row[i], widths[i]);
    out += line + " " + row.back() + "\n";
  }
  return out;
}

}  // namespace

const ResourceType* DerivedType(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const ResourceType* t : DerivedTypes()) {
    if (lower == t->plural || lower == t->singular ||
        (!t->shortNames.empty() && lower == t->shortNames[0])) {
      return t;
    }
  }
  return nullptr;
}

Reply Describe(Cluster& cluster, const Context& ctx, const Parsed& p) {
  const ResourceType* type = nullptr;
  std::vector<std::string> names;
  std::string err;
  if (!Targets(cluster, p.positional, type, names, err)) return Reply::Fail(err);
  cluster.Reconcile(ctx.nowMs);
  std::string ns = p.Namespace();
  std::vector<Object> derived = DerivedObjects(cluster, *type, ns);
  std::vector<const Object*> objects;
  if (IsDerived(*type)) {
    for (const Object& o : derived) objects.push_back(&o);
  } else {
    objects = cluster.List(*type, ns);
  }
  Reply r;
  if (!names.empty()) {
    std::vector<const Object*> picked;
    for (const std::string& name : names) {
      auto it = std::find_if(objects.begin(), objects.end(),
                             [&](const Object* o) { return o->Name() == name; });
      if (it == objects.end()) {
        r.err += NotFound(*type, name);
      } else {
        picked.push_back(*it);
      }
    }
    objects = picked;
  }
  if (objects.empty() && names.empty()) {
    r.err = type->namespaced ? fmt::format("No resources found in {} namespace.\n", ns)
                             : "No resources found\n";
    return r;
  }
  std::vector<Object> events = Events(cluster, ns);
  std::vector<std::string> parts;
  for (const Object* o : objects) parts.push_back(DescribeOne(*o, events, ctx.nowMs));
  r.out = text::Join(parts, "\n\n");
  r.code = r.err.empty() ? 0 : 1;
  return r;
}

}  // namespace sim::kubectl
