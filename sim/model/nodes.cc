/*
 * Builds the cluster's Node object afresh on each call, from fixed text and a single moment.
 * NodeOf takes that moment from the default namespace and uses it for the creation time and for
 * the times of the conditions, so calls on an unchanged cluster give equal nodes. The result is a
 * value of its own: changing it changes nothing in the cluster.
 */
#include "sim/model/nodes.h"

#include <string>

#include "sim/model/version.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr const char* kNodeIp = "172.18.0.2";

// When the cluster came up: its base namespaces are made then.
int64_t ClusterStartMs(const Cluster& cluster) {
  // Namespaces are cluster-scoped, hence the empty namespace argument. Without a default namespace
  // the start falls back to 0 rather than failing.
  const Object* ns = cluster.Find(*FindByName("namespace"), "", "default");
  return ns != nullptr ? ns->createdMs : 0;
}

json Condition(const char* type, const char* status, const char* reason, const char* message,
               const std::string& at) {
  // Heartbeat and transition share one time, so a condition reads as unchanged since it was first
  // set.
  return {{"type", type},       {"status", status},        {"reason", reason},
          {"message", message}, {"lastHeartbeatTime", at}, {"lastTransitionTime", at}};
}

}  // namespace

const ResourceType& NodeType() {
  // A function-local static is built once and keeps its address until the program ends, which
  // matters because NodeOf puts that address into the Object it returns.
  static const ResourceType t{"Node", "", "v1", "nodes", "node", {"no"}, false, false};
  return t;
}

Object NodeOf(const Cluster& cluster) {
  int64_t startMs = ClusterStartMs(cluster);
  std::string at = Rfc3339(startMs);
  // Copied into a std::string because the provider ID is joined with +, which a string_view
  // doesn't offer here.
  std::string name(kNodeName);
  // Used for both capacity and allocatable, so the node shows nothing held back for the system.
  json capacity = {{"cpu", "8"},
                   {"ephemeral-storage", "102626232Ki"},
                   {"hugepages-1Gi", "0"},
                   {"hugepages-2Mi", "0"},
                   {"memory", "32863552Ki"},
                   {"pods", "110"}};
  json body = {
      {"apiVersion", "v1"},
      {"kind", "Node"},
      {"metadata",
       {{"name", name},
        {"uid", "40de0000-0000-4000-8000-000000000001"},
        {"resourceVersion", "1"},
        {"creationTimestamp", at},
        {"labels",
         {{"beta.kubernetes.io/arch", "amd64"},
          {"beta.kubernetes.io/os", "linux"},
          {"kubernetes.io/arch", "amd64"},
          {"kubernetes.io/hostname", name},
          {"kubernetes.io/os", "linux"},
          {"node-role.kubernetes.io/control-plane", ""},
          {"node.kubernetes.io/exclude-from-external-load-balancers", ""}}},
        {"annotations",
         {{"kubeadm.alpha.kubernetes.io/cri-socket", "unix:///run/containerd/containerd.sock"},
          {"node.alpha.kubernetes.io/ttl", "0"},
          {"volumes.kubernetes.io/controller-managed-attach-detach", "true"}}}}},
      {"spec",
       {{"podCIDR", "10.244.0.0/24"},
        {"podCIDRs", {"10.244.0.0/24"}},
        {"providerID", "kind://docker/kind/" + name}}},
      {"status",
       {{"addresses",
         {{{"address", kNodeIp}, {"type", "InternalIP"}},
          {{"address", name}, {"type", "Hostname"}}}},
        {"allocatable", capacity},
        {"capacity", capacity},
        {"conditions",
         {Condition("MemoryPressure", "False", "KubeletHasSufficientMemory",
                    "kubelet has sufficient memory available", at),
          Condition("DiskPressure", "False", "KubeletHasNoDiskPressure",
                    "kubelet has no disk pressure", at),
          Condition("PIDPressure", "False", "KubeletHasSufficientPID",
                    "kubelet has sufficient PID available", at),
          Condition("Ready", "True", "KubeletReady", "kubelet is posting ready status", at)}},
        {"daemonEndpoints", {{"kubeletEndpoint", {{"Port", 10250}}}}},
        {"nodeInfo",
         {{"architecture", "amd64"},
          {"bootID", "b0070000-0000-4000-8000-000000000001"},
          {"containerRuntimeVersion", "containerd://2.1.1"},
          {"kernelVersion", "6.1.0-wexel-sim"},
          {"kubeProxyVersion", ""},
          {"kubeletVersion", std::string(kKubernetesVersion)},
          {"machineID", "5e1a00000000400080000000000000aa"},
          {"operatingSystem", "linux"},
          {"osImage", "Debian GNU/Linux 12 (bookworm)"},
          {"systemUUID", "5e1a0000-0000-4000-8000-0000000000aa"}}}}}};
  // startMs goes in as a number beside the body that carries it as text; both must come from the
  // same value.
  return Object{&NodeType(), std::move(body), startMs, json::object()};
}

}  // namespace sim
