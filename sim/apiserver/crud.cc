#include "sim/apiserver/crud.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <vector>

#include "pkg/text/text.h"
#include "sim/apiserver/apply.h"
#include "sim/apiserver/decode.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/apiserver/patch.h"
#include "sim/apiserver/selectors.h"
#include "sim/apiserver/storage.h"
#include "sim/apiserver/tables.h"
#include "sim/apiserver/validation.h"
#include "sim/model/manifest.h"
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

// A create's or update's body as the decoder reads it, its strict errors
// refused or turned into warnings as the request's fieldValidation says.
Result<json> DecodeBody(const ObjectRequest& call, std::vector<std::string>& warnings) {
  Result<FieldValidation> directive = ReadFieldValidation(call.req);
  if (!directive) return directive.Error();
  Result<Decoded> decoded = DecodeObject(call.req.body, call.type);
  if (!decoded) return decoded.Error();
  if (Result<Ok> ok = Enforce(*directive, decoded->strict, call.type, warnings); !ok) {
    return ok.Error();
  }
  return std::move(decoded->object);
}

// The answer with the warnings the request earned.
Result<Response> Warned(Result<Response> r, std::vector<std::string> warnings) {
  if (r) r->warnings = std::move(warnings);
  return r;
}

// The managed fields a writer sent with the object, taken out of it; null when none.
json TakeManagedFields(json& body) {
  json& meta = body["metadata"];
  if (!meta.contains("managedFields")) return json();
  json given = std::move(meta["managedFields"]);
  meta.erase("managedFields");
  return given;
}

// Stores a normalised body, answering with `status` and the stored object.
// The writer's fields are recorded as theirs (sim/apiserver/apply.h): an
// apply's record as it made it, managed fields the writer set as it set them,
// else what changed from `before` (null for a new object).
Result<Response> Write(const ObjectRequest& call, Result<json> normal, int status,
                       const json& before, const json* applied = nullptr) {
  if (!normal) return normal.Error();
  json given = TakeManagedFields(*normal);
  Result<Stored> stored =
      StoreObject(call.cluster, call.type, *std::move(normal), call.route, call.nowMs);
  if (!stored) return stored.Error();
  const json& meta = stored->object.body["metadata"];
  std::string name = meta.value("name", "");
  Object* o = call.cluster.Find(call.type, call.route.ns, name);
  if (o == nullptr) return Json(status, stored->object.body);
  json notes;
  if (applied != nullptr) {
    notes = AdoptManagedFields(o->sim, ManagedFields(*applied));
  } else if (given.is_array() && !given.empty() && given != ManagedFields(o->sim)) {
    notes = AdoptManagedFields(o->sim, given);
  } else {
    notes = RecordUpdate(o->sim, FieldManager(call.req), before, o->body, call.type.ApiVersion(),
                         call.nowMs);
  }
  // The managed fields are part of the object: a write that changes only them
  // still takes a new version; one that changes nothing at all writes nothing.
  if (notes != o->sim) {
    bool served = ManagedFields(notes) != ManagedFields(o->sim);
    call.cluster.SetNotes(*o, std::move(notes), served && !stored->changed);
  }
  return Json(status, FindServed(call.cluster, call.type, call.route.ns, name, call.nowMs)->body);
}

// The stored object as writers see it: with its managed fields.
json WithManagedFields(const Object& o) {
  json body = o.body;
  json managed = ManagedFields(o.sim);
  if (!managed.empty()) body["metadata"]["managedFields"] = std::move(managed);
  return body;
}

// A body that asks for a generated name gets one: its generateName (cut to
// leave room) and five random characters, as a real server makes them.
Result<json> WithGeneratedName(Result<json> body) {
  if (!body || !body->contains("metadata") || !(*body)["metadata"].is_object()) return body;
  json& meta = (*body)["metadata"];
  const json& prefix = meta.value("generateName", json());
  if (!prefix.is_string() || prefix.get_ref<const std::string&>().empty()) return body;
  if (meta.contains("name") &&
      !(meta["name"].is_string() && meta["name"].get<std::string>().empty()))
    return body;
  constexpr size_t kSuffix = 5, kMaxName = 63;
  constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string name = prefix.get<std::string>().substr(0, kMaxName - kSuffix);
  for (size_t i = 0; i < kSuffix; ++i) name += kAlphabet[pick(random)];
  meta["name"] = name;
  return body;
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
  std::vector<std::string> warnings;
  Result<json> body = Normalized(call, WithGeneratedName(DecodeBody(call, warnings)));
  if (!body) return body.Error();
  std::string name = (*body)["metadata"]["name"];
  if (call.cluster.Find(t, ns, name) != nullptr) {
    return StatusError{409,
                       "AlreadyExists",
                       fmt::format("{} {} already exists", t.GroupResource(), text::Quote(name)),
                       {{"name", name}, {"group", t.group}, {"kind", t.plural}}};
  }
  if (call.req.Query("dryRun") == "All") return Warned(Json(201, *body), std::move(warnings));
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
      return Warned(Json(201, FindServed(call.cluster, t, ns, name, call.nowMs)->body),
                    std::move(warnings));
    }
  }
  return Warned(Write(call, std::move(body), 201, json()), std::move(warnings));
}

