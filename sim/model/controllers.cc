// The built-in controllers of the simulated cluster, as methods of its model:
// the kubelet and deployment controller making Deployments available, the job
// controller completing Jobs, the namespace's own objects (service account,
// root CA, the kubernetes Service), and the order in which Reconcile runs them
// with the operator. What may still move is walked; settled objects are not.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "sim/model/cluster.h"
#include "sim/model/operator_rules.h"
#include "sim/model/pods.h"
#include "sim/model/system_objects.h"

namespace sim {

using nlohmann::json;

namespace {

std::vector<std::string> ContainerImages(const json& deployment) {
  std::vector<std::string> images;
  const json& pod = deployment.value("/spec/template/spec"_json_pointer, json::object());
  for (const char* list : {"initContainers", "containers"}) {
    if (!pod.contains(list) || !pod[list].is_array()) continue;
    for (const json& c : pod[list]) images.push_back(c.value("image", ""));
  }
  return images;
}

}  // namespace

std::string Cluster::NextPodIp() {
  // .0 is the network, .1 the node's bridge and .255 the broadcast; kind's
  // own pods (CoreDNS, the storage provisioner) hold .2 to .4.
  constexpr int kFirst = 5, kCount = 250;
  std::set<std::string> held;
  for (const ResourceType* t : {&DeploymentType(), &JobType()}) {
    for (size_t i : InOrder(*t)) held.insert(objects_[i].sim.value("podIP", ""));
  }
  std::string ip;
  for (int tried = 0; tried < kCount; ++tried) {
    ip = fmt::format("10.244.0.{}", kFirst + nextPodIp_++ % kCount);
    if (!held.count(ip)) break;
  }
  return ip;  // with every address held, one is shared
}

bool Cluster::Available(const Object& deployment) const {
  return deployment.sim.contains("availableMs");
}

void Cluster::ReconcileDeployment(Object& d, int64_t nowMs) {
  // Available and unchanged since it was last found so: nothing moves it any more.
  if (d.settledRev == d.rev) return;
  if (!Available(d)) {
    const DeploymentFault* fault = scenario_.Deployment(d.Namespace(), d.Name());
    bool can = nowMs >= d.createdMs + scenario_.deploymentReadyMs;
    // Images under localhost/ exist only where kind was told to load them.
    for (const std::string& image : ContainerImages(d.body)) {
      if (image.rfind("localhost/", 0) == 0 && !ImageLoaded(image)) can = false;
    }
    if (fault != nullptr) {
      can = can && !fault->neverAvailable &&
            Queries("deployment", d.Namespace(), d.Name()) > fault->availableAfterQueries;
    }
    int64_t at = d.createdMs + scenario_.deploymentReadyMs;
    if (can) {
      // Held back by a missing image or a fault: it comes up when it is first seen free.
      d.sim["availableMs"] = d.sim.value("heldBack", false) ? std::max(at, nowMs) : at;
      Touch(d);
    } else if (nowMs >= at && !d.sim.value("heldBack", false)) {
      d.sim["heldBack"] = true;
      Touch(d);
    }
  }
  // Each new pod template is a new ReplicaSet and the next revision, which the
  // controller notes on the Deployment as on the ReplicaSet (events.cc).
  std::string hash = TemplateHash(d);
  if (d.sim.value("templateHash", "") != hash) {
    d.sim["templateHash"] = hash;
    d.sim["revision"] = d.sim.value("revision", 0) + 1;
    Touch(d);
  }
  std::string revision = std::to_string(d.sim["revision"].get<int>());
  json& meta = d.body["metadata"];
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) {
    meta["annotations"] = json::object();
  }
  if (meta["annotations"].value(kRevisionAnnotation, "") != revision) {
    meta["annotations"][kRevisionAnnotation] = revision;
    Stamp(d);
  }
  int replicas = d.body.value("/spec/replicas"_json_pointer, 1);
  std::string created = Rfc3339(d.createdMs);
  std::string rs = d.Name() + "-" + hash;
  json status = {{"observedGeneration", d.body["metadata"].value("generation", 1)},
                 {"replicas", replicas},
                 {"updatedReplicas", replicas}};
  if (Available(d)) {
    std::string at = Rfc3339(d.sim["availableMs"].get<int64_t>());
    status["readyReplicas"] = replicas;
    status["availableReplicas"] = replicas;
    status["conditions"] = {
        {{"type", "Available"},
         {"status", "True"},
         {"reason", "MinimumReplicasAvailable"},
         {"message", "Deployment has minimum availability."},
         {"lastUpdateTime", at},
         {"lastTransitionTime", at}},
        {{"type", "Progressing"},
         {"status", "True"},
         {"reason", "NewReplicaSetAvailable"},
         {"message", fmt::format("ReplicaSet \"{}\" has successfully progressed.", rs)},
         {"lastUpdateTime", at},
         {"lastTransitionTime", created}}};
  } else {
    status["unavailableReplicas"] = replicas;
    status["conditions"] = {{{"type", "Available"},
                             {"status", "False"},
                             {"reason", "MinimumReplicasUnavailable"},
                             {"message", "Deployment does not have minimum availability."},
                             {"lastUpdateTime", created},
                             {"lastTransitionTime", created}},
                            {{"type", "Progressing"},
                             {"status", "True"},
                             {"reason", "ReplicaSetUpdated"},
                             {"message", fmt::format("ReplicaSet \"{}\" is progressing.", rs)},
                             {"lastUpdateTime", created},
                             {"lastTransitionTime", created}}};
  }
  SetStatus(d, std::move(status));
  if (Available(d)) d.settledRev = d.rev;
}

