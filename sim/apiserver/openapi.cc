/*
 * Answers OpenAPI requests from the types the cluster serves at the moment of the call. Version 3
 * takes two steps: the root lists one path per group version, and a document request is checked
 * against that same list before Document collects the group version's types, operations and
 * schemas. Version 2 walks the served types once and hands plain path records to the protobuf
 * writer. Both leave out derived types, and no document is kept between calls.
 */
#include "sim/apiserver/openapi.h"

#include <fmt/format.h>

#include "sim/apiserver/discovery.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/apiserver/openapi_v2.h"
#include "sim/model/derived.h"
#include "sim/model/version.h"

namespace sim::api {

using nlohmann::json;

namespace {

// The core group has an empty name and its own root: group "" with v1 gives "api/v1", apps with v1
// gives "apis/apps/v1". There is no leading slash because the root puts the result behind
// "/openapi/v3/".
std::string GvPath(const GroupVersion& gv) {
  return gv.group.empty() ? "api/" + gv.version : "apis/" + gv.group + "/" + gv.version;
}

// A custom kind's schema as its CRD declares it for that version (which
// `kubectl explain` walks), null when the CRD declares none.
json CrdSchema(const Cluster& cluster, const ResourceType& t) {
  static const ResourceType& crdType = *FindByName("customresourcedefinition");
  // CRDs are cluster-scoped, hence the empty namespace, and are named plural.group.
  const Object* crd = cluster.Find(crdType, "", t.GroupResource());
  if (crd == nullptr) return json();
  for (const json& v : crd->body.value("/spec/versions"_json_pointer, json::array())) {
    if (v.value("name", "") != t.version) continue;
    json schema = v.value("/schema/openAPIV3Schema"_json_pointer, json());
    // A missing or non-object schema ends in the null below, which makes Document fall back to an
    // open schema.
    if (schema.is_object()) return schema;
  }
  return json();
}

json Document(const Cluster& cluster, const std::string& group, const std::string& version) {
  json params = {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                 {{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                 {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}}};
  json paths = json::object();
  json schemas = json::object();
  std::string prefix = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  for (const ResourceType* t : ServedTypes(cluster)) {
    if (t->group != group || t->version != version || IsDerived(*t)) continue;
    json gvk = {{"group", group}, {"version", version}, {"kind", t->kind}};
    // The same string is the $ref target and the key under components/schemas, so both must change
    // together. Example: "apps.v1.Deployment".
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
    // Each entry of item holds its own copy of op, so this marks the patch operation alone.
    item["patch"]["x-kubernetes-action"] = "patch";
    paths[base + "/{name}"] = item;
    paths[base] = {{"post", op}};
    json schema = t->custom ? CrdSchema(cluster, *t) : json();
    // An open schema accepts unknown fields, so a kind without a declared schema doesn't have its
    // fields reported as errors.
    if (schema.is_null()) {
      schema = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    }
    // The schema carries a list of kinds, while the operations above carry the bare object.
    schema["x-kubernetes-group-version-kind"] = json::array({gvk});
    schemas[ref] = std::move(schema);
  }
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", kKubernetesVersion}}},
          {"paths", paths},
          {"components", {{"schemas", schemas}}}};
}

}  // namespace

Result<Response> OpenApiV3Root(const Cluster& cluster) {
  json paths = json::object();
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    // The hash is the cluster version as 16 hex digits, so version 26 ends in 001A. A new version
    // gives a new URL, which lets clients cache a document by its URL.
    std::string p = GvPath(gv);
    paths[p] = {
        {"serverRelativeURL", fmt::format("/openapi/v3/{}?hash={:016X}", p, cluster.Version())}};
  }
  return Json(200, {{"paths", paths}});
}

Result<Response> OpenApiV3Document(const Cluster& cluster, const Route& route) {
  for (const GroupVersion& gv : GroupVersions(cluster)) {
    // Checking first gives an unserved group version a 404 instead of a document with no paths.
    if (gv.group == route.group && gv.version == route.version) {
      return Json(200, Document(cluster, gv.group, gv.version));
    }
  }
  return NotFoundPath();
}

Result<Response> OpenApiV2(const Cluster& cluster) {
  std::vector<PatchPath> paths;
  for (const ResourceType* t : ServedTypes(cluster)) {
    if (IsDerived(*t)) continue;
    std::string base =
        t->group.empty() ? "/api/" + t->version : "/apis/" + t->group + "/" + t->version;
    base += t->namespaced ? "/namespaces/{namespace}/" + t->plural : "/" + t->plural;
    paths.push_back({base + "/{name}", t->group, t->version, t->kind});
  }
  return Response{200, kOpenApiV2Protobuf, OpenApiV2Document(paths)};
}

}  // namespace sim::api