Result<Response> Update(const ObjectRequest& call) {
  const Object* o = call.cluster.Find(call.type, call.route.ns, call.route.name);
  if (o == nullptr) return NotFoundObject(call.type, call.route.name);
  std::vector<std::string> warnings;
  Result<json> body = DecodeBody(call, warnings);
  if (!body) return body.Error();
  Result<Ok> current = Current(call, *o, body->value("metadata", json()), "resourceVersion");
  if (!current) return current.Error();
  return Warned(Write(call, Normalized(call, std::move(body)), 200, o->body), std::move(warnings));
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

// A field of an apply configuration as structured merge names it:
// ".spec.template.spec.containers[name=\"app\"].imagee", an item of a list of
// named items by its name, any other item by its index.
std::string FieldPathOf(const json& config, const std::string& path) {
  std::string out;
  const json* at = &config;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '[') {
      size_t end = path.find(']', i);
      size_t index = std::stoul(path.substr(i + 1, end - i - 1));
      at = at != nullptr && at->is_array() && index < at->size() ? &(*at)[index] : nullptr;
      const json* name =
          at != nullptr && at->is_object() && at->contains("name") ? &(*at)["name"] : nullptr;
      out += name != nullptr && name->is_string() ? "[name=" + name->dump() + "]"
                                                  : path.substr(i, end - i + 1);
      i = end + 1;
      continue;
    }
    if (path[i] == '.') ++i;
    // The rest whole when it is a key (a field the kind lacks may hold dots).
    size_t end = path.find_first_of(".[", i);
    if (at != nullptr && at->is_object() && at->contains(path.substr(i))) end = path.size();
    if (end == std::string::npos) end = path.size();
    std::string key = path.substr(i, end - i);
    at = at != nullptr && at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
    out += "." + key;
    i = end;
  }
  return out;
}

// Server-side apply: the configuration merged in as its manager's, the object
// made when it does not exist yet.
Result<Response> ServerSideApply(const ObjectRequest& call) {
  std::string manager = call.req.Query("fieldManager");
  if (manager.empty()) return BadRequest("PATCH: fieldManager is required for apply requests");
  text::Result<std::vector<json>> docs = ParseManifests(call.req.body);
  if (docs.err || docs.value.size() != 1 || !docs.value[0].is_object()) {
    return BadRequest("error decoding YAML: the apply configuration is not one object");
  }
  json config = std::move(docs.value[0]);
  // The configuration becomes a typed object first: a field its kind lacks fails it.
  json typed = config;
  if (std::vector<std::string> unknown = DropUnknownFields(typed, call.type); !unknown.empty()) {
    std::vector<std::string> each;
    for (const std::string& path : unknown)
      each.push_back(FieldPathOf(config, path) + ": field not declared in schema");
    return StatusError{
        500, "",
        fmt::format("failed to create typed patch object ({}/{}; {}, Kind={}): {}", call.route.ns,
                    call.route.name, call.type.group + "/" + call.type.version, call.type.kind,
                    each.size() == 1 ? each[0] : "errors:\n  " + text::Join(each, "\n  "))};
  }
  if (Result<Ok> shape = CheckShape(config, call.type); !shape) return shape.Error();
  Result<json> normal = Normalize(std::move(config), call.type, call.route);
  if (!normal) return normal.Error();
  const Object* existing = call.cluster.Find(call.type, call.route.ns, call.route.name);
  json live = existing != nullptr ? existing->body : json();
  Result<Applied> a =
      Apply(live, existing != nullptr ? existing->sim : json::object(), *normal, manager,
            call.req.Query("force") == "true", call.type.ApiVersion(), call.nowMs);
  if (!a) return a.Error();
  int status = existing != nullptr ? 200 : 201;
  Result<json> merged = Normalized(call, a->object);
  if (merged && call.req.Query("dryRun") == "All") return Json(status, *merged);
  return Write(call, std::move(merged), status, live, &a->notes);
}

Result<Response> Patch(const ObjectRequest& call) {
  std::string media = call.req.contentType.substr(0, call.req.contentType.find(';'));
  if (media == "application/apply-patch+yaml") return ServerSideApply(call);
  const Object* existing = call.cluster.Find(call.type, call.route.ns, call.route.name);
  if (existing == nullptr) return NotFoundObject(call.type, call.route.name);
  Result<FieldValidation> directive = ReadFieldValidation(call.req);
  if (!directive) return directive.Error();
  json before = existing->body;
  Result<json> patched = Patched(WithManagedFields(*existing), call.req, call.type);
  if (!patched) return patched.Error();
  // A real server shows a strategic merge patch as Go prints it, the result
  // of other patches as JSON.
  std::string shown = media == "application/strategic-merge-patch+json"
                          ? GoPrinted(json::parse(call.req.body, nullptr, false))
                          : patched->dump();
  std::vector<std::string> warnings;
  if (Result<Ok> ok = DecodePatched(*patched, call.type, *directive, shown, warnings); !ok) {
    return ok.Error();
  }
  return Warned(Write(call, Normalized(call, std::move(patched)), 200, before),
                std::move(warnings));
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