void Cluster::ReconcileJob(Object& job, int64_t nowMs) {
  if (job.settledRev == job.rev) return;  // complete, and unchanged since
  bool done = job.sim.contains("completeMs");
  if (!done && !scenario_.JobNeverCompletes(job.Namespace(), job.Name()) &&
      nowMs >= job.createdMs + scenario_.jobCompleteMs) {
    job.sim["completeMs"] = job.createdMs + scenario_.jobCompleteMs;
    Touch(job);
    done = true;
    // The job's work: the feature definitions land in the registry it uses.
    if (const Object* fs = OwningFeatureStore(job)) {
      if (const Object* reg = RegistryOwner(*fs)) {
        Object& registry = const_cast<Object&>(*reg);
        registry.sim["definitionsApplied"] = true;
        Touch(registry);
      }
    }
  }
  json status = {{"startTime", Rfc3339(job.createdMs)}};
  if (done) {
    std::string at = Rfc3339(job.sim["completeMs"].get<int64_t>());
    status["succeeded"] = 1;
    status["ready"] = 0;
    status["completionTime"] = at;
    status["conditions"] = {{{"type", "SuccessCriteriaMet"},
                             {"status", "True"},
                             {"reason", "CompletionsReached"},
                             {"message", "Reached expected number of succeeded pods"},
                             {"lastProbeTime", at},
                             {"lastTransitionTime", at}},
                            {{"type", "Complete"},
                             {"status", "True"},
                             {"reason", "CompletionsReached"},
                             {"message", "Reached expected number of succeeded pods"},
                             {"lastProbeTime", at},
                             {"lastTransitionTime", at}}};
  } else {
    status["active"] = 1;
    status["ready"] = 1;
  }
  SetStatus(job, std::move(status));
  if (done) job.settledRev = job.rev;
}

