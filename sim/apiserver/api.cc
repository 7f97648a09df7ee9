/*
 * Answers Kubernetes API requests from the state of a simulated cluster. Handle turns the path
 * into a route, looks up the resource type and passes both on to the code for discovery, OpenAPI,
 * reads, writes or logs, each of which gives back a finished Response. Create, Update and Patch
 * share Normalize and Store, while reads take objects from FindServed and ListServed, which cover
 * stored and synthesized ones alike. A watch needs StartWatch first, to fill a Watch from the
 * request, and then repeated WatchEvents calls, which compare the cluster with what that Watch
 * last saw. Helpers that return an optional Response use it for refusals: an empty one means carry
 * on.
 */
#include "sim/apiserver/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "pkg/text/text.h"
#include "sim/apiserver/objects.h"
#include "sim/apiserver/openapi_v2.h"
#include "sim/model/columns.h"
#include "sim/model/workload.h"

namespace sim::api {

using nlohmann::json;

namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler dump would
// throw on such bytes, which can come from stored objects or from a name echoed in an error.
Response Json(int status, const json& body) {
  return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Response NotFoundPath() {
  return Status(404, "NotFound", "the server could not find the requested resource");
}

// The "kind" detail carries the plural resource name, as Kubernetes does in its Status details,
// and not t.kind.
Response NotFoundObject(const ResourceType& t, const std::string& name) {
  return Status(404, "NotFound",
                fmt::format("{} {} not found", t.GroupResource(), text::Quote(name)),
                {{"name", name}, {"group", t.group}, {"kind", t.plural}});
}

Response MethodNotAllowed() {
  return Status(405, "MethodNotAllowed",
                "the server does not allow this method on the requested resource");
}

// ---- discovery ----

std::vector<std::string> Verbs(const ResourceType& t) {
  // Must agree with Handle, which answers 405 to anything but GET on a synthesized type.
  if (IsSynthesized(t)) return {"get", "list", "watch"};
  std::vector<std::string> v = {"create", "delete", "get", "list", "patch", "update", "watch"};
  if (t.kind != "Namespace") v.insert(v.begin() + 1, "deletecollection");
  return v;
}

json LegacyResource(const ResourceType& t) {
  json r = {{"name", t.plural}, {"singularName", t.singular}, {"namespaced", t.namespaced},
            {"kind", t.kind},   {"verbs", Verbs(t)},          {"storageVersionHash", ""}};
  if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
  if (t.kind == "Deployment") r["categories"] = {"all"};
  return r;
}

struct GroupVersion {
  std::string group;
  std::string version;
};

// Collects the distinct group and version pairs in the order in which the served types first show
// them. Duplicates are judged by the pair, so a group served in two versions gives two entries.
std::vector<GroupVersion> GroupVersions(const Cluster& cluster) {
  std::vector<GroupVersion> out;
  for (const ResourceType* t : ServedTypes(cluster)) {
    bool known = std::any_of(out.begin(), out.end(), [&](const GroupVersion& gv) {
      return gv.group == t->group && gv.version == t->version;
    });
    if (!known) out.push_back({t->group, t->version});
  }
  return out;
}

// Lists the types of one group and version, with subresources as entries of their own named
// plural/sub, such as "pods/log". A pair nobody serves would give an empty list and not an error,
// so Handle checks the pair against GroupVersions before it calls this.
json ResourceList(const Cluster& cluster, const std::string& group, const std::string& version) {
  json list = {{"kind", "APIResourceList"},
               {"apiVersion", "v1"},
               {"groupVersion", group.empty() ? version : group + "/" + version},
               {"resources", json::array()}};
  for (const ResourceType* t : ServedTypes(cluster)) {
    if (t->group != group || t->version != version) continue;
    list["resources"].push_back(LegacyResource(*t));
    if (t->kind == "Pod") {
      list["resources"].push_back({{"name", "pods/log"},
                                   {"singularName", ""},
                                   {"namespaced", true},
                                   {"kind", "Pod"},
                                   {"verbs", {"get"}}});
      list["resources"].push_back({{"name", "pods/exec"},
                                   {"singularName", ""},
                                   {"namespaced", true},
                                   {"kind", "PodExecOptions"},
                                   {"verbs", {"create", "get"}}});
    }
    if (t->kind == "Deployment" || t->kind == "Job" || t->custom || t->kind == "Namespace") {
      list["resources"].push_back({{"name", t->plural + "/status"},
                                   {"singularName", ""},
                                   {"namespaced", t->namespaced},
                                   {"kind", t->kind},
                                   {"verbs", {"get", "patch", "update"}}});
    }
  }
  return list;
}

json GroupJson(const std::string& group, const std::string& version) {
  json gv = {{"groupVersion", group + "/" + version}, {"version", version}};
  return {{"name", group}, {"versions", {gv}}, {"preferredVersion", gv}};
}

// The aggregated form (one request for all groups), newer clients' first choice.
json Aggregated(const Cluster& cluster, bool legacy, const std::string& apiVersion) {
  json items = json::array();
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    // The core group has the empty name and is served under /api, so the legacy request keeps just
    // that group and the other request keeps the named ones.
    if (gv.group.empty() != legacy) continue;
    json resources = json::array();
    for (const ResourceType* t : ServedTypes(cluster)) {
      if (t->group != gv.group || t->version != gv.version) continue;
      json r = {{"resource", t->plural},
                {"responseKind", {{"group", t->group}, {"version", t->version}, {"kind", t->kind}}},
                {"scope", t->namespaced ? "Namespaced" : "Cluster"},
                {"singularResource", t->singular},
                {"verbs", Verbs(*t)}};
      if (!t->shortNames.empty()) r["shortNames"] = t->shortNames;
      json subs = json::array();
      if (t->kind == "Pod") {
        subs.push_back({{"subresource", "log"},
                        {"responseKind", {{"group", ""}, {"version", ""}, {"kind", "string"}}},
                        {"verbs", {"get"}}});
        subs.push_back(
            {{"subresource", "exec"},
             {"responseKind", {{"group", ""}, {"version", "v1"}, {"kind", "PodExecOptions"}}},
             {"verbs", {"create", "get"}}});
      }
      if (!subs.empty()) r["subresources"] = subs;
      resources.push_back(r);
    }
    items.push_back(
        {{"metadata", {{"name", gv.group}, {"creationTimestamp", nullptr}}},
         {"versions",
          {{{"version", gv.version}, {"resources", resources}, {"freshness", "Current"}}}}});
  }
  return {{"kind", "APIGroupDiscoveryList"},
          {"apiVersion", apiVersion},
          {"metadata", json::object()},
          {"items", items}};
}

// The aggregated discovery version the client accepts first, or "".
std::string AggregatedVersion(const std::string& accept) {
  for (const std::string& part : SplitOn(accept, ',')) {
    if (part.find("as=APIGroupDiscoveryList") == std::string::npos) continue;
    // v2beta1 has to be tested first, because "v=v2" is also found inside "v=v2beta1" and would
    // name the wrong version.
    if (part.find("v=v2beta1") != std::string::npos) return "v2beta1";
    if (part.find("v=v2") != std::string::npos) return "v2";
  }
  return "";
}

// Serves both /api and /apis. An Accept header that asks for the aggregated list gets all groups
// with their resources in one answer; otherwise the client gets a bare list of versions or groups
// and has to ask for the resources of each one separately.
Response Discovery(const Cluster& cluster, const Request& req, const Route& route) {
  std::string agg = AggregatedVersion(req.accept);
  bool legacy = route.kind == Route::Kind::kLegacyVersions;
  if (!agg.empty()) {
    Response r = Json(200, Aggregated(cluster, legacy, "apidiscovery.k8s.io/" + agg));
    // The parameters tell the client which form it got. With plain application/json it would read
    // the body as the older, unaggregated list.
    r.contentType =
        fmt::format("application/json;g=apidiscovery.k8s.io;v={};as=APIGroupDiscoveryList", agg);
    return r;
  }
  if (legacy) {
    return Json(200, {{"kind", "APIVersions"},
                      {"versions", {"v1"}},
                      {"serverAddressByClientCIDRs",
                       {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}});
  }
  json groups = json::array();
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    // The core group has no place in an APIGroupList; clients find it through the legacy version
    // list.
    if (!gv.group.empty()) groups.push_back(GroupJson(gv.group, gv.version));
  }
  return Json(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
}

// ---- OpenAPI v3: enough for clients to learn that the server validates fields ----

std::string GvPath(const GroupVersion& gv) {
  // Gives "api/v1" for the core group and "apis/apps/v1" for a named one. There is no leading
  // slash, because the OpenAPI root uses these texts as keys.
  return gv.group.empty() ? "api/" + gv.version : "apis/" + gv.group + "/" + gv.version;
}

// Each entry's URL carries the cluster's version as 16 hex digits, so version 42 ends in
// hash=000000000000002A. When the version moves on, the URL changes too, and a client that caches
// documents by URL fetches a new one.
json OpenApiRoot(const Cluster& cluster) {
  json paths = json::object();
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    std::string p = GvPath(gv);
    paths[p] = {
        {"serverRelativeURL", fmt::format("/openapi/v3/{}?hash={:016X}", p, cluster.Version())}};
  }
  return {{"paths", paths}};
}

// Describes the operations of each stored type in one group and version. The parameter list is
// what clients look at: finding fieldValidation under a patch operation tells them that they can
// leave the field checks to the server. The schemas are open objects without any field
// descriptions.
json OpenApiDoc(const Cluster& cluster, const std::string& group, const std::string& version) {
  json params = {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                 {{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                 {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}}};
  json paths = json::object();
  json schemas = json::object();
  std::string prefix = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  for (const ResourceType* t : ServedTypes(cluster)) {
    // Synthesized types take no writes, so there are no write parameters to announce for them.
    if (t->group != group || t->version != version || IsSynthesized(*t)) continue;
    json gvk = {{"group", group}, {"version", version}, {"kind", t->kind}};
    // The name only has to be the same here and in the schemas below, where the reference points:
    // a ConfigMap in the core group becomes core.v1.ConfigMap.
    std::string ref = fmt::format("{}.{}.{}", group.empty() ? "core" : group, version, t->kind);
    json ok = {
        {"200",
         {{"description", "OK"},
          {"content",
           {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + ref}}}}}}}}}};
    json op = {{"x-kubernetes-group-version-kind", gvk}, {"parameters", params}, {"responses", ok}};
    std::string base =
        t->namespaced ? prefix + "/namespaces/{namespace}/" + t->plural : prefix + "/" + t->plural;
    json item = {{"get", op}, {"put", op}, {"patch", op}, {"delete", op}};
    item["patch"]["x-kubernetes-action"] = "patch";
    paths[base + "/{name}"] = item;
    paths[base] = {{"post", op}};
    schemas[ref] = {{"type", "object"},
                    {"x-kubernetes-group-version-kind", json::array({gvk})},
                    {"x-kubernetes-preserve-unknown-fields", true}};
  }
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.33.0"}}},
          {"paths", paths},
          {"components", {{"schemas", schemas}}}};
}

