/*
 * Answers the requests by which a client learns what the server offers: its groups, versions and
 * resources, and its own version. The lists are built anew from ServedTypes on each call and
 * nothing is cached, so they follow the cluster's current types. GroupVersions reduces those types
 * to distinct pairs, and ResourcesOf picks the types of one pair. Discovery answers with
 * everything at once if the client accepts that form; otherwise the client goes step by step
 * through GroupDiscovery and ResourceDiscovery.
 */
#include "sim/apiserver/discovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/model/derived.h"
#include "sim/model/version.h"

namespace sim::api {

using nlohmann::json;

namespace {

// The Event test must come before IsDerived, which would otherwise make events read-only here.
// Both forms of discovery take their verbs from this function, so they agree on what a type
// allows.
std::vector<std::string> Verbs(const ResourceType& t) {
  // Events are derived, but clients may record their own (router.cc).
  if (t.kind == "Event") return {"create", "delete", "get", "list", "patch", "update", "watch"};
  if (IsDerived(t)) return {"get", "list", "watch"};
  std::vector<std::string> v = {"create", "delete", "get", "list", "patch", "update", "watch"};
  // Namespaces can be deleted only one at a time, so they do not offer this verb.
  if (t.kind != "Namespace") v.insert(v.begin() + 1, "deletecollection");
  return v;
}

// The resources of one group version as a real server lists them: by name,
// which is also the order `kubectl get all` prints them in.
std::vector<const ResourceType*> ResourcesOf(const Cluster& cluster, const std::string& group,
                                             const std::string& version) {
  std::vector<const ResourceType*> out;
  // The pointers are passed on from ServedTypes, not copied types; callers here use them only
  // while building one answer.
  for (const ResourceType* t : ServedTypes(cluster)) {
    if (t->group == group && t->version == version) out.push_back(t);
  }
  std::sort(out.begin(), out.end(),
            [](const ResourceType* a, const ResourceType* b) { return a->plural < b->plural; });
  return out;
}

// Short names and categories are left out altogether when a type has none, not sent as empty
// lists.
json LegacyResource(const ResourceType& t) {
  json r = {{"name", t.plural}, {"singularName", t.singular}, {"namespaced", t.namespaced},
            {"kind", t.kind},   {"verbs", Verbs(t)},          {"storageVersionHash", ""}};
  if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
  if (!t.Categories().empty()) r["categories"] = t.Categories();
  return r;
}

// One group version in the older form. The core group has an empty name, so its groupVersion is
// "v1" and not "/v1"; for a named group it is, for example, "apps/v1".
json ResourceList(const Cluster& cluster, const std::string& group, const std::string& version) {
  json list = {{"kind", "APIResourceList"},
               {"apiVersion", "v1"},
               {"groupVersion", group.empty() ? version : group + "/" + version},
               {"resources", json::array()}};
  for (const ResourceType* t : ResourcesOf(cluster, group, version)) {
    list["resources"].push_back(LegacyResource(*t));
    // This form has no nesting: a subresource is an entry of its own, named "parent/sub" and
    // placed straight after its parent. The aggregated form puts it inside the parent instead.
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

// The group is described with the one version passed in, which is therefore also the preferred
// one. `group` must not be empty, or groupVersion would start with a slash.
json GroupJson(const std::string& group, const std::string& version) {
  json gv = {{"groupVersion", group + "/" + version}, {"version", version}};
  return {{"name", group}, {"versions", {gv}}, {"preferredVersion", gv}};
}

// The aggregated form (one request for all groups), newer clients' first choice.
json Aggregated(const Cluster& cluster, bool legacy, const std::string& apiVersion) {
  json items = json::array();
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    // Keeps the core group alone when `legacy` is true and the named groups alone when it is
    // false.
    if (gv.group.empty() != legacy) continue;
    json resources = json::array();
    for (const ResourceType* t : ResourcesOf(cluster, gv.group, gv.version)) {
      json r = {{"resource", t->plural},
                {"responseKind", {{"group", t->group}, {"version", t->version}, {"kind", t->kind}}},
                {"scope", t->namespaced ? "Namespaced" : "Cluster"},
                {"singularResource", t->singular},
                {"verbs", Verbs(*t)}};
      if (!t->shortNames.empty()) r["shortNames"] = t->shortNames;
      if (!t->Categories().empty()) r["categories"] = t->Categories();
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
      // The key is present only for a type that has subresources here, which is Pod.
      if (!subs.empty()) r["subresources"] = subs;
      resources.push_back(r);
    }
    // Each group version becomes an item with a single version. The extra pair of braces around
    // that version makes a list of one object; without it nlohmann would build a plain object.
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
  // The parts are tried in the order the client wrote them, and quality values are not read.
  // "application/json;v=v2;as=APIGroupDiscoveryList,application/json" gives "v2"; a plain
  // "application/json" gives "".
  for (const std::string& part : SplitOn(accept, ',')) {
    if (part.find("as=APIGroupDiscoveryList") == std::string::npos) continue;
    // Must be tested before "v=v2", which is also found inside "v=v2beta1".
    if (part.find("v=v2beta1") != std::string::npos) return "v2beta1";
    if (part.find("v=v2") != std::string::npos) return "v2";
  }
  return "";
}

}  // namespace

// Pairs keep the order in which ServedTypes first yields them, and a pair shared by several types
// appears once.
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

Response VersionInfo() {
  return Json(200, {{"major", kKubernetesMajor},
                    {"minor", kKubernetesMinor},
                    {"gitVersion", kServerGitVersion},
                    {"gitCommit", "0000000000000000000000000000000000000000"},
                    {"gitTreeState", "clean"},
                    {"buildDate", "2026-01-01T00:00:00Z"},
                    {"goVersion", "go1.24.0"},
                    {"compiler", "gc"},
                    {"platform", "linux/amd64"}});
}

// `legacy` tells the core group's listing from that of the named groups, and it applies to both
// forms of the answer.
Result<Response> Discovery(const Cluster& cluster, const Request& req, const Route& route) {
  std::string agg = AggregatedVersion(req.accept);
  bool legacy = route.kind == Route::Kind::kLegacyVersions;
  if (!agg.empty()) {
    Response r = Json(200, Aggregated(cluster, legacy, "apidiscovery.k8s.io/" + agg));
    // The client tells the aggregated form from the plain one by this content type, so it must
    // name the same version as the body's apiVersion.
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
    // The core group is left out because it has no name to list and is announced by the legacy
    // answer above.
    if (!gv.group.empty()) groups.push_back(GroupJson(gv.group, gv.version));
  }
  return Json(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
}

Result<Response> GroupDiscovery(const Cluster& cluster, const Route& route) {
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    // The test for an empty name keeps the core group from being described as a named one with
    // groupVersion "/v1".
    if (!gv.group.empty() && gv.group == route.group) {
      json g = GroupJson(gv.group, gv.version);
      g["kind"] = "APIGroup";
      g["apiVersion"] = "v1";
      return Json(200, g);
    }
  }
  return NotFoundPath();
}

// Unlike GroupDiscovery this also serves the core group, whose route has an empty group. The pair
// is looked up first because ResourceList does not fail for an unknown one: it would return 200
// with an empty list where the client should get a not-found answer.
Result<Response> ResourceDiscovery(const Cluster& cluster, const Route& route) {
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    if (gv.group == route.group && gv.version == route.version) {
      return Json(200, ResourceList(cluster, gv.group, gv.version));
    }
  }
  return NotFoundPath();
}

}  // namespace sim::api
