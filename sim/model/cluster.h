// The simulated cluster's state and behaviour, free of any command line: objects
// by type, namespace and name with uids and creation times; the images that
// docker knows and those loaded into the kind cluster; and the controllers that
// make the cluster move: the wexel operator (a FeatureStore becomes its
// Deployment, service account, client config map, Services and CronJob, and a
// status), the kubelet (Deployments become Available after a short delay) and
// the job controller (Jobs complete).
//
// Time is passed in, never read, so tests step it by hand. Controllers work
// lazily: Reconcile(now) brings everything to the state it would have reached
// by `now`, dating each change at the moment it would have happened.
//
// Example:
//   sim::Cluster c(sim::Scenario{});
//   c.CreateNamespace("demo", 0);
//   auto r = c.Apply(deploymentJson, "demo", 0);   // r.outcome == kCreated
//   c.Reconcile(5000);                              // Deployment now Available
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/text/error.h"
#include "sim/model/resources.h"
#include "sim/model/scenario.h"

namespace sim {

inline constexpr std::string_view kManagerNamespace = "wexel-operator-system";
inline constexpr std::string_view kManagerDeployment = "wexel-operator-controller-manager";

// What `make deploy` applies besides the CRD, in order: the manager's
// namespace, its service account, its RBAC (a ClusterRole and its binding) and
// its Deployment running `image`, which names the feature server image in its
// environment.
std::vector<nlohmann::json> OperatorManifests(std::string_view image,
                                              std::string_view featureServerImage);

// One stored object: what the API server would print, plus the simulator's own
// bookkeeping, which is never printed.
struct Object {
  const ResourceType* type = nullptr;
  nlohmann::json body;
  int64_t createdMs = 0;
  nlohmann::json sim = nlohmann::json::object();
  // Never saved: the cluster's revision at this object's last change (body or
  // notes), and what the controllers last found settled and Dump last wrote,
  // so neither is redone for an object that did not change; where it is in
  // the cluster's store.
  uint64_t rev = 0;
  size_t pos = 0;
  uint64_t settledRev = ~uint64_t{0};
  mutable uint64_t textRev = ~uint64_t{0};
  mutable std::string text{};

  const std::string& Name() const;
  std::string Namespace() const;  // empty for cluster-scoped objects
  std::string Uid() const;
};

enum class ApplyOutcome { kCreated, kConfigured, kUnchanged };

// Why the cluster refused a manifest, in the order the checks are made.
enum class ApplyRefusal {
  kNone,
  kNotAnObject,        // the document is not a JSON object
  kNoMatch,            // no served type has its apiVersion and kind
  kNameMissing,        // metadata.name is empty
  kNamespaceMismatch,  // metadata.namespace is not the namespace asked for
  kNamespaceMissing,   // the object's namespace does not exist
};

struct ApplyResult {
  ApplyOutcome outcome = ApplyOutcome::kCreated;
  const ResourceType* type = nullptr;  // null with kNotAnObject and kNoMatch
  std::string name;
  ApplyRefusal refusal = ApplyRefusal::kNone;
  std::string apiVersion;  // kNoMatch: as the manifest gave them
  std::string kind;
  // kNamespaceMismatch: the manifest's own namespace; kNamespaceMissing: the one missing.
  std::string objectNamespace;
  std::string askedNamespace;  // kNamespaceMismatch: the namespace asked for
  // False when the object stayed as it was stored (no new resourceVersion):
  // an update that changes nothing writes nothing, as on a real server.
  bool stored = true;

  bool IsRefused() const { return refusal != ApplyRefusal::kNone; }
};

// Why a Job could not be made from a CronJob.
enum class CronJobRefusal {
  kNone,
  kNoCronJob,  // the CronJob does not exist
  kJobExists,  // a Job of that name exists
};

class Cluster {
 public:
  explicit Cluster(Scenario scenario);

  // Restores a cluster saved by ToJson (the state is consumed); a damaged state is
  // an error.
  [[nodiscard]] static text::Error FromJson(nlohmann::json state, Cluster& into);
  nlohmann::json ToJson() const;
  // ToJson as compact text, without copying the objects first: the state is
  // written on every invocation.
  std::string Dump() const;

  const Scenario& Faults() const { return scenario_; }