// ---- selectors ----

struct Requirement {
  // A key with an operator and the values to compare with. Equality and inequality hold exactly
  // one value, the set operators hold the list from the parentheses, and the two existence
  // operators leave it empty.
  std::string key;
  enum class Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists } op = Op::kEq;
  std::vector<std::string> values;
};

std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(' ');
  if (a == s.npos) return "";
  size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

// Works in two passes: first it cuts the text at commas outside parentheses, then it reads each
// term. "app in (a, b),tier!=db,!old" thus gives three requirements and not four. Blank text gives
// an empty list, which Matches lets everything through; a malformed term gives nullopt for the
// whole selector.
std::optional<std::vector<Requirement>> ParseLabelSelector(std::string_view s) {
  std::vector<Requirement> out;
  std::vector<std::string> terms;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Catches a closing parenthesis that comes before its opening one, as in ")a(", which the
    // final depth of zero would not show.
    if (depth < 0) return std::nullopt;
    if (c == ',' && depth == 0) {
      terms.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (depth != 0) return std::nullopt;
  // A blank selector adds no term, but once a comma has been seen the last piece is added even if
  // it is blank, so that "a=b," reaches the check for empty terms and is refused.
  if (!Trim(cur).empty() || !terms.empty()) terms.push_back(cur);
  for (const std::string& raw : terms) {
    std::string term = Trim(raw);
    if (term.empty()) return std::nullopt;
    Requirement r;
    size_t sp = term.find(' ');
    // A blank inside the trimmed term marks the set form: the key stands before it, and the
    // operator and the list after it.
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
        return std::nullopt;
      }
      // The size test comes first because a lone "(" would make the length size - 2 below wrap
      // around. "(a, b)" loses its parentheses, is split at the comma and trimmed, and gives a and
      // b.
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
      for (const std::string& v : SplitOn(rest.substr(1, rest.size() - 2), ','))
        r.values.push_back(Trim(v));
    } else if (term[0] == '!') {
      r.op = Requirement::Op::kNotExists;
      r.key = term.substr(1);
    } else if (size_t ne = term.find("!="); ne != std::string::npos) {
      // Has to be tried before the plain = branch, which would also find its sign in "tier!=db"
      // and take "tier!" for the key.
      r.op = Requirement::Op::kNe;
      r.key = term.substr(0, ne);
      r.values = {term.substr(ne + 2)};
    } else if (size_t eq = term.find('='); eq != std::string::npos) {
      r.key = term.substr(0, eq);
      // "app=web" has its sign at 3 and the value starts at 4; in "app==web" it starts at 5. For
      // "app=" the value is the empty text, which is allowed.
      size_t v = term.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1;
      r.values = {term.substr(v)};
    } else {
      r.op = Requirement::Op::kExists;
      r.key = term;
    }
    // Covers the forms in which nothing stands before the operator, such as "=x", and a lone "!".
    if (r.key.empty()) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

// All requirements must hold, so the first one that fails decides, and an empty list matches any
// object. A missing label fails = and in but passes != and notin: "tier!=db" also selects objects
// without a tier label.
bool Matches(const std::vector<Requirement>& reqs, const json& labels) {
  for (const Requirement& r : reqs) {
    // The order of the tests matters: indexing a const json object with a key it lacks is
    // undefined, so contains has to come first. A label whose value is not a string counts as
    // missing.
    bool has = labels.is_object() && labels.contains(r.key) && labels[r.key].is_string();
    std::string v = has ? labels[r.key].get<std::string>() : "";
    bool in = has && std::find(r.values.begin(), r.values.end(), v) != r.values.end();
    switch (r.op) {
      case Requirement::Op::kEq:
      case Requirement::Op::kIn:
        if (!in) return false;
        break;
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
  // Derives the pointer from the field's own name: "spec.nodeName" becomes "/spec/nodeName". A
  // field whose name differs from its place in the object has to be added by hand, as "source" is
  // below.
  auto add = [&](std::initializer_list<const char*> fields) {
    for (const char* f : fields) {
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
    out.emplace_back("source", json::json_pointer("/source/component"));
  }
  if (kind == "Pod") {
    add({"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
         "status.phase", "status.podIP"});
  }
  if (kind == "Secret") add({"type"});
  return out;
}

// Field selectors: the kind's selectable fields, with = / == / !=. An error
// names the first field the kind cannot be selected by.
std::optional<std::vector<Requirement>> ParseFieldSelector(const std::string& kind,
                                                           std::string_view s, std::string& bad) {
  // Borrows the label syntax and then narrows it: set and existence terms parse, but are refused
  // by the operator check in the loop. In that case bad is the key; when the text does not parse
  // at all, it is the whole selector.
  auto reqs = ParseLabelSelector(s);
  if (!reqs) {
    bad = std::string(s);
    return std::nullopt;
  }
  auto fields = SelectableFields(kind);
  for (const Requirement& r : *reqs) {
    bool known =
        std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == r.key; });
    if (!known || (r.op != Requirement::Op::kEq && r.op != Requirement::Op::kNe)) {
      bad = r.key;
      return std::nullopt;
    }
  }
  return reqs;
}

// Flattens the selectable fields into one object of strings, the same shape as a label map, so
// that Matches serves both kinds of selector. Values of other types are compared by their JSON
// text, so the number 3 matches "3". Because an absent field is present here as "",
// "spec.nodeName=" picks the pods that have no node.
json FieldsOf(const std::string& kind, const json& obj) {
  json f = json::object();
  for (const auto& [name, ptr] : SelectableFields(kind)) {
    const json v = obj.value(ptr, json());
    // A field that is absent selects as the empty string, as on a real server.
    f[name] = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
  }
  return f;
}

// Both selectors of a request in parsed form. The kind travels with them because Selected needs it
// to know which fields to pull out of an object.
struct Selection {
  std::vector<Requirement> labels;
  std::vector<Requirement> fields;
  std::string kind;
};

// Parses both selectors before it writes to sel, so a refusal leaves sel as it was. A selector
// that is missing from the query must come through as blank text to mean no restriction.
std::optional<Response> ReadSelection(const Request& req, const ResourceType& t, Selection& sel) {
  auto labels = ParseLabelSelector(req.Query("labelSelector"));
  if (!labels) {
    return Status(400, "BadRequest",
                  fmt::format("unable to parse requirement: invalid label selector {}",
                              text::Quote(req.Query("labelSelector"))));
  }
  std::string bad;
  auto fields = ParseFieldSelector(t.kind, req.Query("fieldSelector"), bad);
  if (!fields) return Status(400, "BadRequest", fmt::format("field label not supported: {}", bad));
  sel.labels = std::move(*labels);
  sel.fields = std::move(*fields);
  sel.kind = t.kind;
  return std::nullopt;
}

bool Selected(const Selection& sel, const json& obj) {
  // The object must have a metadata member, since indexing a const json object does not create
  // one. Labels are optional and default to an empty map.
  return Matches(sel.labels, obj["metadata"].value("labels", json::object())) &&
         Matches(sel.fields, FieldsOf(sel.kind, obj));
}

// ---- reads ----

bool WantsTable(const Request& req) { return req.accept.find("as=Table") != std::string::npos; }

// Rows carry the object's metadata, the whole object (includeObject=Object, as
// `get --sort-by` asks, to sort by any field) or nothing (None).
json TableOf(const Request& req, const ResourceType& t, const std::vector<Served>& objs,
             const Cluster& cluster, int64_t nowMs) {
  // Without the parameter the rows carry metadata only. The loop below treats any value other than
  // "Object" and "None" the same way.
  std::string include = req.Query("includeObject", "Metadata");
  json cols = json::array();
  for (const std::string& c : Columns(t)) {
    bool name = c == "NAME";
    cols.push_back({{"name", c},
                    {"type", "string"},
                    {"format", name ? "name" : ""},
                    {"description", ""},
                    {"priority", 0}});
  }
  json rows = json::array();
  for (const Served& s : objs) {
    // Clients pair cells with columns by position, so Cells has to give its values in the order in
    // which Columns names them.
    json row = {{"cells", Cells(s.AsObject(), nowMs)}};
    if (include == "Object") {
      row["object"] = s.body;
    } else if (include != "None") {
      row["object"] = {{"kind", "PartialObjectMetadata"},
                       {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", s.body["metadata"]}};
    }
    rows.push_back(std::move(row));
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", std::to_string(cluster.Version())}}},
          {"columnDefinitions", cols},
          {"rows", rows}};
}

Response Get(const Cluster& cluster, const Request& req, const ResourceType& t, const Route& route,
             int64_t nowMs) {
  std::optional<Served> s = FindServed(cluster, t, route.ns, route.name, nowMs);
  if (!s) return NotFoundObject(t, route.name);
  if (WantsTable(req)) return Json(200, TableOf(req, t, {*s}, cluster, nowMs));
  return Json(200, s->body);
}

// Refuses a bad selector before it reads any objects, then filters the served objects and answers
// as a table or as a typed list. The list carries the cluster's version as its resourceVersion,
// which a client can hand to a watch to continue from this point.
Response List(const Cluster& cluster, const Request& req, const ResourceType& t, const Route& route,
              int64_t nowMs) {
  Selection sel;
  if (auto bad = ReadSelection(req, t, sel)) return *bad;
  std::vector<Served> objs;
  for (Served& s : ListServed(cluster, t, route.ns, nowMs)) {
    if (Selected(sel, s.body)) objs.push_back(std::move(s));
  }
  if (WantsTable(req)) return Json(200, TableOf(req, t, objs, cluster, nowMs));
  json items = json::array();
  for (Served& s : objs) {
    // Items of a typed list leave out apiVersion and kind, because the list's own kind tells them.
    // The table answer is made before this point, so its rows still have the full bodies.
    s.body.erase("apiVersion");
    s.body.erase("kind");
    items.push_back(std::move(s.body));
  }
  return Json(200, {{"kind", t.kind + "List"},
                    {"apiVersion", t.ApiVersion()},
                    {"metadata", {{"resourceVersion", std::to_string(cluster.Version())}}},
                    {"items", items}});
}

// ---- writes ----

std::optional<Response> ParseBody(const Request& req, json& out) {
  // With exceptions switched off, broken JSON comes back as a discarded value instead of a throw,
  // and both ways to fail end in the same 400.
  out = json::parse(req.body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    return Status(400, "BadRequest", "the request body is not a JSON object");
  }
  return std::nullopt;
}

// Fills what the URL says and checks that the body agrees with it.
std::optional<Response> Normalize(json& body, const ResourceType& t, const Route& route) {
  if (!body.contains("apiVersion")) body["apiVersion"] = t.ApiVersion();
  if (!body.contains("kind")) body["kind"] = t.kind;
  // The defaults were filled in just above, so this refuses only what the client wrote itself, or
  // changed by a patch.
  if (body["apiVersion"] != t.ApiVersion() || body["kind"] != t.kind) {
    return Status(
        400, "BadRequest",
        fmt::format("the API version in the data ({}) does not match the expected API "
                    "version ({})",
                    body["apiVersion"].is_string() ? body["apiVersion"].get<std::string>() : "",
                    t.ApiVersion()));
  }
  if (!body.contains("metadata") || !body["metadata"].is_object())
    body["metadata"] = json::object();
  json& meta = body["metadata"];
  if (t.namespaced) {
    std::string own = meta.value("namespace", "");
    if (!own.empty() && own != route.ns) {
      return Status(400, "BadRequest",
                    "the namespace of the provided object does not match the namespace sent on "
                    "the request");
    }
    // Written even when the body named no namespace, so that a namespaced object goes into the
    // cluster with its namespace set.
    meta["namespace"] = route.ns;
  }
  if (!meta.contains("name") || !meta["name"].is_string() ||
      meta["name"].get<std::string>().empty()) {
    return Status(422, "Invalid",
                  fmt::format("{} {} is invalid: metadata.name: Required value: name or "
                              "generateName is required",
                              t.kind, text::Quote("")));
  }
  // A create goes to the collection and has no name in its URL. For an update or a patch this
  // check stops the request from renaming the object.
  if (!route.name.empty() && meta["name"] != route.name) {
    return Status(400, "BadRequest", "the name of the object does not match the name on the URL");
  }
  return std::nullopt;
}

// The common end of Create, Update and Patch; the body must have been through Normalize, since the
// name is read here without a check. The last parameter is the HTTP status for success: 201 from
// Create, 200 from the other two.
Response Store(Cluster& cluster, const ResourceType& t, json body, const Route& route,
               int64_t nowMs, int created) {
  // Copied out now, because the body is moved into Apply and the name is needed again for the
  // lookup.
  std::string name = body["metadata"]["name"];
  if (t.namespaced && cluster.Find(NamespaceType(), "", route.ns) == nullptr) {
    return Status(404, "NotFound", fmt::format("namespaces {} not found", text::Quote(route.ns)),
                  {{"name", route.ns}, {"kind", "namespaces"}});
  }
  // Kubernetes puts this label on each namespace itself, and label selectors use it to pick a
  // namespace by name. Setting it here also restores it when an update or patch has dropped it.
  if (t.kind == "Namespace") body["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
  ApplyResult r = cluster.Apply(std::move(body), route.ns, nowMs);
  if (r.err) return Status(400, "BadRequest", r.err.Message());
  // Reconciling comes before the lookup so that the answer shows the object as the cluster has it
  // after the change, and not merely the body that was sent.
  cluster.Reconcile(nowMs);
  std::optional<Served> s = FindServed(cluster, t, route.ns, name, nowMs);
  if (!s) return Status(500, "InternalError", "the object vanished after it was stored");
  return Json(created, s->body);
}

// Checks in a fixed order: body, agreement with the URL, duplicate name, dry run. Nothing in the
// cluster changes before these have passed. A Job owned by a CronJob is then made by the cluster,
// and anything else goes through Store.
Response Create(Cluster& cluster, const Request& req, const ResourceType& t, const Route& route,
                int64_t nowMs) {
  json body;
  if (auto bad = ParseBody(req, body)) return *bad;
  if (auto bad = Normalize(body, t, route)) return *bad;
  std::string name = body["metadata"]["name"];
  if (cluster.Find(t, route.ns, name) != nullptr) {
    return Status(409, "AlreadyExists",
                  fmt::format("{} {} already exists", t.GroupResource(), text::Quote(name)),
                  {{"name", name}, {"group", t.group}, {"kind", t.plural}});
  }
  // Answers with the normalized body and stores nothing. It stands after the duplicate check, so a
  // dry run reports a conflict just as the real request would.
  if (req.Query("dryRun") == "All") return Json(201, body);
  // A Job made from a CronJob: the model knows the rest.
  if (t.kind == "Job") {
    for (const json& ref : body["metadata"].value("ownerReferences", json::array())) {
      if (ref.value("kind", "") != "CronJob") continue;
      // Leaving the loop hands the request to Store, which answers the missing namespace with its
      // usual 404.
      if (cluster.Find(NamespaceType(), "", route.ns) == nullptr) break;
      if (auto err = cluster.CreateJobFromCronJob(route.ns, ref.value("name", ""), name, nowMs)) {
        return Status(404, "NotFound", err.Message());
      }
      cluster.Reconcile(nowMs);
      return Json(201, FindServed(cluster, t, route.ns, name, nowMs)->body);
    }
  }
  return Store(cluster, t, std::move(body), route, nowMs, 201);
}

// A JSON merge patch: null removes a key, an object merges key by key, and any other value
// replaces what was there. Patching {"a":1,"b":{"c":2}} with {"a":null,"b":{"d":3}} gives
// {"b":{"c":2,"d":3}}. Lists are replaced whole.
void MergePatch(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      // Indexing creates a missing key as null, and the call then turns it into an object if the
      // patch has one. Going through the call, instead of copying the patch, keeps nested nulls
      // out of the result.
      MergePatch(target[it.key()], it.value());
    }
  }
}

// An empty list does not count as named. A patch that holds [] therefore replaces the target's
// list instead of merging nothing into it.
bool NamedList(const json& list) {
  return list.is_array() && !list.empty() &&
         std::all_of(list.begin(), list.end(),
                     [](const json& e) { return e.is_object() && e.contains("name"); });
}

// Strategic merge: a merge patch where lists of named items merge by name and
// "$"-directives steer deletions; enough for what clients compute from manifests.
void StrategicMerge(json& target, const json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  // Leaves null in the target. When the directive stands at the top of the patch, Patch sees a
  // body that is no longer an object and answers 400.
  if (patch.value("$patch", "") == "delete") {
    target = nullptr;
    return;
  }
  if (patch.value("$patch", "") == "replace") {
    target = patch;
    target.erase("$patch");
    return;
  }
  if (!target.is_object()) target = json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    // Keys that begin with $ are instructions to the merge and must not end up as fields of the
    // stored object.
    if (!key.empty() && key[0] == '$') continue;
    if (key.rfind("$setElementOrder/", 0) == 0 || key.rfind("$deleteFromPrimitiveList/", 0) == 0)
      continue;
    const json& v = it.value();
    if (v.is_null()) {
      target.erase(key);
    } else if (v.is_array() && NamedList(v) && target.contains(key) && NamedList(target[key])) {
      // Takes the patch items one by one. Containers a and b patched with a (new image) and c give
      // a with the new image, b untouched and c appended; order in the target is kept.
      json& list = target[key];
      for (const json& item : v) {
        // Looked up afresh for each item, because erasing from or appending to the list makes
        // earlier iterators invalid.
        auto hit = std::find_if(list.begin(), list.end(),
                                [&](const json& e) { return e["name"] == item["name"]; });
        if (item.value("$patch", "") == "delete") {
          if (hit != list.end()) list.erase(hit);
        } else if (hit != list.end()) {
          StrategicMerge(*hit, item);
        } else {
          // Merging into a null value, rather than pushing the item as it is, strips directives
          // and nulls from the new entry.
          json fresh;
          StrategicMerge(fresh, item);
          list.push_back(fresh);
        }
      }
    } else {
      StrategicMerge(target[key], v);
    }
  }
}

// Patches a copy of the stored body and sends the result through the same checks as a full update.
// A refused patch thus leaves the stored object untouched.
Response Patch(Cluster& cluster, const Request& req, const ResourceType& t, const Route& route,
               int64_t nowMs) {
  const Object* existing = cluster.Find(t, route.ns, route.name);
  if (existing == nullptr) return NotFoundObject(t, route.name);
  json patch = json::parse(req.body, nullptr, false);
  if (patch.is_discarded()) return Status(400, "BadRequest", "the patch is not valid JSON");
  json body = existing->body;
  // Drops parameters such as "; charset=utf-8". Without a semicolon find gives npos, and substr
  // then keeps the whole text.
  std::string type = req.contentType.substr(0, req.contentType.find(';'));
  if (type == "application/merge-patch+json") {
    MergePatch(body, patch);
  } else if (type == "application/strategic-merge-patch+json") {
    // Kubernetes does not offer strategic merge for custom resources either; clients take the 415
    // as the cue to send a merge patch.
    if (t.custom) {
      return Status(415, "UnsupportedMediaType",
                    "strategic merge patch is not supported for custom resources");
    }
    StrategicMerge(body, patch);
  } else {
    return Status(415, "UnsupportedMediaType",
                  fmt::format("the body of the request was in an unknown format - accepted media "
                              "types include: application/merge-patch+json, "
                              "application/strategic-merge-patch+json; got {}",
                              type));
  }
  if (!body.is_object()) return Status(400, "BadRequest", "the patch removed the whole object");
  if (auto bad = Normalize(body, t, route)) return *bad;
  return Store(cluster, t, std::move(body), route, nowMs, 200);
}

Response Update(Cluster& cluster, const Request& req, const ResourceType& t, const Route& route,
                int64_t nowMs) {
  // A PUT to an unknown name is refused and does not create the object.
  if (cluster.Find(t, route.ns, route.name) == nullptr) return NotFoundObject(t, route.name);
  json body;
  if (auto bad = ParseBody(req, body)) return *bad;
  if (auto bad = Normalize(body, t, route)) return *bad;
  return Store(cluster, t, std::move(body), route, nowMs, 200);
}

// Reads the object first, since after the deletion there would be nothing left to put in the
// answer. The reply is that last body with a deletion time added.
Response Delete(Cluster& cluster, const ResourceType& t, const Route& route, int64_t nowMs) {
  std::optional<Served> s = FindServed(cluster, t, route.ns, route.name, nowMs);
  if (!s) return NotFoundObject(t, route.name);
  json body = s->body;
  cluster.Delete(t, route.ns, route.name);
  body["metadata"]["deletionTimestamp"] = Rfc3339(nowMs);
  // A namespace answers as Terminating; the model removes it and its objects at once.
  if (t.kind == "Namespace") body["status"] = {{"phase", "Terminating"}};
  return Json(200, body);
}

// ---- pods: logs and exec ----

std::optional<Served> PodOf(const Cluster& cluster, const Route& route, int64_t nowMs) {
  return FindServed(cluster, PodType(), route.ns, route.name, nowMs);
}

}  // namespace

// Builds the Status object that Kubernetes clients expect for a failure. The code appears both as
// the HTTP status and in the body, and null details leave the key out altogether.
Response Status(int code, const std::string& reason, const std::string& message,
                const json& details) {
  json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason},
            {"code", code}};
  if (!details.is_null()) s["details"] = details;
  return Json(code, s);
}

