/*
 * Derives ReplicaSets and events from the current state of the cluster each time they are asked
 * for. Events walks the Deployments, the Jobs, their pods and the stored events, feeding all of
 * them to a Recorder, which finally hands them out sorted by time. ReplicaSetOf starts from the
 * Deployment's pod, so that ReplicaSet, pod and event messages agree on names and uids. Nothing is
 * kept between calls, so an event's name and uid must follow from the cluster's state alone.
 */
#include "sim/model/events.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/model/nodes.h"
#include "sim/model/pods.h"

namespace sim {

using nlohmann::json;

namespace {

// Xors in each byte and multiplies, wrapping modulo 2^64. The cast keeps bytes from 0x80 up from
// being sign-extended into the high bits where char is signed. The event uids are made from the
// result, so changing either constant changes them.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Collects the events of one namespace in the order they are made.
class Recorder {
 public:
  // Makes one event about an object, whose body must have "metadata". The number in the name is
  // the time in ms times 1,000,000 plus the count of events so far: the fourth event, at ms 5,
  // gets 5000003, or 4c4b43 in hex. Events of one object at the same ms thus stay distinct, but an
  // event added earlier in the walk renames those after it.
  void Add(const json& about, const std::string& component, const std::string& reason,
           const std::string& message, bool warning, int64_t atMs) {
    const json& meta = about["metadata"];
    std::string ns = meta.value("namespace", "");
    // Names as a real cluster makes them: the object's, then a unique number.
    std::string name = fmt::format("{}.{:016x}", meta.value("name", ""),
                                   static_cast<uint64_t>(atMs) * 1'000'000 + events_.size());
    // Hashing namespace and name gives the same event the same uid on each call. The uid spends
    // all 64 bits: the top 16 as four digits, the low 48 as the last twelve.
    uint64_t h = Fnv(ns + "/" + name);
    std::string at = Rfc3339(atMs);
    json body = {{"apiVersion", "v1"},
                 {"kind", "Event"},
                 {"metadata",
                  {{"name", name},
                   {"namespace", ns},
                   {"uid", fmt::format("e7e0{:04x}-0000-4000-8000-{:012x}", (h >> 48) & 0xffff,
                                       h & 0xffffffffffffull)},
                   {"resourceVersion", meta.value("resourceVersion", "1")},
                   {"creationTimestamp", at}}},
                 {"involvedObject",
                  {{"apiVersion", about.value("apiVersion", "")},
                   {"kind", about.value("kind", "")},
                   {"name", meta.value("name", "")},
                   {"namespace", ns},
                   {"uid", meta.value("uid", "")},
                   {"resourceVersion", meta.value("resourceVersion", "")}}},
                 {"reason", reason},
                 {"message", message},
                 {"source", {{"component", component}}},
                 {"reportingComponent", component},
                 {"reportingInstance", ""},
                 {"firstTimestamp", at},
                 {"lastTimestamp", at},
                 {"eventTime", nullptr},
                 {"count", 1},
                 {"type", warning ? "Warning" : "Normal"}};
    // The object keeps the time in ms, and Take sorts by that, not by the timestamp text in the
    // body.
    events_.push_back(Object{&EventType(), std::move(body), atMs, json::object()});
  }

  // An event a client recorded, as it is stored.
  void AddStored(const Object& event) { events_.push_back(event); }

  // The sort must be stable: a container's Pulled, Created and Started share one ms and keep their
  // order only because they were added in it. Moving the member out empties the recorder, so this
  // is the last call on it.
  std::vector<Object> Take() {
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Object& a, const Object& b) { return a.createdMs < b.createdMs; });
    return std::move(events_);
  }

 private:
  std::vector<Object> events_;
};

