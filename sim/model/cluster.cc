/*
 * Keeps a simulated cluster's objects in one deque and finds them through an index of positions by
 * type, namespace and name. Apply checks a manifest, then hands a new object to Insert or replaces
 * the stored body. Stamp gives a changed object a resource version and Touch raises its revision,
 * which tells Dump whose cached text is out of date; code that edits an object directly has to
 * call one of the two afterwards. Delete shifts positions and so rebuilds the index. State leaves
 * through Dump and returns through FromJson, and the current time arrives as a parameter.
 */
#include "sim/model/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <tuple>

#include "pkg/text/text.h"
#include "sim/model/defaults.h"
#include "sim/model/derived.h"
#include "sim/model/operator_rules.h"
#include "sim/model/pods.h"
#include "sim/model/system_objects.h"

namespace sim {

using nlohmann::json;

namespace {

// These keys are saved with the state, so a change of format would orphan the counts of states
// already written.
std::string QueryKey(std::string_view what, std::string_view ns, std::string_view name) {
  return fmt::format("{}/{}/{}", what, ns, name);
}

// A Secret as a real server stores it: stringData folded into data as base64
// (its keys winning over data's), stringData itself dropped, type Opaque by
// default.
void FoldSecret(json& body) {
  // Folding twice gives the same result as folding once: with stringData gone, the second pass
  // finds only data. Apply relies on this, as it folds a new Secret before comparing and Insert
  // folds it again.
  json data = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
  if (body.contains("stringData") && body["stringData"].is_object()) {
    for (const auto& [k, v] : body["stringData"].items()) {
      // A value that is not a string is encoded as its JSON text, so the number 5 is stored as the
      // base64 of "5", which is NQ==.
      data[k] = text::Base64(v.is_string() ? v.get<std::string>() : v.dump());
    }
  }
  body.erase("stringData");
  if (!data.empty()) {
    body["data"] = data;
  } else {
    body.erase("data");
  }
  if (!body.contains("type")) body["type"] = "Opaque";
}

// The parts of a manifest that `apply` compares to decide "unchanged".
json UserFields(json body) {
  // The body is a copy, so the caller's manifest keeps these fields. Server-assigned values are
  // dropped so that a manifest carrying them compares equal to the same manifest without them.
  body.erase("status");
  if (body.contains("metadata")) {
    for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "generation"}) {
      body["metadata"].erase(k);
    }
  }
  return body;
}

// What the kubelet and the job controller move over time.
bool IsWorkload(const ResourceType& type) {
  // Compares addresses, not names, so it holds only while each type is represented by a single
  // ResourceType object; the index is keyed by the same pointers.
  return &type == &DeploymentType() || &type == &JobType();
}

// The kinds whose metadata.generation counts their changes.
bool HasGeneration(const ResourceType& type) {
  const std::string& k = type.kind;
  return k == "Deployment" || k == "Job" || k == "CronJob" || k == "CustomResourceDefinition" ||
         type.custom;
}

// All of an object but its metadata and status: what a change of bumps the generation.
json SpecFields(json body) {
  body.erase("metadata");
  body.erase("status");
  return body;
}