// Tells a watch from a list, which share method and path and differ just in the query. A watch
// parameter on a single object does not count.
bool IsWatch(const Request& req, const Route& route) {
  std::string w = req.Query("watch");
  return req.method == "GET" && route.kind == Route::Kind::kCollection && (w == "true" || w == "1");
}

bool IsFollow(const Request& req, const Route& route) {
  return req.method == "GET" && route.kind == Route::Kind::kSubresource &&
         route.resource == "pods" && route.sub == "log" &&
         (req.Query("follow") == "true" || req.Query("follow") == "1");
}

bool IsExec(const Request& req, const Route& route) {
  // Both methods are taken because clients open an exec stream with POST for SPDY and with GET for
  // WebSocket.
  return (req.method == "POST" || req.method == "GET") && route.kind == Route::Kind::kSubresource &&
         route.resource == "pods" && route.sub == "exec";
}

// Names a request by method and path, with a suffix that keeps a watch apart from a list and a
// followed log apart from a plain one. Discovery, version and OpenAPI routes, as well as unknown
// paths, give "".
std::string Operation(const Request& req, const Route& route) {
  switch (route.kind) {
    case Route::Kind::kCollection:
    case Route::Kind::kObject:
    case Route::Kind::kSubresource: {
      std::string op = req.method + " " + req.path;
      if (IsWatch(req, route)) op += " watch";
      if (IsFollow(req, route)) op += " follow";
      return op;
    }
    default:
      return "";
  }
}

