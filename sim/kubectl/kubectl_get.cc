// kubectl get: tables, -o json|yaml|name|jsonpath=..., and the faults that
// bend what a query sees (an empty registry status, unreadable JSON).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/text/text.h"
#include "sim/kubectl/jsonpath.h"
#include "sim/kubectl/kubectl.h"
#include "sim/model/columns.h"
#include "sim/model/derived.h"
#include "sim/model/manifest.h"
#include "sim/model/table.h"

namespace sim::kubectl {

using nlohmann::json;

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What a query sees of an object once the scenario's faults bent it.
json Printable(const Cluster& cluster, const Object& o, bool registryQuery) {
  // This is a copy, so what the fault removes below is missing from this answer only and the
  // cluster's object stays whole.
  json body = o.body;
  if (o.type->custom && registryQuery) {
    const FeatureStoreFault* f = cluster.Faults().FeatureStore(o.Namespace(), o.Name());
    // Get counts a named query before it calls this, so the current query is already in the tally.
    // With emptyRegistryQueries at 2, the first and second registry queries find no registry entry
    // and the third finds it.
    if (f != nullptr &&
        cluster.Queries("registry", o.Namespace(), o.Name()) <= f->emptyRegistryQueries &&
        body.contains("status") && body["status"].contains("applied")) {
      body["status"]["applied"]["services"].erase("registry");
    }
  }
  return body;
}

// --sort-by: a JSONPath ("{.lastTimestamp}" or ".lastTimestamp") read from
// each object; the texts compare as kubectl compares timestamps and names.
text::Error SortBy(std::vector<const Object*>& objects, std::string path) {
  // The empty test must come first, since front() on an empty string is undefined.
  // ".lastTimestamp" becomes "{.lastTimestamp}"; a path that already opens with a brace is left
  // alone.
  if (path.empty() || path.front() != '{') path = "{" + path + "}";
  // Every key is worked out before anything moves, so a path that fails on one object returns with
  // the caller's order untouched.
  std::vector<std::pair<std::string, const Object*>> keyed;
  for (const Object* o : objects) {
    JsonPathResult jp = EvalJsonPath(path, o->body);
    if (jp.err) return jp.err;
    keyed.emplace_back(jp.out, o);
  }
  // Only the key texts are compared, never the pointers, so objects with equal keys keep the order
  // in which they were listed.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) objects[i] = keyed[i].second;
  return {};
}

// One marked object is enough to spoil the whole answer; an empty list is never broken.
bool Broken(const Cluster& cluster, const std::vector<const Object*>& objects) {
  return std::any_of(objects.begin(), objects.end(), [&](const Object* o) {
    return cluster.Faults().InvalidJson(o->type->kind, o->Namespace(), o->Name());
  });
}

}  // namespace

namespace {

// The result always has at least one element. "pods,services" is cut at index 4 and scanning
// resumes at 5; "a,,b" keeps an empty middle element.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(s.substr(start, comma - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// "get deployments,services,pods": each type in turn; -o json|yaml gives one
// List of all their items, as kubectl does.
Reply GetEach(Cluster& cluster, const Context& ctx, const Parsed& p) {
  std::string output = p.Value("output");
  bool merged = output == "json" || output == "yaml";
  json items = json::array();
  Reply r;
  for (const std::string& kind : SplitCommas(p.positional[0])) {
    // Each kind goes back through Get on its own copy of the request. The single positional no
    // longer holds a comma, so Get cannot come back here.
    Parsed one = p;
    one.positional = {kind};
    // YAML is also fetched as JSON, because the parts have to be parsed and merged; the merged
    // List is turned into YAML once, at the end.
    if (merged) one.values["output"] = {"json"};
    Reply part = Get(cluster, ctx, one);
    // The first kind that fails ends the command, and what earlier kinds printed is dropped.
    if (part.code != 0) return part;
    r.err += part.err;
    if (!merged) {
      // The extra newline goes only between two parts that both printed something, so a kind
      // without objects leaves no gap.
      r.out += (r.out.empty() || part.out.empty() ? "" : "\n") + part.out;
    } else if (!part.out.empty()) {
      // A kind asked for without names comes back as a List even when it holds one object, so the
      // items can be read the same way each time.
      json doc = json::parse(part.out);
      for (json& item : doc["items"]) items.push_back(std::move(item));
    }
  }
  if (merged) {
    json root{{"apiVersion", "v1"},
              {"items", items},
              {"kind", "List"},
              {"metadata", {{"resourceVersion", ""}}}};
    r.out = output == "json" ? root.dump(4) + "\n" : ToYaml(root);
  }
  return r;
}

}  // namespace