// The scheduler places the pod; the kubelet starts each container it has started.
void PodEvents(Recorder& rec, const Pod& pod) {
  // The pod must have its owner set; the event times are taken from the owner.
  const Object& owner = *pod.owner;
  rec.Add(pod.body, "default-scheduler", "Scheduled",
          fmt::format("Successfully assigned {}/{} to {}", pod.Namespace(), pod.Name(), kNodeName),
          false, owner.createdMs);
  const json& spec = pod.body["spec"];
  const json& status = pod.body["status"];
  // Init containers go first, so that events at the same ms list them before the main ones.
  for (const char* list : {"initContainers", "containers"}) {
    std::string statusKey =
        std::string(list) == "containers" ? "containerStatuses" : "initContainerStatuses";
    const json statuses = status.value(statusKey, json::array());
    for (const json& c : spec.value(list, json::array())) {
      std::string name = c.value("name", "");
      // Matched by name, since the statuses need not be in the order of the spec. A container
      // without a status gets no events.
      auto st = std::find_if(statuses.begin(), statuses.end(),
                             [&](const json& s) { return s.value("name", "") == name; });
      if (st == statuses.end()) continue;
      const json& state = (*st)["state"];
      // A container still waiting has not started. A terminated one did start, so it keeps its
      // events.
      if (!state.contains("running") && !state.contains("terminated")) continue;
      // Init containers and a Job's run at once; a Deployment's when it turns Available.
      int64_t at = owner.createdMs;
      // For a Deployment created at 1000 and available at 4000, Scheduled and the init containers'
      // events fall at 1000, the main containers' at 4000.
      if (std::string(list) == "containers" && owner.type->kind == "Deployment") {
        at = owner.sim.value("availableMs", owner.createdMs);
      }
      rec.Add(
          pod.body, "kubelet", "Pulled",
          fmt::format("Container image \"{}\" already present on machine", c.value("image", "")),
          false, at);
      rec.Add(pod.body, "kubelet", "Created", fmt::format("Created container: {}", name), false,
              at);
      rec.Add(pod.body, "kubelet", "Started", fmt::format("Started container {}", name), false, at);
    }
  }
}

}  // namespace

// A function-local static, so that the address stays valid for the whole run: each Object made
// here keeps a pointer to its type.
const ResourceType& EventType() {
  static const ResourceType t{"Event", "", "v1", "events", "event", {"ev"}, true, false};
  return t;
}

const ResourceType& ReplicaSetType() {
  static const ResourceType t{"ReplicaSet", "apps", "v1", "replicasets",
                              "replicaset", {"rs"}, true, false};
  return t;
}

// Takes name, uid and labels from the pod rather than working them out again, so the pod's owner
// reference is sure to point at this object. The pod must therefore have at least one owner
// reference.
Object ReplicaSetOf(const Cluster& cluster, const Object& deployment) {
  Pod pod = PodOf(cluster, deployment);
  const json& podMeta = pod.body["metadata"];
  json ref = podMeta["ownerReferences"][0];
  json labels = podMeta.value("labels", json::object());
  json tmpl = deployment.body.value("/spec/template"_json_pointer, json::object());
  // Template labels and selector both get the pod's hash label, so the selector matches the pod
  // and tells it from pods of another template.
  tmpl["metadata"]["labels"] = labels;
  json selector = deployment.body.value("/spec/selector"_json_pointer, json::object());
  selector["matchLabels"]["pod-template-hash"] = labels.value("pod-template-hash", "");
  int replicas = deployment.body.value("/spec/replicas"_json_pointer, 1);
  bool ready = pod.Phase() == "Running";
  // Annotation values must be strings in Kubernetes, hence to_string for the numbers.
  json meta = {{"name", ref.value("name", "")},
               {"namespace", deployment.Namespace()},
               {"uid", ref.value("uid", "")},
               {"resourceVersion", deployment.body["metadata"].value("resourceVersion", "1")},
               {"generation", 1},
               {"creationTimestamp", Rfc3339(deployment.createdMs)},
               {"labels", labels},
               {"annotations",
                {{"deployment.kubernetes.io/desired-replicas", std::to_string(replicas)},
                 {"deployment.kubernetes.io/max-replicas", std::to_string(replicas + 1)},
                 {kRevisionAnnotation, std::to_string(deployment.sim.value("revision", 1))}}},
               {"ownerReferences",
                {{{"apiVersion", "apps/v1"},
                  {"kind", "Deployment"},
                  {"name", deployment.Name()},
                  {"uid", deployment.Uid()},
                  {"controller", true},
                  {"blockOwnerDeletion", true}}}}};
  // Counts the single pod that PodOf gives, whatever the spec asks for: with replicas 3 the spec
  // says 3 and the status 1.
  json status = {{"replicas", 1}, {"fullyLabeledReplicas", 1}, {"observedGeneration", 1}};
  if (ready) {
    status["readyReplicas"] = 1;
    status["availableReplicas"] = 1;
  }
  json body = {{"apiVersion", "apps/v1"},
               {"kind", "ReplicaSet"},
               {"metadata", meta},
               {"spec", {{"replicas", replicas}, {"selector", selector}, {"template", tmpl}}},
               {"status", status}};
  return Object{&ReplicaSetType(), std::move(body), deployment.createdMs, json::object()};
}