// Answers one complete request. Routes that concern no single resource return from the switch; the
// others fall out of it and need a served type. Watches, followed logs and exec sessions have
// entry points of their own, recognized by IsWatch, IsFollow and IsExec.
Response Handle(Cluster& cluster, const Request& req, int64_t nowMs) {
  Route route = ParseRoute(req.path);
  switch (route.kind) {
    case Route::Kind::kUnknown:
      return NotFoundPath();
    case Route::Kind::kVersion:
      return Json(200, {{"major", "1"},
                        {"minor", "33"},
                        {"gitVersion", "v1.33.0-wexel-sim"},
                        {"gitCommit", "0000000000000000000000000000000000000000"},
                        {"gitTreeState", "clean"},
                        {"buildDate", "2026-01-01T00:00:00Z"},
                        {"goVersion", "go1.24.0"},
                        {"compiler", "gc"},
                        {"platform", "linux/amd64"}});
    case Route::Kind::kLegacyVersions:
    case Route::Kind::kGroups:
      return Discovery(cluster, req, route);
    case Route::Kind::kGroup:
      for (const GroupVersion& gv : GroupVersions(cluster)) {
        if (!gv.group.empty() && gv.group == route.group) {
          json g = GroupJson(gv.group, gv.version);
          g["kind"] = "APIGroup";
          g["apiVersion"] = "v1";
          return Json(200, g);
        }
      }
      return NotFoundPath();
    case Route::Kind::kResources:
    case Route::Kind::kOpenApiDoc:
      for (const GroupVersion& gv : GroupVersions(cluster)) {
        // Checked against the served pairs first, because the two builders would answer an unknown
        // pair with an empty document instead of a 404.
        if (gv.group == route.group && gv.version == route.version) {
          return route.kind == Route::Kind::kResources
                     ? Json(200, ResourceList(cluster, gv.group, gv.version))
                     : Json(200, OpenApiDoc(cluster, gv.group, gv.version));
        }
      }
      return NotFoundPath();
    case Route::Kind::kOpenApiRoot:
      return Json(200, OpenApiRoot(cluster));
    case Route::Kind::kOpenApiV2: {
      std::vector<PatchPath> paths;
      for (const ResourceType* t : ServedTypes(cluster)) {
        // Left out for the same reason as in the v3 document: the entries describe patching, which
        // these types do not allow.
        if (IsSynthesized(*t)) continue;
        std::string base =
            t->group.empty() ? "/api/" + t->version : "/apis/" + t->group + "/" + t->version;
        base += t->namespaced ? "/namespaces/{namespace}/" + t->plural : "/" + t->plural;
        paths.push_back({base + "/{name}", t->group, t->version, t->kind});
      }
      return {200, kOpenApiV2Protobuf, OpenApiV2Document(paths)};
    }
    default:
      break;
  }
  const ResourceType* t = ServedType(cluster, route.group, route.version, route.resource);
  // A cluster-wide type addressed inside a namespace is an unknown path, not an object that is
  // missing.
  if (t == nullptr || (t->namespaced == false && !route.ns.empty())) return NotFoundPath();
  if (route.kind == Route::Kind::kSubresource) {
    if (route.sub == "log" && req.method == "GET" && t->kind == "Pod") {
      LogAnswer a = Logs(cluster, req, route);
      // Status 200 in error is the sign for no error; with any other value the member is itself
      // the answer to send.
      if (a.error.status != 200) return a.error;
      return {200, "text/plain", a.Asked()};
    }
    // Answers with the whole object, as Kubernetes does for the status subresource, and not with
    // the status part alone.
    if (route.sub == "status" && req.method == "GET") return Get(cluster, req, *t, route, nowMs);
    // An exec session needs an upgraded connection, so one that arrives here as an ordinary
    // request can only be refused.
    if (route.sub == "exec") return Status(400, "BadRequest", "Upgrade request required");
    return NotFoundPath();
  }
  // Stands before the split by route, so one test covers collections and single objects.
  if (IsSynthesized(*t) && req.method != "GET") return MethodNotAllowed();
  if (route.kind == Route::Kind::kCollection) {
    if (req.method == "GET") return List(cluster, req, *t, route, nowMs);
    if (req.method == "POST") return Create(cluster, req, *t, route, nowMs);
    return MethodNotAllowed();
  }
  if (req.method == "GET") return Get(cluster, req, *t, route, nowMs);
  if (req.method == "PATCH") return Patch(cluster, req, *t, route, nowMs);
  if (req.method == "PUT") return Update(cluster, req, *t, route, nowMs);
  if (req.method == "DELETE") return Delete(cluster, *t, route, nowMs);
  return MethodNotAllowed();
}