  // The newest resource version handed out: a list's version.
  int64_t Version() const { return nextVersion_ - 1; }
  // The last objects deleted, each {"version": N, "object": {...}} with the
  // deletion's version, oldest first: what a watch reports as DELETED. The
  // object keeps only its kind and metadata's identity and labels, so deleted
  // bodies do not weigh on every later load.
  const std::deque<nlohmann::json>& Tombstones() const { return tombstones_; }
  // Grows with every change Dump's text would show, versioned or not (the
  // controllers' own notes, images, queries): equal revisions, equal text.
  uint64_t Revision() const { return revision_; }
  // Every stored object, in no particular order.
  const std::deque<Object>& Objects() const { return objects_; }

  // An object given a new resourceVersion, by its identity at the time.
  struct Stamped {
    int64_t version = 0;
    const ResourceType* type = nullptr;
    std::string ns;
    std::string name;
  };
  // The last stamps handed out, oldest first: what changed since a version
  // without comparing every object. Complete for versions after StampsFrom():
  // from this object's load on, bounded to the last few thousand.
  const std::deque<Stamped>& Stamps() const { return stamps_; }
  int64_t StampsFrom() const { return stampsFrom_; }
  // Tombstones() holds every deletion after this version.
  int64_t TombstonesFrom() const { return tombstonesFrom_; }

  // The first moment after `nowMs` at which Reconcile changes something by
  // itself: a Deployment becoming available, a Job completing, a fault's
  // timeline moving a FeatureStore's status. None when nothing changes until
  // someone writes. Meant for a cluster reconciled to `nowMs`; earlier times
  // are never returned.
  std::optional<int64_t> NextChangeMs(int64_t nowMs) const;

  // A custom type is served only while its CRD exists.
  bool Served(const ResourceType& type) const;

  Object* Find(const ResourceType& type, std::string_view ns, std::string_view name);
  const Object* Find(const ResourceType& type, std::string_view ns, std::string_view name) const;
  // Objects of a type sorted by namespace and name; an empty `ns` lists all.
  // Both look in an index: the cost follows the objects of that type, not all.
  std::vector<const Object*> List(const ResourceType& type, std::string_view ns) const;

  // Creates or updates from a manifest; `ns` fills a missing metadata.namespace.
  ApplyResult Apply(nlohmann::json manifest, std::string_view ns, int64_t nowMs);
  // Creates a namespace; false when it exists already.
  bool CreateNamespace(std::string_view name, int64_t nowMs);
  // Deletes one object and everything it owns (a namespace: everything in it).
  // False when absent.
  bool Delete(const ResourceType& type, std::string_view ns, std::string_view name);

  // Images.
  void BuildImage(std::string_view image);
  bool HasImage(std::string_view image) const;
  bool TagImage(std::string_view source, std::string_view target);
  const std::string& ClusterName() const { return scenario_.cluster; }
  // Loads an image into the kind cluster; false when it was there already.
  bool LoadImage(std::string_view image);
  bool ImageLoaded(std::string_view image) const;

  // What the operator repository's make targets do to the cluster.
  ApplyResult InstallCrds(int64_t nowMs);
  // Applies the CRD and OperatorManifests (those of kinds the model stores).
  std::vector<ApplyResult> DeployOperator(std::string_view image,
                                          std::string_view featureServerImage, int64_t nowMs);

  // `kubectl create job --from=cronjob/...`: kNone when the Job was made.
  [[nodiscard]] CronJobRefusal CreateJobFromCronJob(std::string_view ns, std::string_view cronJob,
                                                    std::string_view job, int64_t nowMs);

  // Counts a query of an object and returns the new count (fault bookkeeping).
  // Only objects that a scenario fault names are counted, so plain reads leave the
  // state unchanged.
  int CountQuery(std::string_view what, std::string_view ns, std::string_view name);
  int Queries(std::string_view what, std::string_view ns, std::string_view name) const;

  // Creates the scenario's pre-existing namespaces once per state.
  void Seed(int64_t nowMs);
  // Runs the operator, kubelet and job controller up to `nowMs`.
  void Reconcile(int64_t nowMs);

  // Replaces the status (null removes it); a change takes a new resource version.
  void SetStatus(Object& obj, nlohmann::json status);
  // Replaces an object's notes (its writers' records, say) as a change to save;
  // with `newVersion`, notes that clients see with the object (its managed
  // fields) changed alone, so the object takes a new resource version.
  void SetNotes(Object& obj, nlohmann::json notes, bool newVersion = false);