std::vector<Object> ReplicaSets(const Cluster& cluster, std::string_view ns) {
  std::vector<Object> out;
  // The model lists objects by namespace and name, and a ReplicaSet's name
  // extends its Deployment's, so the order holds.
  for (const Object* d : cluster.List(*FindByName("deployment"), std::string(ns))) {
    out.push_back(ReplicaSetOf(cluster, *d));
  }
  return out;
}

// The order of the passes settles ties: at the same ms a Deployment's scaling comes before its
// pod's Scheduled. It also enters the names through the running count, so reordering the passes
// renames events.
std::vector<Object> Events(const Cluster& cluster, std::string_view ns) {
  Recorder rec;
  // The controllers' own; the objects users and the operator create record none.
  for (const Object* o : cluster.List(DeploymentType(), ns)) {
    Object rs = ReplicaSetOf(cluster, *o);
    rec.Add(o->body, "deployment-controller", "ScalingReplicaSet",
            fmt::format("Scaled up replica set {} from 0 to {}", rs.Name(),
                        o->body.value("/spec/replicas"_json_pointer, 1)),
            false, o->createdMs);
    // Recorded about the ReplicaSet, not the Deployment, so it turns up among the events of the
    // object that owns the pod.
    rec.Add(rs.body, "replicaset-controller", "SuccessfulCreate",
            fmt::format("Created pod: {}", PodName(*o)), false, o->createdMs);
    // Judged by the state now: the warning is there only as long as the Deployment is not
    // available, and is gone from the next call after that.
    if (!cluster.Available(*o)) {
      rec.Add(o->body, "deployment-controller", "ProgressDeadlineExceeded",
              "Deployment does not have minimum availability.", true, o->createdMs);
    }
  }
  for (const Object* o : cluster.List(JobType(), ns)) {
    rec.Add(o->body, "job-controller", "SuccessfulCreate",
            fmt::format("Created pod: {}", PodName(*o)), false, o->createdMs);
    // The key is tested first because reading an absent key of a const json is not allowed.
    if (o->sim.contains("completeMs")) {
      rec.Add(o->body, "job-controller", "Completed", "Job completed", false,
              o->sim["completeMs"].get<int64_t>());
    }
  }
  for (const Pod& p : Pods(cluster, ns)) PodEvents(rec, p);
  // Stored events go in as they are, with their own names and uids, and are only sorted in by
  // creation time.
  for (const Object* e : cluster.List(EventType(), ns)) rec.AddStored(*e);
  return rec.Take();
}

// An event created at 5400 ms whose timestamp reads as 5000 gives 5400; repeated later, with a
// timestamp of 9000, it gives 9000.
int64_t LastSeenMs(const Object& event) {
  // The key may be absent or null, as clients write events too; both come out as null here and
  // fail the string test. Text that does not parse falls back to the creation time.
  std::string last = event.body.value("lastTimestamp", json()).is_string()
                         ? event.body["lastTimestamp"].get<std::string>()
                         : "";
  // The timestamp keeps whole seconds only: never earlier than the creation.
  return std::max(event.createdMs, ParseRfc3339(last).value_or(event.createdMs));
}

}  // namespace sim