// Checks a watch request and stores its scope in w; the empty body with status 200 means that
// events are to follow. The selectors are parsed here just to refuse bad ones with a 400. Their
// text is what w keeps, and WatchEvents parses it again on each call.
Response StartWatch(const Cluster& cluster, const Request& req, const Route& route, Watch& w) {
  const ResourceType* t = ServedType(cluster, route.group, route.version, route.resource);
  if (t == nullptr) return NotFoundPath();
  Selection sel;
  if (auto bad = ReadSelection(req, *t, sel)) return *bad;
  std::string rv = req.Query("resourceVersion");
  w.group = route.group;
  w.resource = route.resource;
  w.ns = route.ns;
  w.labelSelector = req.Query("labelSelector");
  w.fieldSelector = req.Query("fieldSelector");
  // Zero stands for a watch without a starting point, which first reports the objects that exist.
  // An absent resourceVersion and "0" both mean this.
  w.since = 0;
  if (!rv.empty() && rv != "0") {
    try {
      size_t used = 0;
      w.since = std::stoll(rv, &used);
      // stoll stops at the first character that is not a digit, so "12x" would pass as 12 without
      // the length check. Throwing here lets one handler deal with bad, negative and too large
      // values.
      if (used != rv.size() || w.since < 0) throw std::invalid_argument(rv);
    } catch (const std::exception&) {
      return Status(400, "BadRequest", fmt::format("invalid resource version: {}", rv));
    }
  }
  return {200, "application/json", ""};
}