  // The FeatureStore that owns an object (through the operator's label); null if none.
  const Object* OwningFeatureStore(const Object& obj) const;
  // The FeatureStore whose registry `fs` uses: itself, or its remote wexelRef.
  const Object* RegistryOwner(const Object& fs) const;
  bool Available(const Object& deployment) const;

 private:
  // A new object with the next uid, or `uid` when given (the control plane's own
  // objects, which leave the counter, and so every later uid, as it was).
  Object& Insert(const ResourceType& type, nlohmann::json body, int64_t createdMs,
                 std::string uid = "");
  // Each namespace's system objects (system_objects.h), made where missing.
  void ReconcileNamespaces(int64_t nowMs);
  void Stamp(Object& obj);
  // Records a change that Dump's text shows: of `obj`, or of the cluster's own lists.
  void Touch(Object& obj);
  void Touch() { ++revision_; }
  void Index(size_t at);
  void Reindex();
  // The objects of a type in the order they were stored (positions in objects_).
  std::vector<size_t> InOrder(const ResourceType& type) const;
  // The Deployments or Jobs that may still move, in the order stored.
  std::vector<size_t> Unsettled(const ResourceType& type) const;
  void Settled(const Object& workload);
  int64_t OperatorReadyMs() const;  // -1 while the controller manager is not available
  // The address the node gives the pod of a new Deployment or Job: the next
  // one of its 10.244.0.0/24 after the last handed out (round robin, as
  // kind's host-local IPAM), skipping those live pods hold.
  std::string NextPodIp();
  void ReconcileDeployment(Object& d, int64_t nowMs);
  void ReconcileJob(Object& job, int64_t nowMs);
  void ReconcileFeatureStore(Object& fs, int64_t operatorMs, int64_t nowMs);
  // Records the store's faults that set in since the last call: a Warning event
  // each (a repeat counts on the event already there) and a line in the
  // controller manager's log (its Deployment's `log` note).
  void ReportFaults(Object& fs, int64_t nowMs);
  void CreateOwned(const Object& fs, int64_t atMs);
  nlohmann::json FeatureStoreStatus(const Object& fs, bool ready, bool refMissing,
                                    int64_t nowMs) const;

  Scenario scenario_;
  std::deque<Object> objects_;  // a deque: the operator inserts while it holds references
  std::set<std::string> images_;
  std::set<std::string> loaded_;
  std::map<std::string, int> queries_;
  std::set<std::string> seeded_;
  int64_t nextUid_ = 1;
  int64_t nextVersion_ = 1;
  int nextIp_ = 10;
  int nextPodIp_ = 0;  // counts the pod addresses handed out
  std::deque<nlohmann::json> tombstones_;
  static constexpr size_t kTombstones = 256;
  int64_t tombstonesFrom_ = 0;
  uint64_t revision_ = 0;
  std::deque<Stamped> stamps_;
  int64_t stampsFrom_ = 0;
  static constexpr size_t kStamps = 4096;

  // Positions in objects_ by type, then by namespace and name (cluster-scoped
  // objects under ""), and by type in the order stored.
  struct NameLess {
    using is_transparent = void;
    using Name = std::pair<std::string_view, std::string_view>;
    static Name View(const std::pair<std::string, std::string>& k) { return {k.first, k.second}; }
    static Name View(const Name& k) { return k; }
    bool operator()(const auto& a, const auto& b) const { return View(a) < View(b); }
  };
  struct TypeIndex {
    std::map<std::pair<std::string, std::string>, size_t, NameLess> byName;
    std::vector<size_t> inOrder;
    // Deployments and Jobs the controllers may still move, in the order
    // stored; the others are available or complete and unchanged since.
    std::set<size_t> unsettled;
  };
  std::map<const ResourceType*, TypeIndex> index_;
};

// An image reference as docker stores it: a missing tag means ":latest".
std::string NormalizeImage(std::string_view image);

// RFC 3339 in UTC with second precision, as the API server writes timestamps.
std::string Rfc3339(int64_t ms);
// The ms since the epoch of a timestamp in UTC, as servers write them
// ("2026-01-02T03:04:05Z", fractions of a second kept to the ms); none for any
// other text (another zone included).
std::optional<int64_t> ParseRfc3339(std::string_view text);

}  // namespace sim