Reply Get(Cluster& cluster, const Context& ctx, const Parsed& p) {
  // Only a lone argument such as "pods,services" is split by kind. "pod/a,b" has a slash and "pods
  // a,b" has two arguments, so both go on to Targets.
  if (p.positional.size() == 1 && p.positional[0].find(',') != std::string::npos &&
      p.positional[0].find('/') == std::string::npos) {
    return GetEach(cluster, ctx, p);
  }
  const ResourceType* type = nullptr;
  std::vector<std::string> names;
  std::string err;
  if (!Targets(cluster, p.positional, type, names, err)) return Reply::Fail(err);
  std::string output = p.Value("output");
  bool all = p.bools.count("all-namespaces") > 0;
  std::string ns = p.Namespace();
  // This is a plain text search of the -o value, so a JSONPath that mentions registry anywhere
  // counts as a registry query.
  bool registryQuery = text::Contains(output, "registry");
  // Counting has to precede Printable, which compares the tally with the fault's limit. A listing
  // without names counts nothing.
  for (const std::string& name : names) {
    cluster.CountQuery(Lower(type->kind), ns, name);
    if (type->custom && registryQuery) cluster.CountQuery("registry", ns, name);
  }
  cluster.Reconcile(ctx.nowMs);

  Reply r;
  std::vector<const Object*> objects;
  // Owns the derived objects that `listed` and `objects` point into. It is filled completely
  // before any pointer is taken and must live until the output is built.
  std::vector<Object> derived;
  std::vector<const Object*> listed;
  if (IsDerived(*type)) {
    derived = DerivedObjects(cluster, *type, all ? "" : ns);
    for (const Object& o : derived) listed.push_back(&o);
  } else {
    listed = cluster.List(*type, all ? "" : ns);
  }
  auto find = [&](const std::string& name) -> const Object* {
    for (const Object* o : listed) {
      if (o->Name() == name && (all || !type->namespaced || o->Namespace() == ns)) return o;
    }
    return nullptr;
  };
  if (names.empty()) {
    objects = listed;
  } else {
    // Objects follow the order of the names on the command line. A missing name adds an error but
    // does not stop the others from being printed.
    for (const std::string& name : names) {
      if (const Object* o = find(name)) {
        objects.push_back(o);
      } else if (!p.bools.count("ignore-not-found")) {
        r.err += NotFound(*type, name);
      }
    }
  }
  // The status is settled before "No resources found" is added to err below, so an empty listing
  // still exits 0 while a missing name exits 1.
  r.code = r.err.empty() ? 0 : 1;
  if (std::string sortBy = p.Value("sort-by"); !sortBy.empty()) {
    if (text::Error sortErr = SortBy(objects, sortBy)) {
      return Reply::Fail(fmt::format("error: {}\n", sortErr));
    }
  }
  json items = json::array();
  for (const Object* o : objects) items.push_back(Printable(cluster, *o, registryQuery));
  // A bare object is printed only when exactly one name was asked for and found. Two names with
  // one found, or a listing of one object, still give a List.
  json root = names.size() == 1 && items.size() == 1
                  ? items[0]
                  : json{{"apiVersion", "v1"},
                         {"items", items},
                         {"kind", "List"},
                         {"metadata", {{"resourceVersion", ""}}}};
  if (output.empty() || output == "wide") {
    if (objects.empty()) {
      if (names.empty()) {
        r.err += type->namespaced && !all ? fmt::format("No resources found in {} namespace.\n", ns)
                                          : "No resources found\n";
      }
      return r;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header = Columns(*type, output == "wide");
    if (all && type->namespaced) header.insert(header.begin(), "NAMESPACE");
    if (!p.bools.count("no-headers")) rows.push_back(header);
    for (const Object* o : objects) {
      std::vector<std::string> row = Cells(*o, ctx.nowMs, output == "wide");
      // Uses the same condition as the NAMESPACE header above; changing one without the other
      // would shift the cells against their titles.
      if (all && type->namespaced) row.insert(row.begin(), o->Namespace());
      rows.push_back(row);
    }
    r.out = FormatTable(rows, 3);
  } else if (output == "json") {
    // When none of the requested names was found, only the errors are returned. A listing without
    // names does print its List, with empty items.
    if (!names.empty() && objects.empty()) return r;
    r.out = root.dump(4) + "\n";
    // A torn answer, as from a proxy that cut the stream.
    if (Broken(cluster, objects)) r.out = r.out.substr(0, r.out.size() / 2);
  } else if (output == "yaml") {
    if (!names.empty() && objects.empty()) return r;
    r.out = ToYaml(root);
  } else if (output == "name") {
    for (const Object* o : objects) r.out += fmt::format("{}/{}\n", type->GroupKind(), o->Name());
  } else if (output.rfind("jsonpath=", 0) == 0) {
    if (!names.empty() && objects.empty()) return r;
    // Nine is the length of "jsonpath=". The path starts at the object itself for one found name
    // and at the List otherwise, where it has to go through .items.
    JsonPathResult jp = EvalJsonPath(output.substr(9), root);
    if (jp.err) return Reply::Fail(fmt::format("error: {}\n", jp.err));
    r.out = jp.out;
  } else {
    return Reply::Fail(fmt::format(
        "error: unable to match a printer suitable for the output format {}, allowed formats "
        "are: json,jsonpath,name,wide,yaml\n",
        text::Quote(output)));
  }
  return r;
}

}  // namespace sim::kubectl