// Returns the events since the previous call, one JSON object per line, by comparing the present
// objects with the versions in w.seen. The first call sets the baseline, and each later one
// reports new keys as ADDED, changed versions as MODIFIED and vanished keys as DELETED. When the
// type is no longer served, nothing is reported.
std::vector<std::string> WatchEvents(const Cluster& cluster, Watch& w) {
  std::vector<std::string> out;
  const ResourceType* t = ServedType(cluster, w.group, "", w.resource);
  Selection sel;
  sel.labels = ParseLabelSelector(w.labelSelector).value_or(std::vector<Requirement>{});
  std::string bad;
  if (t != nullptr) {
    sel.kind = t->kind;
    sel.fields =
        ParseFieldSelector(t->kind, w.fieldSelector, bad).value_or(std::vector<Requirement>{});
  }
  auto event = [&](const char* type, const json& obj) {
    out.push_back(json({{"type", type}, {"object", obj}})
                      .dump(-1, ' ', false, json::error_handler_t::replace) +
                  "\n");
  };
  // What the watch will have seen after this call, as "namespace/name" to resourceVersion. Keys of
  // cluster-wide objects begin with the slash.
  std::map<std::string, std::string> now;
  if (t != nullptr) {
    for (const Served& s : ListServed(cluster, *t, w.ns, 0)) {
      if (!Selected(sel, s.body)) continue;
      std::string key =
          s.body["metadata"].value("namespace", "") + "/" + s.body["metadata"].value("name", "");
      std::string rv = s.body["metadata"].value("resourceVersion", "");
      // Recorded whether or not an event follows, so that an object too old to report at the start
      // does not show up as ADDED in the next call.
      now[key] = rv;
      auto seen = w.seen.find(key);
      if (!w.started) {
        int64_t v = std::atoll(rv.c_str());
        // With since 0 the objects found are all ADDED. With since 10 an object at version 12 is
        // sent as MODIFIED, and one at version 9 is passed over because the client has it from its
        // list.
        if (w.since == 0 || v > w.since) event(w.since == 0 ? "ADDED" : "MODIFIED", s.body);
      } else if (seen == w.seen.end()) {
        event("ADDED", s.body);
      } else if (seen->second != rv) {
        event("MODIFIED", s.body);
      }
    }
  }
  // Deletions: what was seen and is gone, or (at the start) what went after `since`.
  for (const json& tomb : cluster.Tombstones()) {
    const json& obj = tomb["object"];
    if (t == nullptr || obj.value("kind", "") != t->kind) continue;
    if (!w.ns.empty() && obj["metadata"].value("namespace", "") != w.ns) continue;
    if (!Selected(sel, obj)) continue;
    std::string key =
        obj["metadata"].value("namespace", "") + "/" + obj["metadata"].value("name", "");
    // The name is in use again, so the object was deleted and made anew; the loop above has dealt
    // with the new one.
    if (now.count(key)) continue;
    bool wasSeen = w.seen.count(key) > 0;
    // Applies to the first call alone, when w.seen is still empty: the client's list may have held
    // an object that was deleted between the list and the watch.
    bool afterStart = !w.started && w.since > 0 && tomb.value("version", int64_t{0}) > w.since;
    if (wasSeen || afterStart) {
      event("DELETED", obj);
      // Taken out so that the loop below does not report the same deletion a second time, and so
      // that the tombstone is passed over in later calls.
      w.seen.erase(key);
    }
  }
  // Synthesized objects (pods) leave no tombstone: report their owner's deletion.
  for (const auto& [key, rv] : w.seen) {
    // What is left in w.seen but not in now has not been reported yet. This includes an object
    // that still exists but no longer matches the selectors, which for the watcher is a deletion
    // too.
    if (now.count(key) || t == nullptr) continue;
    size_t slash = key.find('/');
    // The body is gone, so the event is put together from what the key and the map hold: name,
    // namespace and last version. For "ns/web" the slash at 2 separates the two names.
    json gone = {{"apiVersion", t->ApiVersion()},
                 {"kind", t->kind},
                 {"metadata", {{"name", key.substr(slash + 1)}, {"resourceVersion", rv}}}};
    if (t->namespaced) gone["metadata"]["namespace"] = key.substr(0, slash);
    event("DELETED", gone);
  }
  // Has to come last, because the loops above compare against the previous state.
  w.seen = std::move(now);
  w.started = true;
  return out;
}

