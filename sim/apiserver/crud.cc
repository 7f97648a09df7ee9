#include "sim/apiserver/crud.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "pkg/text/text.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/apiserver/patch.h"
#include "sim/apiserver/selectors.h"
#include "sim/apiserver/storage.h"
#include "sim/apiserver/tables.h"
#include "sim/apiserver/validation.h"
#include "sim/refusals.h"

namespace sim::api {

using nlohmann::json;

namespace {

// `body` checked for types, completed from the URL (sim/apiserver/storage.h), and
// checked as an object of its kind.
Result<json> Normalized(const ObjectRequest& call, Result<json> body) {
  if (!body) return body.Error();
  if (Result<Ok> shape = CheckShape(*body, call.type); !shape) return shape.Error();
  Result<json> normal = Normalize(*std::move(body), call.type, call.route);
  if (!normal) return normal.Error();
  if (Result<Ok> valid = CheckObject(*normal, call.type); !valid) return valid.Error();
  return normal;
}

// Stores a normalised body, answering with `status` and the stored object.
Result<Response> Write(const ObjectRequest& call, Result<json> normal, int status) {
  if (!normal) return normal.Error();
  Result<Served> stored =
      StoreObject(call.cluster, call.type, *std::move(normal), call.route, call.nowMs);
  if (!stored) return stored.Error();
  return Json(status, stored->body);
}

// 409 when `wanted` names a version (or uid) of the object other than the stored one.
Result<Ok> Current(const ObjectRequest& call, const Object& stored, const json& wanted,
                   const char* field) {
  const json* have = wanted.is_object() && wanted.contains(field) ? &wanted[field] : nullptr;
  if (have == nullptr || have->is_null() ||
      (have->is_string() && have->get_ref<const std::string&>().empty())) {
    return Ok{};
  }
  json now = stored.body.value("/metadata"_json_pointer / field, json());
  if (*have != now) return Conflict(call.type, call.route.name);
  return Ok{};
}

}  // namespace

Result<Response> Get(const ObjectRequest& call) {
  std::optional<Served> s =
      FindServed(call.cluster, call.type, call.route.ns, call.route.name, call.nowMs);
  if (!s) return NotFoundObject(call.type, call.route.name);
  if (WantsTable(call.req)) {
    return Json(200, TableOf(call.req, call.type, {*s}, call.cluster, call.nowMs));
  }
  return Json(200, s->body);
}

Result<Response> List(const ObjectRequest& call) {
  Result<Selection> sel = ReadSelection(call.req, call.type);
  if (!sel) return sel.Error();
  std::vector<Served> objs;
  for (Served& s : ListServed(call.cluster, call.type, call.route.ns, call.nowMs)) {
    if (Selected(*sel, s.body)) objs.push_back(std::move(s));
  }
  if (WantsTable(call.req)) {
    return Json(200, TableOf(call.req, call.type, objs, call.cluster, call.nowMs));
  }
  json items = json::array();
  for (Served& s : objs) {
    s.body.erase("apiVersion");
    s.body.erase("kind");
    items.push_back(std::move(s.body));
  }
  return Json(200, {{"kind", call.type.kind + "List"},
                    {"apiVersion", call.type.ApiVersion()},
                    {"metadata", {{"resourceVersion", std::to_string(call.cluster.Version())}}},
                    {"items", items}});
}

Result<Response> Create(const ObjectRequest& call) {
  const ResourceType& t = call.type;
  const std::string& ns = call.route.ns;
  Result<json> body = Normalized(call, ParseObject(call.req.body));
  if (!body) return body.Error();
  std::string name = (*body)["metadata"]["name"];
  if (call.cluster.Find(t, ns, name) != nullptr) {
    return StatusError{409,
                       "AlreadyExists",
                       fmt::format("{} {} already exists", t.GroupResource(), text::Quote(name)),
                       {{"name", name}, {"group", t.group}, {"kind", t.plural}}};
  }
  if (call.req.Query("dryRun") == "All") return Json(201, *body);
  // A Job made from a CronJob: the model knows the rest.
  if (t.kind == "Job") {
    for (const json& ref : (*body)["metadata"].value("ownerReferences", json::array())) {
      if (ref.value("kind", "") != "CronJob") continue;
      if (call.cluster.Find(NamespaceType(), "", ns) == nullptr) break;
      std::string cronJob = ref.value("name", "");
      CronJobRefusal why = call.cluster.CreateJobFromCronJob(ns, cronJob, name, call.nowMs);
      if (why != CronJobRefusal::kNone) {
        return StatusError{404, "NotFound", CronJobRefusalCause(why, cronJob, name)};
      }
      call.cluster.Reconcile(call.nowMs);
      return Json(201, FindServed(call.cluster, t, ns, name, call.nowMs)->body);
    }
  }
  return Write(call, std::move(body), 201);
}

Result<Response> Update(const ObjectRequest& call) {
  const Object* o = call.cluster.Find(call.type, call.route.ns, call.route.name);
  if (o == nullptr) return NotFoundObject(call.type, call.route.name);
  Result<json> body = ParseObject(call.req.body);
  if (!body) return body.Error();
  Result<Ok> current = Current(call, *o, body->value("metadata", json()), "resourceVersion");
  if (!current) return current.Error();
  return Write(call, Normalized(call, std::move(body)), 200);
}

Result<Response> UpdateStatus(const ObjectRequest& call) {
  Object* o = call.cluster.Find(call.type, call.route.ns, call.route.name);
  if (o == nullptr) return NotFoundObject(call.type, call.route.name);
  Result<json> body = ParseObject(call.req.body);
  if (!body) return body.Error();
  Result<Ok> current = Current(call, *o, body->value("metadata", json()), "resourceVersion");
  if (!current) return current.Error();
  call.cluster.SetStatus(*o, body->value("status", json()));
  return Json(
      200, FindServed(call.cluster, call.type, call.route.ns, call.route.name, call.nowMs)->body);
}

Result<Response> Patch(const ObjectRequest& call) {
  const Object* existing = call.cluster.Find(call.type, call.route.ns, call.route.name);
  if (existing == nullptr) return NotFoundObject(call.type, call.route.name);
  return Write(call, Normalized(call, Patched(existing->body, call.req, call.type)), 200);
}

Result<Response> Delete(const ObjectRequest& call) {
  std::optional<Served> s =
      FindServed(call.cluster, call.type, call.route.ns, call.route.name, call.nowMs);
  if (!s) return NotFoundObject(call.type, call.route.name);
  // DeleteOptions may hold preconditions on the object deleted.
  if (!call.req.body.empty()) {
    Result<json> options = ParseObject(call.req.body);
    if (!options) return options.Error();
    json pre = options->value("preconditions", json());
    for (const char* field : {"uid", "resourceVersion"}) {
      const Object* o = call.cluster.Find(call.type, call.route.ns, call.route.name);
      if (Result<Ok> current = Current(call, *o, pre, field); !current) return current.Error();
    }
  }
  json body = s->body;
  call.cluster.Delete(call.type, call.route.ns, call.route.name);
  body["metadata"]["deletionTimestamp"] = Rfc3339(call.nowMs);
  // A namespace answers as Terminating; the model removes it and its objects at once.
  if (call.type.kind == "Namespace") body["status"] = {{"phase", "Terminating"}};
  return Json(200, body);
}

}  // namespace sim::api