// What the API server's naming and establishing controllers write into a
// CustomResourceDefinition's status, the names being free (no other CRD of
// the model claims them): the names accepted, NamesAccepted and Established
// (each dated when it first became so), and the versions ever stored.
json CrdStatus(const json& crd, const json& before, int64_t nowMs) {
  // Works from the CRD's spec and the status it had before, which is an empty object for a new
  // CRD. Names the spec leaves out are derived from kind: Widget gives the listKind WidgetList and
  // the singular widget.
  const json names = crd.value("/spec/names"_json_pointer, json::object());
  json accepted = json::object();
  std::string kind = names.value("kind", "");
  std::string singular = kind;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  for (char& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  accepted["kind"] = kind;
  accepted["listKind"] = names.value("listKind", kind + "List");
  accepted["plural"] = names.value("plural", "");
  accepted["singular"] = names.value("singular", singular);
  for (const char* k : {"shortNames", "categories"}) {
    if (names.contains(k) && !names[k].empty()) accepted[k] = names[k];
  }
  json conditions = json::array();
  for (const auto& [type, reason, message] :
       {std::tuple{"NamesAccepted", "NoConflicts", "no conflicts found"},
        {"Established", "InitialNamesAccepted", "the initial names have been accepted"}}) {
    // The date starts as now and gives way to the earlier one if the condition was already True,
    // so updating a CRD does not make it look newly established.
    std::string since = Rfc3339(nowMs);
    for (const json& c : before.value("conditions", json::array())) {
      if (c.value("type", "") == type && c.value("status", "") == "True") {
        since = c.value("lastTransitionTime", since);
      }
    }
    conditions.push_back({{"type", type},
                          {"status", "True"},
                          {"lastTransitionTime", since},
                          {"reason", reason},
                          {"message", message}});
  }
  // Versions are added and not removed: if v1 was the storage version before and v2 is now, the
  // result is v1 followed by v2. The search keeps a version from being listed twice.
  json stored = before.value("storedVersions", json::array());
  for (const json& v : crd.value("/spec/versions"_json_pointer, json::array())) {
    if (!v.value("storage", false)) continue;
    if (std::find(stored.begin(), stored.end(), v.value("name", json())) == stored.end()) {
      stored.push_back(v.value("name", json()));
    }
  }
  return {{"acceptedNames", std::move(accepted)},
          {"conditions", std::move(conditions)},
          {"storedVersions", std::move(stored)}};
}

ApplyResult Refused(ApplyResult r, ApplyRefusal why) {
  r.refusal = why;
  return r;
}

}  // namespace