namespace {

// A non-negative integer query parameter; nothing when absent.
std::optional<Response> CountParam(const Request& req, const std::string& key, int64_t min,
                                   std::optional<int64_t>& out) {
  // An absent parameter leaves out empty, which callers can tell from a given zero: tailLines=0
  // asks for no lines, while no tailLines asks for the whole log.
  auto it = req.query.find(key);
  if (it == req.query.end()) return std::nullopt;
  const std::string& v = it->second;
  int64_t n = 0;
  // At most 18 characters keeps the number within 64 bits. The minus sign is let through so that
  // -5 gets the 422 for its range; "1-2" is stopped below, where stoll uses one character of
  // three.
  bool ok = !v.empty() && v.size() < 19 && v.find_first_not_of("0123456789-") == std::string::npos;
  if (ok) {
    try {
      size_t used = 0;
      n = std::stoll(v, &used);
      ok = used == v.size();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok)
    return Status(400, "BadRequest", fmt::format("invalid value {} for {}", text::Quote(v), key));
  if (n < min) {
    return Status(422, "Invalid",
                  fmt::format("PodLogOptions {} is invalid: {}: Invalid value: {}: must be {}",
                              text::Quote(""), key, n,
                              min > 0 ? "greater than 0" : "greater than or equal to 0"));
  }
  out = n;
  return std::nullopt;
}

// Where the last `lines` lines of `text` start; a final line without its
// newline counts as a line.
size_t TailStart(const std::string& text, int64_t lines) {
  // For zero lines the start is the end of the text, so nothing is shown.
  if (lines <= 0) return text.size();
  size_t end = text.size();
  // The final newline closes the last line and must not count as a break. In "a\nb\nc\n" with two
  // lines wanted, the scan meets the newlines at 3 and 1 and returns 2, the start of "b\nc\n".
  if (end > 0 && text[end - 1] == '\n') --end;
  for (size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && --lines == 0) return i;
  }
  return 0;
}

LogAnswer ContainerLogs(Cluster& cluster, const Request& req, const Route& route);

}  // namespace