void Cluster::ReconcileNamespaces(int64_t nowMs) {
  static const ResourceType& namespaceType = *FindByName("namespace");
  // By position: the objects made here go to the end while the walk goes on.
  for (size_t i : InOrder(namespaceType)) {
    std::string ns = objects_[i].Name();
    std::string tail = objects_[i].Uid().substr(std::min<size_t>(objects_[i].Uid().size(), 24));
    // Made with the namespace the first time; remade at once after a deletion.
    bool first = !objects_[i].sim.value("systemObjects", false);
    int64_t at = first ? objects_[i].createdMs : nowMs;
    if (first) {
      objects_[i].sim["systemObjects"] = true;
      Touch(objects_[i]);
    }
    for (const SystemObject& s : SystemObjects(ns)) {
      if (Find(*s.type, ns, s.name) != nullptr) continue;
      std::string uid = fmt::format("5e1a0000-0000-4000-{:04x}-{}", 0x8000 + s.slot, tail);
      Insert(*s.type, s.body(ns), at, uid).sim["system"] = true;
    }
  }
}

void Cluster::Reconcile(int64_t nowMs) {
  ReconcileNamespaces(nowMs);
  // Those settled stay so until they change: the walk costs what may still move.
  auto deployments = [&] {
    for (size_t i : Unsettled(DeploymentType())) {
      ReconcileDeployment(objects_[i], nowMs);
      Settled(objects_[i]);
    }
  };
  // By name, in the order stored: the operator inserts and removes objects as it goes.
  auto featureStores = [&](int64_t operatorMs) {
    std::vector<std::pair<std::string, std::string>> names;
    for (size_t i : InOrder(FeatureStoreType())) {
      names.emplace_back(objects_[i].Namespace(), objects_[i].Name());
    }
    for (const auto& [ns, name] : names) {
      if (Object* fs = Find(FeatureStoreType(), ns, name)) {
        ReconcileFeatureStore(*fs, operatorMs, nowMs);
      }
    }
  };
  deployments();
  int64_t operatorMs = OperatorReadyMs();
  if (operatorMs >= 0) featureStores(operatorMs);
  deployments();
  // Second pass: the status follows the Deployments created in the first one.
  if (operatorMs >= 0) featureStores(operatorMs);
  for (size_t i : Unsettled(JobType())) {
    ReconcileJob(objects_[i], nowMs);
    Settled(objects_[i]);
  }
}

std::optional<int64_t> Cluster::NextChangeMs(int64_t nowMs) const {
  std::optional<int64_t> next;
  auto at = [&](int64_t ms) {
    if (ms > nowMs && (!next || ms < *next)) next = ms;
  };
  for (size_t i : Unsettled(DeploymentType())) {
    const Object& d = objects_[i];
    // One held back past its moment waits for a write (an image loaded, a query counted).
    if (!Available(d)) at(d.createdMs + scenario_.deploymentReadyMs);
  }
  for (size_t i : Unsettled(JobType())) {
    const Object& job = objects_[i];
    if (!job.sim.contains("completeMs") &&
        !scenario_.JobNeverCompletes(job.Namespace(), job.Name())) {
      at(job.createdMs + scenario_.jobCompleteMs);
    }
  }
  // Stores the operator has not seen yet wait for its Deployment, counted above.
  for (size_t i : InOrder(FeatureStoreType())) {
    const Object& fs = objects_[i];
    if (!fs.sim.contains("observedMs")) continue;
    int64_t seen = fs.sim["observedMs"].get<int64_t>();
    const FeatureStoreFault* fault = scenario_.FeatureStore(fs.Namespace(), fs.Name());
    if (std::optional<int64_t> ms = NextStatusChangeMs(fault, nowMs - seen)) at(seen + *ms);
  }
  return next;
}

int64_t Cluster::OperatorReadyMs() const {
  const Object* m = Find(DeploymentType(), kManagerNamespace, kManagerDeployment);
  if (m == nullptr || !Available(*m) || !Served(FeatureStoreType())) return -1;
  return m->sim["availableMs"].get<int64_t>();
}

const Object* Cluster::OwningFeatureStore(const Object& obj) const {
  std::string ref = obj.sim.value("featureStore", "");
  size_t slash = ref.find('/');
  if (slash == std::string::npos) return nullptr;
  return Find(FeatureStoreType(), ref.substr(0, slash), ref.substr(slash + 1));
}

}  // namespace sim