// Milliseconds are cut, not rounded: 5999 gives 1970-01-01T00:00:05Z. The text takes 20 characters
// and a terminator, within the buffer for four-digit years.
std::string Rfc3339(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The text is copied because strptime needs a terminated string, which a string_view does not
// promise.
std::optional<int64_t> ParseRfc3339(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  int64_t ms = 0;
  if (*rest == '.') {
    int64_t scale = 100;
    // Each digit is worth a tenth of the one before: .25 adds 2*100 and 5*10, making 250 ms. After
    // the third digit the scale is 0, so .1239 counts as 123 ms.
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) ms += (*rest - '0') * scale;
  }
  // The Z must be the last character; an offset such as +02:00 or trailing text gives none. That
  // is what allows timegm to read the fields as UTC.
  if (rest[0] != 'Z' || rest[1] != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Needs metadata.name to be present and a string, which Apply ensures before it stores anything.
// The reference points into body and is lost when body is replaced.
const std::string& Object::Name() const {
  return body["metadata"]["name"].get_ref<const std::string&>();
}

std::string Object::Namespace() const { return body["metadata"].value("namespace", std::string()); }

std::string Object::Uid() const { return body["metadata"].value("uid", std::string()); }

Cluster::Cluster(Scenario scenario) : scenario_(std::move(scenario)) {}

// Fills the target as it reads, and the at() and get() calls throw on a missing key or wrong type,
// which becomes the returned error. After an error the target is partly filled and not reindexed,
// so the caller has to discard it.
text::Error Cluster::FromJson(json state, Cluster& into) {
  try {
    for (json& entry : state.at("objects")) {
      json& body = entry.at("object");
      const ResourceType* type = FindStorableKind(body.at("apiVersion").get<std::string>(),
                                                  body.at("kind").get<std::string>());
      if (type == nullptr) return text::Errorf("state: unknown kind {}", body.at("kind").dump());
      int64_t created = entry.at("createdMs").get<int64_t>();
      // The body is moved out here, so type and createdMs have to be read before this line.
      into.objects_.push_back({type, std::move(body), created, std::move(entry.at("sim"))});
    }
    into.images_ = state.at("images").get<std::set<std::string>>();
    into.loaded_ = state.at("loaded").get<std::set<std::string>>();
    into.queries_ = state.at("queries").get<std::map<std::string, int>>();
    into.seeded_ = state.at("seeded").get<std::set<std::string>>();
    into.nextUid_ = state.at("nextUid").get<int64_t>();
    into.nextVersion_ = state.at("nextVersion").get<int64_t>();
    into.nextIp_ = state.at("nextIp").get<int>();
    // The pod address counter and the tombstones may be absent from a state, unlike the keys read
    // with at().
    into.nextPodIp_ = state.value("nextPodIp", 0);
    if (state.contains("tombstones")) {
      for (json& t : state["tombstones"]) into.tombstones_.push_back(std::move(t));
    }
    // What came before this load is known only as it stands now.
    into.stampsFrom_ = into.Version();
    // A full list may have lost older entries, so it vouches only for versions after its oldest
    // one. A shorter list has dropped nothing, and the limit stays 0.
    if (into.tombstones_.size() >= kTombstones) {
      into.tombstonesFrom_ = into.tombstones_.front().value("version", into.Version());
    }
  } catch (const json::exception& e) {
    return text::Errorf("state: {}", e.what());
  }
  into.Reindex();
  return {};
}

json Cluster::ToJson() const { return json::parse(Dump()); }

std::string Cluster::Dump() const {
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw and the state could not be saved.
  constexpr auto kReplace = json::error_handler_t::replace;
  size_t size = 0;
  for (const Object& o : objects_) {
    // Most objects did not change since the last save: their text stands.
    if (o.textRev != o.rev) {
      o.text =
          fmt::format("{{\"createdMs\":{},\"sim\":{},\"object\":{}}}", o.createdMs,
                      o.sim.dump(-1, ' ', false, kReplace), o.body.dump(-1, ' ', false, kReplace));
      // An object whose body or notes changed without Touch or Stamp still has equal revisions
      // here, and its old text would be saved. A new or loaded object starts with a textRev that
      // matches no real revision, so its text is built on the first call.
      o.textRev = o.rev;
    }
    size += o.text.size() + 1;
  }
  json rest = {{"images", images_}, {"loaded", loaded_},       {"queries", queries_},
               {"seeded", seeded_}, {"nextUid", nextUid_},     {"nextVersion", nextVersion_},
               {"nextIp", nextIp_}, {"nextPodIp", nextPodIp_}, {"tombstones", tombstones_}};
  std::string tail = rest.dump(-1, ' ', false, kReplace);
  std::string out;
  out.reserve(size + tail.size() + 16);  // one copy of each text, no regrowth
  out += "{\"objects\":[";
  for (const Object& o : objects_) {
    // The last character is the opening bracket just before the first object; after that it is the
    // closing brace of the previous one.
    if (out.back() != '[') out += ',';
    out += o.text;
  }
  out += "],";
  out.append(tail, 1);  // the remaining keys, without their opening brace
  return out;
}

bool Cluster::Served(const ResourceType& type) const {
  if (!type.custom) return true;
  static const ResourceType* crd =
      FindByKind("apiextensions.k8s.io/v1", "CustomResourceDefinition");
  // A CRD's object name is the group resource of the type it defines, so finding that object is
  // the whole test. Deleting the CRD stops the type from being served at once.
  return Find(*crd, "", type.GroupResource()) != nullptr;
}

// The namespace is ignored for cluster-scoped types, which are indexed under an empty one. The
// pointer survives later inserts, since a deque does not move its elements when it grows at the
// end, but not a Delete.
Object* Cluster::Find(const ResourceType& type, std::string_view ns, std::string_view name) {
  auto t = index_.find(&type);
  if (t == index_.end()) return nullptr;
  auto it = t->second.byName.find(NameLess::Name{type.namespaced ? ns : "", name});
  return it == t->second.byName.end() ? nullptr : &objects_[it->second];
}

const Object* Cluster::Find(const ResourceType& type, std::string_view ns,
                            std::string_view name) const {
  // The other overload looks up with find, which adds no entry to the index, so casting const away
  // changes nothing.
  return const_cast<Cluster*>(this)->Find(type, ns, name);
}

std::vector<const Object*> Cluster::List(const ResourceType& type, std::string_view ns) const {
  std::vector<const Object*> out;
  auto t = index_.find(&type);
  if (t == index_.end()) return out;
  const auto& byName = t->second.byName;
  bool all = ns.empty() || !type.namespaced;
  // An empty name sorts before all others, so lower_bound lands on the first object of the
  // namespace, and the walk ends at the first key of another. With demo/a, demo/b and prod/a
  // stored, asking for demo yields the first two.
  for (auto it = all ? byName.begin() : byName.lower_bound(NameLess::Name{ns, ""});
       it != byName.end() && (all || it->first.first == ns); ++it) {
    out.push_back(&objects_[it->second]);
  }
  return out;
}

// The positions are a copy, so a caller can insert objects while walking them. A Delete renumbers
// the store and makes the copy stale.
std::vector<size_t> Cluster::InOrder(const ResourceType& type) const {
  auto t = index_.find(&type);
  return t == index_.end() ? std::vector<size_t>{} : t->second.inOrder;
}

std::vector<size_t> Cluster::Unsettled(const ResourceType& type) const {
  auto t = index_.find(&type);
  if (t == index_.end()) return {};
  return {t->second.unsettled.begin(), t->second.unsettled.end()};
}

void Cluster::Settled(const Object& workload) {
  // The caller has to set settledRev to the current rev first. If the object was touched after
  // that, the revisions differ and it stays in the set for another look.
  if (workload.settledRev == workload.rev) index_[workload.type].unsettled.erase(workload.pos);
}

// Records the position in the object itself, which Touch and Settled use to find its entry in the
// unsettled set. Loaded workloads have a settledRev that matches no revision, so they all start as
// unsettled.
void Cluster::Index(size_t at) {
  Object& o = objects_[at];
  o.pos = at;
  TypeIndex& t = index_[o.type];
  if (IsWorkload(*o.type) && o.settledRev != o.rev) t.unsettled.insert(at);
  // A name stored twice (a state edited by hand) is found as its first copy.
  t.byName.emplace(std::pair(o.type->namespaced ? o.Namespace() : std::string(), o.Name()), at);
  t.inOrder.push_back(at);
}

void Cluster::Reindex() {
  index_.clear();
  for (size_t i = 0; i < objects_.size(); ++i) Index(i);
}

// Revisions come from one counter for the whole cluster, so the new one differs from any textRev
// or settledRev recorded earlier. That makes the cached text stale and puts a workload back before
// the controllers.
void Cluster::Touch(Object& obj) {
  obj.rev = ++revision_;
  if (IsWorkload(*obj.type)) index_[obj.type].unsettled.insert(obj.pos);
}

void Cluster::Stamp(Object& obj) {
  int64_t version = nextVersion_++;
  obj.body["metadata"]["resourceVersion"] = std::to_string(version);
  Touch(obj);
  stamps_.push_back({version, obj.type, obj.Namespace(), obj.Name()});
  while (stamps_.size() > kStamps) {
    // The dropped stamp's version becomes the new limit: stamps are complete only for versions
    // after it. A reader asking from an older version has to compare the objects instead.
    stampsFrom_ = stamps_.front().version;
    stamps_.pop_front();
  }
}

// Does not compare old notes with new ones, so each call counts as a change to save, even with
// equal notes.
void Cluster::SetNotes(Object& obj, json notes, bool newVersion) {
  obj.sim = std::move(notes);
  if (newVersion) {
    Stamp(obj);
  } else {
    Touch(obj);
  }
}

void Cluster::SetStatus(Object& obj, json status) {
  // Checks with contains first, because indexing a missing key would add a null status to the
  // body.
  json* old = obj.body.contains("status") ? &obj.body["status"] : nullptr;
  if (status.is_null()) {
    if (old == nullptr) return;
    obj.body.erase("status");
  } else {
    // Writing an equal status takes no version, so controllers can set it on each run without
    // waking watchers.
    if (old != nullptr && *old == status) return;
    obj.body["status"] = std::move(status);
  }
  // A watcher sees every change the controllers make, as on a real API server.
  Stamp(obj);
}

Object& Cluster::Insert(const ResourceType& type, json body, int64_t createdMs, std::string uid) {
  json& meta = body["metadata"];
  // Generated uids count up in hex: counter 1 gives 5e1a0000-0000-4000-8000-000000000001. The uid
  // is set before ApplyDefaults because some defaults, such as a Job's selector, are derived from
  // it.
  meta["uid"] = uid.empty() ? fmt::format("5e1a0000-0000-4000-8000-{:012x}", nextUid_++) : uid;
  meta["creationTimestamp"] = Rfc3339(createdMs);
  if (HasGeneration(type)) meta["generation"] = 1;
  ApplyDefaults(type, body);
  if (type.kind == "Service" && body["spec"].value("type", "") != "ExternalName") {
    json& spec = body["spec"];
    // Only a missing or empty address is filled, so a headless Service keeps its None.
    if (spec.value("clusterIP", "").empty()) {
      spec["clusterIP"] = fmt::format("10.96.{}.{}", nextIp_ / 250, nextIp_ % 250 + 1);
      ++nextIp_;
    }
    if (!spec.contains("clusterIPs")) spec["clusterIPs"] = {spec["clusterIP"]};
  }
  if (type.kind == "Namespace") body["status"] = {{"phase", "Active"}};
  if (type.kind == "CustomResourceDefinition") {
    body["status"] = CrdStatus(body, json::object(), createdMs);
  }
  if (type.kind == "Secret") FoldSecret(body);
  json notes = json::object();
  if (IsWorkload(type)) notes["podIP"] = NextPodIp();
  objects_.push_back({&type, std::move(body), createdMs, std::move(notes)});
  // Indexing comes before stamping because Stamp calls Touch, which files a workload under its
  // pos, and pos is not set until now.
  Index(objects_.size() - 1);
  Stamp(objects_.back());
  return objects_.back();
}

// Refusals return before anything is stored. An accepted manifest ends in one of three ways: no
// such object, so it is inserted; equal to the last one applied, so nothing happens; otherwise the
// stored body is replaced.
ApplyResult Cluster::Apply(json manifest, std::string_view ns, int64_t nowMs) {
  ApplyResult r;
  if (!manifest.is_object()) {
    return Refused(std::move(r), ApplyRefusal::kNotAnObject);
  }
  r.apiVersion = manifest.value("apiVersion", "");
  r.kind = manifest.value("kind", "");
  r.name = manifest.value("/metadata/name"_json_pointer, std::string());
  const ResourceType* type = FindStorableKind(r.apiVersion, r.kind);
  if (type == nullptr || !Served(*type)) {
    return Refused(std::move(r), ApplyRefusal::kNoMatch);
  }
  r.type = type;
  if (r.name.empty()) {
    return Refused(std::move(r), ApplyRefusal::kNameMissing);
  }
  json& meta = manifest["metadata"];
  if (type->namespaced) {
    std::string own = meta.value("namespace", "");
    if (!own.empty() && !ns.empty() && own != ns) {
      r.objectNamespace = own;
      r.askedNamespace = ns;
      return Refused(std::move(r), ApplyRefusal::kNamespaceMismatch);
    }
    // The manifest's own namespace comes first, then the one asked for, then default. It is
    // written into the manifest, so leaving it out and spelling it out compare as equal later.
    if (own.empty()) own = ns.empty() ? "default" : std::string(ns);
    meta["namespace"] = own;
    if (Find(*FindByName("namespace"), "", own) == nullptr) {
      r.objectNamespace = own;
      return Refused(std::move(r), ApplyRefusal::kNamespaceMissing);
    }
  } else {
    meta.erase("namespace");
  }
  Object* existing = Find(*type, meta.value("namespace", ""), r.name);
  // Folding before the comparison makes a Secret written with stringData equal to one that gives
  // the same values as base64 in data.
  if (type->kind == "Secret") FoldSecret(manifest);
  // Taken before defaults are added, so this records what the user wrote and not what the server
  // filled in.
  json user = UserFields(manifest);
  if (existing == nullptr) {
    Object& o = Insert(*type, std::move(manifest), nowMs);
    o.sim["lastApplied"] = user;
    // Insert has already given the object its version; the note added since needs only a new
    // revision to be saved.
    Touch(o);
    r.outcome = ApplyOutcome::kCreated;
    return r;
  }
  // Compares with the last manifest applied, not with the stored body. An object made without
  // Apply, such as a seeded namespace, has no such note and goes on to the full comparison below.
  if (existing->sim.value("lastApplied", json()) == user) {
    r.outcome = ApplyOutcome::kUnchanged;
    r.stored = false;
    return r;
  }
  // This refers into the stored body, so it must not be read once that body is replaced at the
  // end.
  const json& kept = existing->body["metadata"];
  json before = SpecFields(existing->body);
  // Defaults that follow the object's identity (a Job's selector) see it.
  manifest["metadata"]["uid"] = kept.value("uid", "");
  ApplyDefaults(*type, manifest);
  // What the server made stays the server's: a Service keeps its addresses.
  if (type->kind == "Service") {
    for (const char* k : {"clusterIP", "clusterIPs"}) {
      const json& had = existing->body.value("/spec"_json_pointer, json::object()).value(k, json());
      // An address the manifest gives itself is left as it is; only an absent one is carried over.
      if (!had.is_null() && !manifest["spec"].contains(k)) manifest["spec"][k] = had;
    }
  }
  // The new body is the manifest with defaults, not a merge with the old one: a label missing from
  // the manifest is gone from the object.
  json next = std::move(manifest);
  for (const char* k : {"uid", "creationTimestamp", "generation", "resourceVersion"}) {
    if (kept.contains(k)) {
      // Server-owned metadata comes from the stored object, whatever the manifest claims; a field
      // the stored object lacks is removed.
      next["metadata"][k] = kept[k];
    } else {
      next["metadata"].erase(k);
    }
  }
  // The generation counts changes of what the object asks for, not of its labels.
  if (kept.contains("generation") && SpecFields(next) != before) {
    // A Deployment at generation 1 whose replicas change goes to 2; if only a label changes it
    // stays at 1.
    next["metadata"]["generation"] = kept.value("generation", 1) + 1;
  }
  if (existing->body.contains("status")) next["status"] = existing->body["status"];
  if (type->kind == "CustomResourceDefinition") {
    json had = existing->body.value("status", json::object());
    // Computed again because the names or versions may have changed; the earlier status supplies
    // the condition dates and stored versions to keep.
    next["status"] = CrdStatus(next, had.is_object() ? had : json::object(), nowMs);
  }
  if (type->kind == "Secret") FoldSecret(next);
  // Recorded even if the body turns out equal, as when the manifest merely spells out a default,
  // so that applying it again is reported as unchanged.
  existing->sim["lastApplied"] = user;
  r.outcome = ApplyOutcome::kConfigured;
  // Nothing to store: the object keeps its version, and no watcher hears of it.
  if (next == existing->body) {
    r.stored = false;
    Touch(*existing);
    return r;
  }
  existing->body = std::move(next);
  existing->sim["changedMs"] = nowMs;
  Stamp(*existing);
  return r;
}

bool Cluster::CreateNamespace(std::string_view name, int64_t nowMs) {
  const ResourceType& nsType = *FindByName("namespace");
  if (Find(nsType, "", name) != nullptr) return false;
  json body = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  body["metadata"]["labels"] = {{"kubernetes.io/metadata.name", name}};
  Insert(nsType, std::move(body), nowMs);
  return true;
}

bool Cluster::Delete(const ResourceType& type, std::string_view ns, std::string_view name) {
  Object* target = Find(type, ns, name);
  if (target == nullptr) return false;
  // Objects to delete are collected by uid first and removed together at the end, because owner
  // references name uids.
  std::set<std::string> gone = {target->Uid()};
  std::string goneNs = type.kind == "Namespace" ? std::string(name) : "";
  // Garbage collection: follow owner references until nothing more falls.
  for (bool more = true; more;) {
    // An owner may be stored after the objects it owns, so one pass is not enough; the scan
    // repeats until a pass adds nothing. One gone owner suffices to take an object along.
    more = false;
    for (const Object& o : objects_) {
      if (gone.count(o.Uid())) continue;
      bool owned = !goneNs.empty() && o.type->namespaced && o.Namespace() == goneNs;
      for (const json& ref : o.body["metadata"].value("ownerReferences", json::array())) {
        owned = owned || gone.count(ref.value("uid", ""));
      }
      if (owned) {
        gone.insert(o.Uid());
        more = true;
      }
    }
  }
  // The whole cascade shares one version, and the tombstones are written while the bodies still
  // exist.
  int64_t version = nextVersion_++;
  for (const Object& o : objects_) {
    if (!gone.count(o.Uid())) continue;
    const json& meta = o.body["metadata"];
    json kept = {{"name", meta["name"]}, {"resourceVersion", std::to_string(version)}};
    for (const char* key : {"namespace", "uid", "labels"}) {
      if (meta.contains(key)) kept[key] = meta[key];
    }
    tombstones_.push_back({{"version", version},
                           {"object",
                            {{"apiVersion", o.body["apiVersion"]},
                             {"kind", o.body["kind"]},
                             {"metadata", std::move(kept)}}}});
  }
  while (tombstones_.size() > kTombstones) {
    // Deleting a namespace of 300 objects at version 50 keeps the last 256 tombstones and moves
    // the limit to 50, since that version is no longer complete.
    tombstonesFrom_ = std::max(tombstonesFrom_, tombstones_.front().value("version", int64_t{0}));
    tombstones_.pop_front();
  }
  std::erase_if(objects_, [&](const Object& o) { return gone.count(o.Uid()) > 0; });
  // Erasing shifts the positions of the remaining objects and invalidates pointers into the store,
  // including target.
  Reindex();
  Touch();
  return true;
}

std::string NormalizeImage(std::string_view image) {
  std::string s(image);
  size_t slash = s.rfind('/');
  size_t colon = s.rfind(':');
  // A colon before the last slash belongs to a registry port, not a tag: localhost:5000/app
  // becomes localhost:5000/app:latest, while app:v1 stays. A reference with a digest is left
  // alone.
  if (s.find('@') == std::string::npos &&
      (colon == std::string::npos || (slash != std::string::npos && colon < slash))) {
    s += ":latest";
  }
  return s;
}

void Cluster::BuildImage(std::string_view image) {
  if (images_.insert(NormalizeImage(image)).second) Touch();
}

bool Cluster::HasImage(std::string_view image) const {
  return images_.count(NormalizeImage(image)) > 0;
}

bool Cluster::TagImage(std::string_view source, std::string_view target) {
  if (!HasImage(source)) return false;
  // A target that exists already still counts as success, but leaves the revision as it was.
  if (images_.insert(NormalizeImage(target)).second) Touch();
  return true;
}

// Looks only at what is loaded; whether docker has the image is for the caller to ask through
// HasImage.
bool Cluster::LoadImage(std::string_view image) {
  if (!loaded_.insert(NormalizeImage(image)).second) return false;
  Touch();
  return true;
}

bool Cluster::ImageLoaded(std::string_view image) const {
  return loaded_.count(NormalizeImage(image)) > 0;
}

int Cluster::CountQuery(std::string_view what, std::string_view ns, std::string_view name) {
  // Anything other than deployment is looked up among the scenario's FeatureStore faults. An
  // object no fault names returns 0, while the first counted query returns 1.
  bool named = what == "deployment" ? scenario_.Deployment(ns, name) != nullptr
                                    : scenario_.FeatureStore(ns, name) != nullptr;
  if (!named) return 0;
  Touch();
  return ++queries_[QueryKey(what, ns, name)];
}

int Cluster::Queries(std::string_view what, std::string_view ns, std::string_view name) const {
  auto it = queries_.find(QueryKey(what, ns, name));
  return it == queries_.end() ? 0 : it->second;
}

void Cluster::Seed(int64_t nowMs) {
  // The mark, not the namespace's existence, decides: a namespace deleted later is not brought
  // back by the next Seed.
  if (seeded_.insert("base").second) {
    Touch();
    for (const char* ns : {"default", "kube-node-lease", "kube-public", "kube-system"}) {
      CreateNamespace(ns, nowMs);
    }
  }
  for (const std::string& ns : scenario_.existingNamespaces) {
    // The prefix keeps a scenario namespace called base apart from the mark used above. The mark
    // is itself saved state, hence the Touch even if the namespace already exists.
    if (seeded_.insert("namespace/" + ns).second) {
      Touch();
      CreateNamespace(ns, nowMs);
    }
  }
}

}  // namespace sim
