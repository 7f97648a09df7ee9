/*
 * Drives a FeatureStore toward its desired state through GET, POST, PUT and DELETE calls.
 * Reconcile repeats Once while a step ends in a conflict; Once reads the store, brings its owned
 * objects into line, then reads the Deployment, writes the status and reports faults, in that
 * order. Each helper returns a Step, and the first one with an error or conflict ends the pass.
 * What carries over between passes is seen_: when a store's generation was first seen and how many
 * of its faults were reported.
 */
#include "sim/controller/reconcile.h"

#include <fmt/format.h>

#include "sim/controller/owned.h"
#include "sim/model/operator_rules.h"
#include "sim/model/resources.h"

namespace sim::controller {

using nlohmann::json;

namespace {

constexpr int kConflictRetries = 5;

// Picks the most specific cause: r.err if it is set, else the `message` of a JSON object body such
// as a Kubernetes Status, else the raw body. The parse does not throw, so a body that is not JSON
// still yields a message.
text::Error Unexpected(const char* what, const std::string& path, const HttpResult& r) {
  if (r.err) return text::Errorf("{} {}: {}", what, path, r.err.Message());
  json status = json::parse(r.body, nullptr, false);
  std::string message = status.is_object() ? status.value("message", r.body) : r.body;
  return text::Errorf("{} {}: {} {}", what, path, r.status, message);
}

std::string StorePath(const std::string& ns, const std::string& name) {
  const ResourceType& t = FeatureStoreType();
  return fmt::format("{}/{}", CollectionPath(t.ApiVersion(), t.kind, ns), name);
}

std::string Describe(const json& object) {
  return fmt::format("{} {}", object.value("kind", ""), KeyOf(object));
}

}  // namespace

Reconciler::Reconciler(Caller& api, std::string image, Scenario scenario,
                       std::function<int64_t()> wallMs, LogFn log)
    : api_(api),
      image_(std::move(image)),
      scenario_(std::move(scenario)),
      wallMs_(std::move(wallMs)),
      log_(std::move(log)) {}

Outcome Reconciler::Reconcile(const std::string& key) {
  size_t slash = key.find('/');
  std::string ns = key.substr(0, slash);
  std::string name = slash == std::string::npos ? "" : key.substr(slash + 1);
  // Only a conflict loops; an error returns at once and leaves the backoff to the caller. Each
  // attempt is a whole new pass, since a copy read before the conflict would be refused again.
  for (int attempt = 0; attempt < kConflictRetries; ++attempt) {
    Step s = Once(ns, name);
    if (!s.conflict) return {s.err, s.requeueAfterMs};
    log_(fmt::format("conflict on featurestore {}: reading it again", key));
  }
  return {
      text::Errorf("featurestore {}: still conflicting after {} attempts", key, kConflictRetries),
      std::nullopt};
}

Reconciler::Step Reconciler::Read(const std::string& path, json& out) {
  HttpResult r = api_.Call("GET", path);
  if (r.status == 404) {
    out = nullptr;
    return {};
  }
  if (r.status != 200) return {false, Unexpected("get", path, r), std::nullopt};
  out = json::parse(r.body, nullptr, false);
  if (!out.is_object()) return {false, text::Errorf("get {}: not a JSON object", path), {}};
  return {};
}

Reconciler::Step Reconciler::Once(const std::string& ns, const std::string& name) {
  std::string key = ns + "/" + name;
  json fs;
  if (Step s = Read(StorePath(ns, name), fs); s.err) return s;
  if (fs.is_null()) {
    if (seen_.erase(key) > 0) log_(fmt::format("featurestore {} is gone", key));
    return {};
  }
  int64_t generation = fs["metadata"].value("generation", int64_t{1});
  // A reference into a std::map stays valid while other keys are added, so Report can advance
  // `reported` through it at the end of the pass.
  Seen& seen = seen_[key];
  // A new entry starts at generation 0, so a store at generation 1 gets the current time here. A
  // later change of generation restarts the fault clock and sets `reported` back to 0.
  if (seen.generation != generation) seen = {generation, wallMs_()};

  bool registryMissing = false;
  std::optional<StoreRef> registryOwner;
  if (std::optional<StoreRef> ref = RegistryReference(fs)) {
    json candidate;
    if (Step s = Read(StorePath(ref->ns, ref->name), candidate); s.err) return s;
    if (RegistryUsable(fs, candidate.is_null() ? nullptr : &candidate)) {
      registryOwner = ref;
    } else {
      registryMissing = true;
    }
  }
  // While the registry is missing, owned objects are neither changed nor removed, but the status
  // below is still worked out, with registryMissing set.
  if (!registryMissing) {
    OwnedObjects owned = DesiredObjects(fs, image_);
    for (const ObjectName& gone : owned.removed) {
      json named = {{"apiVersion", gone.apiVersion},
                    {"kind", gone.kind},
                    {"metadata", {{"namespace", ns}, {"name", gone.name}}}};
      if (Step s = Remove(ObjectPath(named), Describe(named)); s.err || s.conflict) return s;
    }
    for (const json& doc : owned.desired) {
      if (Step s = Ensure(doc); s.err || s.conflict) return s;
    }
  }
  json deployment;
  json probe = {{"apiVersion", "apps/v1"},
                {"kind", "Deployment"},
                {"metadata", {{"namespace", ns}, {"name", OwnedBaseName(fs)}}}};
  // Read after the writes above, so availability comes from the server's copy as it now stands; a
  // missing Deployment counts as not available.
  if (Step s = Read(ObjectPath(probe), deployment); s.err) return s;

  const FeatureStoreFault* fault = scenario_.FeatureStore(ns, name);
  int64_t now = wallMs_();
  // fs is moved into WriteStatus below, so what the events need of it is copied first.
  json about = {{"apiVersion", fs.value("apiVersion", "")},
                {"kind", fs.value("kind", "")},
                {"metadata", fs["metadata"]}};
  json status = DesiredStatus(
      {.featureStore = fs,
       .deploymentAvailable = !deployment.is_null() && DeploymentAvailable(deployment),
       .registryMissing = registryMissing,
       .registryOwner = registryOwner,
       .fault = fault,
       .seenMs = seen.ms,
       .nowMs = now});
  Step s = WriteStatus(std::move(fs), status);
  if (s.err || s.conflict) return s;
  if (s = Report(about, fault, seen, now); s.err || s.conflict) return s;
  // NextStatusChangeMs counts from the first sight of the generation, while the requeue delay
  // counts from now: a change at 2000 ms with 500 ms gone gives 1500.
  if (std::optional<int64_t> next = NextStatusChangeMs(fault, now - seen.ms)) {
    s.requeueAfterMs = *next - (now - seen.ms);
  }
  return s;
}

Reconciler::Step Reconciler::Ensure(const json& desired) {
  std::string path = ObjectPath(desired);
  json existing;
  if (Step s = Read(path, existing); s.err) return s;
  if (existing.is_null()) {
    std::string collection = path.substr(0, path.rfind('/'));  // the object's path less its name
    HttpResult r = api_.Call("POST", collection, desired.dump());
    // Another writer created it since the GET; the next pass will find it and compare it instead.
    if (r.status == 409) return {true, {}, std::nullopt};
    if (r.status != 201 && r.status != 200) return {false, Unexpected("create", path, r), {}};
    log_(fmt::format("created {}", Describe(desired)));
    return {};
  }
  if (Covers(existing, desired)) return {};
  // The server's copy keeps its resourceVersion: a write over a newer one is a 409.
  HttpResult r = api_.Call("PUT", path, Overlay(std::move(existing), desired).dump());
  if (r.status == 409) return {true, {}, std::nullopt};
  if (r.status != 200) return {false, Unexpected("update", path, r), std::nullopt};
  log_(fmt::format("updated {}", Describe(desired)));
  return {};
}

Reconciler::Step Reconciler::Remove(const std::string& path, const std::string& what) {
  HttpResult r = api_.Call("DELETE", path);
  // Already gone is the wanted result, and it is not logged, so repeated passes over a removed
  // object stay quiet.
  if (r.status == 404) return {};
  if (r.status == 409) return {true, {}, std::nullopt};
  if (r.status != 200 && r.status != 202) return {false, Unexpected("delete", path, r), {}};
  log_(fmt::format("deleted {}", what));
  return {};
}

Reconciler::Step Reconciler::WriteStatus(json fs, const json& status) {
  json current = fs.value("status", json());
  // Null stands for no status on both sides, so an absent status that should stay absent also
  // writes nothing.
  if (current == status) return {};
  std::string key = KeyOf(fs);
  std::string path =
      StorePath(fs["metadata"].value("namespace", ""), fs["metadata"].value("name", "")) +
      "/status";
  if (status.is_null()) {
    fs.erase("status");
  } else {
    fs["status"] = status;
  }
  HttpResult r = api_.Call("PUT", path, fs.dump());
  if (r.status == 409) return {true, {}, std::nullopt};
  if (r.status != 200) return {false, Unexpected("update status", path, r), std::nullopt};
  std::string phase = status.is_object() ? status.value("phase", "none") : "none";
  log_(fmt::format("status of FeatureStore {}: phase {}", key, phase));
  return {};
}

Reconciler::Step Reconciler::Report(const json& fs, const FeatureStoreFault* fault, Seen& seen,
                                    int64_t nowMs) {
  std::vector<FaultReport> reports = FaultReports(fault, nowMs - seen.ms);
  // `reported` moves on only after the event is recorded and the line is logged. If the second of
  // two reports fails, it stays at 1 and the next pass of that generation resumes there without
  // posting the first again.
  for (; seen.reported < reports.size(); ++seen.reported) {
    const FaultReport& report = reports[seen.reported];
    if (Step s = RecordEvent(WarningEvent(fs, report, nowMs), nowMs); s.err || s.conflict) {
      return s;
    }
    log_(FaultLogLine(fs, report));
  }
  return {};
}

Reconciler::Step Reconciler::RecordEvent(const json& event, int64_t nowMs) {
  std::string ns = event["metadata"].value("namespace", "");
  std::string collection = fmt::format("/api/v1/namespaces/{}/events", ns);
  std::string path = collection + "/" + event["metadata"].value("name", "");
  HttpResult r = api_.Call("POST", collection, event.dump());
  if (r.status == 201 || r.status == 200) return {};
  if (r.status != 409) return {false, Unexpected("create event", path, r), std::nullopt};
  // The same fault on the same store: one event that counts, as Kubernetes keeps them.
  json seen;
  if (Step s = Read(path, seen); s.err) return s;
  if (seen.is_null()) return {true, {}, std::nullopt};  // gone again: start over
  r = api_.Call("PUT", path, RepeatedEvent(std::move(seen), nowMs).dump());
  if (r.status == 409) return {true, {}, std::nullopt};
  if (r.status != 200) return {false, Unexpected("update event", path, r), std::nullopt};
  return {};
}

}  // namespace sim::controller