std::string LogAnswer::Asked() const {
  // substr throws when the start lies beyond the end, so that case is answered here. A limit of 0
  // means no limit; a client cannot ask for it, since limitBytes must be at least 1.
  if (skip >= text.size()) return "";
  return text.substr(skip, limit > 0 ? limit : std::string::npos);
}

// Checks the counts before it looks for the pod, so a bad number is reported even when the pod
// does not exist. The text stays whole in the answer; tail and limit are kept beside it and
// applied by Asked.
LogAnswer Logs(Cluster& cluster, const Request& req, const Route& route) {
  std::optional<int64_t> tail, limit;
  LogAnswer a;
  if (auto bad = CountParam(req, "tailLines", 0, tail)) {
    a.error = *bad;
    return a;
  }
  if (auto bad = CountParam(req, "limitBytes", 1, limit)) {
    a.error = *bad;
    return a;
  }
  // Replaces the whole answer, which is why skip and limit are set after this and not while the
  // parameters are read.
  a = ContainerLogs(cluster, req, route);
  if (a.error.status != 200) return a;
  // Nothing here restarts, so no container has a previous instance.
  std::string previous = req.Query("previous");
  // Comes after the container has been settled, so the message can name it, and a wrong container
  // name is reported first.
  if (previous == "true" || previous == "1") {
    a.error = Status(400, "BadRequest",
                     fmt::format("previous terminated container {} in pod {} not found",
                                 text::Quote(a.container), text::Quote(route.name)));
    return a;
  }
  // The byte limit counts from where the tail starts: "a\nb\nc\n" with tailLines 2 and limitBytes
  // 3 gives "b\nc".
  if (tail) a.skip = TailStart(a.text, *tail);
  if (limit) a.limit = static_cast<size_t>(*limit);
  // A capped answer ends with its last allowed byte, even if the container goes on writing.
  if (a.Capped()) {
    a.finished = true;
    a.forever = false;
  }
  return a;
}

namespace {

// Finds the pod, settles which container is meant and takes its log from the pod's owner. A Job
// gives the log of its run, cut short while it is still going; any other owner must be available
// before it has a log.
LogAnswer ContainerLogs(Cluster& cluster, const Request& req, const Route& route) {
  LogAnswer a;
  // Set up front as the sign of success; the refusals below replace it with their own Response.
  a.error.status = 200;
  int64_t nowMs = 0;
  std::optional<Served> pod = PodOf(cluster, route, nowMs);
  if (!pod) {
    a.error = NotFoundObject(PodType(), route.name);
    return a;
  }
  const Object* owner = pod->owner;
  std::vector<std::string> all;
  const json& spec = pod->body["spec"];
  // Init containers are valid names to ask for, but they do not count when the default is chosen
  // below.
  for (const char* list : {"initContainers", "containers"}) {
    for (const json& c : spec.value(list, json::array())) all.push_back(c.value("name", ""));
  }
  std::string container = req.Query("container");
  if (container.empty()) {
    // The name can be left out only when there is exactly one regular container, so that indexing
    // the first one below has a clear meaning.
    if (spec.value("containers", json::array()).size() != 1) {
      a.error = Status(400, "BadRequest",
                       fmt::format("a container name must be specified for pod {}", route.name));
      return a;
    }
    container = spec["containers"][0].value("name", "");
  }
  if (std::find(all.begin(), all.end(), container) == all.end()) {
    a.error = Status(400, "BadRequest",
                     fmt::format("container {} is not valid for pod {}", container, route.name));
    return a;
  }
  a.container = container;
  bool follow = req.Query("follow") == "true" || req.Query("follow") == "1";
  if (owner->type->kind == "Job") {
    bool done = owner->body.value("/status/succeeded"_json_pointer, 0) > 0;
    a.text = container == DefaultContainer(*owner) ? JobLog(cluster, *owner) : "";
    if (!done) {
      // A running job has only got as far as applying.
      size_t cut = a.text.find("Deploying");
      // Cuts the text just before the first "Deploying"; without that word it stays as it is.
      // Marking it unfinished tells a follower that more may come.
      a.text = a.text.substr(0, cut == std::string::npos ? a.text.size() : cut);
      a.finished = false;
    }
    return a;
  }
  if (!cluster.Available(*owner)) {
    a.error = Status(400, "BadRequest",
                     fmt::format("container {} in pod {} is waiting to start: PodInitializing",
                                 text::Quote(container), text::Quote(route.name)));
    return a;
  }
  a.text = ContainerLog(cluster, *owner, container);
  // Takes both a client that follows and a fault set for this owner; a plain read of the same log
  // still ends.
  a.forever = follow && cluster.Faults().FollowNeverEnds(owner->Namespace(), owner->Name());
  return a;
}

}  // namespace

// Runs a command in a pod's container and collects its output. Refusals go into error, whereas a
// command that ran and failed leaves error at 200 and shows in code, since the session itself
// worked. A command that could not start is reported through failure.
ExecAnswer Exec(Cluster& cluster, const Request& req, const Route& route) {
  ExecAnswer a;
  a.error.status = 200;
  std::optional<Served> pod = PodOf(cluster, route, 0);
  if (!pod) {
    a.error = NotFoundObject(PodType(), route.name);
    return a;
  }
  const Object* owner = pod->owner;
  std::vector<std::string> command = req.QueryAll("command");
  std::string container = req.Query("container", DefaultContainer(*owner));
  a.tty = req.Query("tty") == "true" || req.Query("tty") == "1";
  a.stdinWanted = req.Query("stdin") == "true" || req.Query("stdin") == "1";
  if (command.empty()) {
    a.error = Status(400, "BadRequest", "you must specify at least one command for the container");
    return a;
  }
  // Only a Deployment's pods are treated as running; the message for the others speaks of a
  // completed pod.
  if (owner->type->kind != "Deployment") {
    a.error = Status(400, "BadRequest",
                     "cannot exec into a container in a completed pod; current phase is Succeeded");
    return a;
  }
  if (!HasContainer(*owner, container)) {
    a.error = Status(400, "BadRequest",
                     fmt::format("container {} is not valid for pod {}", container, route.name));
    return a;
  }
  // Asked after the name check, so a wrong container name is reported as such even while the pod
  // is not yet available.
  if (!cluster.Available(*owner)) {
    a.error =
        Status(400, "BadRequest", fmt::format("container not found ({})", text::Quote(container)));
    return a;
  }
  ContainerRun run = RunInContainer(cluster, *owner, container, command);
  a.out = std::move(run.out);
  a.err = std::move(run.err);
  a.code = run.code;
  a.failure = std::move(run.startError);
  return a;
}

}  // namespace sim::api
