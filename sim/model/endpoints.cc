#include "sim/model/endpoints.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "sim/model/nodes.h"
#include "sim/model/pods.h"

namespace sim {

using nlohmann::json;

namespace {

// One pod as an address of the Service: ready or not, told apart by IP and uid.
struct Address {
  std::string ip;
  std::string uid;
  bool ready = false;
  json body;

  bool operator<(const Address& o) const { return std::tie(ip, uid) < std::tie(o.ip, o.uid); }
  bool operator==(const Address& o) const { return ip == o.ip && uid == o.uid && ready == o.ready; }
};

const ResourceType& ServiceType() {
  static const ResourceType& t = *FindByName("service");
  return t;
}

bool Selects(const json& selector, const json& labels) {
  for (const auto& [k, v] : selector.items()) {
    if (!labels.is_object() || !labels.contains(k) || labels[k] != v) return false;
  }
  return true;
}

bool PodReady(const json& pod) {
  for (const json& c : pod.value("/status/conditions"_json_pointer, json::array())) {
    if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
  }
  return false;
}

// The pod's first IPv4 address (podIPs, else podIP); "" when it has none yet.
std::string PodIp(const json& pod) {
  const json status = pod.value("status", json::object());
  for (const json& ip : status.value("podIPs", json::array())) {
    std::string s = ip.value("ip", "");
    if (!s.empty() && s.find(':') == std::string::npos) return s;
  }
  std::string ip = status.value("podIP", "");
  return ip.find(':') == std::string::npos ? ip : "";
}

// Whether the controller lists the pod at all: not finished, not going away,
// and with an address.
bool Listed(const json& pod) {
  std::string phase = pod.value("/status/phase"_json_pointer, std::string());
  if (phase == "Succeeded" || phase == "Failed") return false;
  if (pod.value("/metadata/deletionTimestamp"_json_pointer, json()).is_string()) return false;
  return !PodIp(pod).empty();
}

// The port a Service port reaches on a pod: its targetPort as a number, or
// the container port of that name and protocol; none when the pod has no
// such port.
std::optional<int64_t> TargetPort(const json& servicePort, const json& pod) {
  const json& target = servicePort.value("targetPort", servicePort.value("port", json()));
  if (target.is_number_integer()) return target.get<int64_t>();
  if (!target.is_string()) return std::nullopt;
  std::string protocol = servicePort.value("protocol", "TCP");
  for (const json& c : pod.value("/spec/containers"_json_pointer, json::array())) {
    for (const json& p : c.value("ports", json::array())) {
      if (p.value("name", "") == target.get<std::string>() &&
          p.value("protocol", "TCP") == protocol && p.contains("containerPort")) {
        return p["containerPort"].get<int64_t>();
      }
    }
  }
  return std::nullopt;
}

Address AddressOf(const json& pod, const json& service, bool publishAll) {
  const json& meta = pod["metadata"];
  std::string ip = PodIp(pod);
  json a = {{"ip", ip},
            {"nodeName", pod.value("/spec/nodeName"_json_pointer, std::string())},
            {"targetRef",
             {{"kind", "Pod"},
              {"namespace", meta.value("namespace", "")},
              {"name", meta.value("name", "")},
              {"uid", meta.value("uid", "")}}}};
  std::string hostname = pod.value("/spec/hostname"_json_pointer, std::string());
  if (!hostname.empty() && pod.value("/spec/subdomain"_json_pointer, std::string()) ==
                               service["metadata"].value("name", "")) {
    a["hostname"] = hostname;
  }
  return {ip, meta.value("uid", ""), publishAll || PodReady(pod), std::move(a)};
}

// The subsets: the Service's ports grouped by the addresses each reaches, so
// ports every pod serves share one subset; addresses by IP, then uid.
json Subsets(const json& service, const std::vector<const json*>& pods) {
  const json& spec = service["spec"];
  bool publishAll = spec.value("publishNotReadyAddresses", false);
  std::vector<std::pair<std::vector<Address>, json>> groups;  // addresses, ports
  for (const json& sp : spec.value("ports", json::array())) {
    std::vector<Address> addrs;
    std::optional<int64_t> number;
    for (const json* pod : pods) {
      std::optional<int64_t> n = TargetPort(sp, *pod);
      if (!n) continue;
      number = n;
      addrs.push_back(AddressOf(*pod, service, publishAll));
    }
    if (addrs.empty()) continue;
    std::sort(addrs.begin(), addrs.end());
    json port = {{"port", *number}, {"protocol", sp.value("protocol", "TCP")}};
    if (!sp.value("name", "").empty()) port["name"] = sp["name"];
    if (sp.contains("appProtocol")) port["appProtocol"] = sp["appProtocol"];
    auto same =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == addrs; });
    if (same != groups.end()) {
      same->second.push_back(std::move(port));
    } else {
      groups.push_back({std::move(addrs), json::array({std::move(port)})});
    }
  }
  // A headless Service may name no ports: its pods' addresses alone.
  if (spec.value("ports", json::array()).empty() && spec.value("clusterIP", "") == "None") {
    std::vector<Address> addrs;
    for (const json* pod : pods) addrs.push_back(AddressOf(*pod, service, publishAll));
    std::sort(addrs.begin(), addrs.end());
    if (!addrs.empty()) groups.push_back({std::move(addrs), json()});
  }
  json subsets = json::array();
  for (auto& [addrs, ports] : groups) {
    json ready = json::array(), notReady = json::array();
    for (Address& a : addrs) (a.ready ? ready : notReady).push_back(std::move(a.body));
    json subset = json::object();
    if (!ports.is_null()) subset["ports"] = std::move(ports);
    if (!ready.empty()) subset["addresses"] = std::move(ready);
    if (!notReady.empty()) subset["notReadyAddresses"] = std::move(notReady);
    subsets.push_back(std::move(subset));
  }
  return subsets;
}

int64_t Version(const json& obj) {
  std::string rv = obj.value("/metadata/resourceVersion"_json_pointer, std::string());
  return rv.empty() || rv.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoll(rv);
}

// When the pods last changed as the Service sees them: the latest readiness
// change of a pod it selects, or the Service's creation.
int64_t LastChangeMs(const Object& service, const std::vector<const json*>& pods) {
  int64_t at = service.createdMs;
  for (const json* pod : pods) {
    for (const json& c : pod->value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") != "Ready") continue;
      if (std::optional<int64_t> t = ParseRfc3339(c.value("lastTransitionTime", ""))) {
        at = std::max(at, *t);
      }
    }
  }
  return at;
}

Object Endpoints(const Object& service, json labels, json subsets, int64_t version) {
  std::string uid = service.Uid();
  json meta = {{"name", service.Name()},
               {"namespace", service.Namespace()},
               {"uid", uid.size() > 4 ? "e9d5" + uid.substr(4) : uid},
               {"resourceVersion", std::to_string(version)},
               {"creationTimestamp", Rfc3339(service.createdMs)}};
  if (!labels.empty()) meta["labels"] = std::move(labels);
  json body = {{"apiVersion", "v1"}, {"kind", "Endpoints"}, {"metadata", std::move(meta)}};
  if (!subsets.empty()) body["subsets"] = std::move(subsets);
  return Object{&EndpointsType(), std::move(body), service.createdMs, json::object()};
}

// The node's address, where the API server listens.
std::string NodeIp(const Cluster& cluster) {
  for (const json& a :
       NodeOf(cluster).body.value("/status/addresses"_json_pointer, json::array())) {
    if (a.value("type", "") == "InternalIP") return a.value("address", "");
  }
  return "";
}

// default/kubernetes's ports as the API server serves them: each one's target.
json ApiServerPorts(const Object& service) {
  json ports = json::array();
  for (const json& sp : service.body.value("/spec/ports"_json_pointer, json::array())) {
    json port = {{"port", sp.value("targetPort", sp.value("port", json()))},
                 {"protocol", sp.value("protocol", "TCP")}};
    if (sp.contains("name")) port["name"] = sp["name"];
    ports.push_back(std::move(port));
  }
  return ports;
}

// Calls `each(service, pods, version)` for every Service whose endpoints the
// controllers keep, with the pods its selector picks that they list and the
// latest resourceVersion among them and the Service; and `apiServer(service)`
// for default/kubernetes, which the API server keeps itself.
template <class Each, class ApiServer>
void VisitServices(const Cluster& cluster, std::string_view ns, Each each, ApiServer apiServer) {
  std::vector<const Object*> services = cluster.List(ServiceType(), ns);
  if (services.empty()) return;
  std::vector<Pod> pods = Pods(cluster, ns);
  for (const Object* s : services) {
    if (s->Namespace() == "default" && s->Name() == "kubernetes") {
      apiServer(*s);
      continue;
    }
    // Read in place: value() would copy the spec of every Service at every listing.
    static const json kNone = json::object();
    auto spec = s->body.find("spec");
    const json& given = spec != s->body.end() && spec->is_object() ? *spec : kNone;
    auto found = given.find("selector");
    const json& selector = found != given.end() ? *found : kNone;
    if (given.value("type", "") == "ExternalName" || !selector.is_object() || selector.empty()) {
      continue;
    }
    std::vector<const json*> picked;
    int64_t version = Version(s->body);
    for (const Pod& p : pods) {
      if (p.Namespace() != s->Namespace() || !Listed(p.body)) continue;
      if (!Selects(selector, p.body.value("/metadata/labels"_json_pointer, json::object()))) {
        continue;
      }
      picked.push_back(&p.body);
      version = std::max(version, Version(p.body));
    }
    each(*s, picked, version);
  }
}

void SortByNamespaceAndName(std::vector<Object>& objects) {
  std::sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) {
    return std::pair(a.Namespace(), a.Name()) < std::pair(b.Namespace(), b.Name());
  });
}

json TriggerTime(const Object& service, const std::vector<const json*>& pods) {
  return {
      {"endpoints.kubernetes.io/last-change-trigger-time", Rfc3339(LastChangeMs(service, pods))}};
}

// One EndpointSlice of a Service, named as the controller's generateName
// makes it (the Service's name, a dash and five characters, here drawn from
// its uid and the slice's place).
Object Slice(const Object& service, size_t index, json labels, json endpoints, json ports,
             int64_t version) {
  std::string uid = service.Uid();
  uint32_t h = 2166136261u;
  for (char c : uid + std::to_string(index)) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string name = service.Name() + "-";
  for (int i = 0; i < 5; ++i, h /= 27) name += alphabet[h % 27];
  json owner = {{"apiVersion", "v1"}, {"kind", "Service"},  {"name", service.Name()},
                {"uid", uid},         {"controller", true}, {"blockOwnerDeletion", true}};
  json meta = {
      {"name", name},
      {"generateName", service.Name() + "-"},
      {"namespace", service.Namespace()},
      {"uid",
       uid.size() > 4 ? "e95c" + uid.substr(4, uid.size() - 5) + std::to_string(index % 10) : uid},
      {"resourceVersion", std::to_string(version)},
      {"creationTimestamp", Rfc3339(service.createdMs)},
      {"labels", std::move(labels)},
      {"ownerReferences", {std::move(owner)}}};
  json body = {{"apiVersion", "discovery.k8s.io/v1"}, {"kind", "EndpointSlice"},
               {"metadata", std::move(meta)},         {"addressType", "IPv4"},
               {"endpoints", std::move(endpoints)},   {"ports", std::move(ports)}};
  return Object{&EndpointSliceType(), std::move(body), service.createdMs, json::object()};
}

// A pod as an endpoint of a slice: its address, readiness and reference.
json SliceEndpoint(const json& pod, const json& service) {
  Address a = AddressOf(pod, service, false);
  bool terminating = pod.value("/metadata/deletionTimestamp"_json_pointer, json()).is_string();
  bool ready = service.value("/spec/publishNotReadyAddresses"_json_pointer, false) ||
               (a.ready && !terminating);
  json e = {{"addresses", {a.ip}},
            {"conditions", {{"ready", ready}, {"serving", a.ready}, {"terminating", terminating}}},
            {"nodeName", a.body["nodeName"]},
            {"targetRef", a.body["targetRef"]}};
  if (a.body.contains("hostname")) e["hostname"] = a.body["hostname"];
  return e;
}

// The ports a slice lists for a pod: each Service port that resolves on it,
// named (with "" for an unnamed one).
json SlicePorts(const json& service, const json& pod) {
  json ports = json::array();
  for (const json& sp : service.value("/spec/ports"_json_pointer, json::array())) {
    std::optional<int64_t> n = TargetPort(sp, pod);
    if (!n) continue;
    json port = {
        {"name", sp.value("name", "")}, {"port", *n}, {"protocol", sp.value("protocol", "TCP")}};
    if (sp.contains("appProtocol")) port["appProtocol"] = sp["appProtocol"];
    ports.push_back(std::move(port));
  }
  return ports;
}

// What the controllers copy from the Service onto what they derive from it.
json ServiceLabels(const Object& service) {
  json labels = service.body.value("/metadata/labels"_json_pointer, json::object());
  if (service.body.value("/spec/clusterIP"_json_pointer, std::string()) == "None") {
    labels["service.kubernetes.io/headless"] = "";
  }
  return labels;
}

}  // namespace

const ResourceType& EndpointsType() {
  static const ResourceType t{"Endpoints", "", "v1", "endpoints", "endpoints", {"ep"}, true, false};
  return t;
}

const ResourceType& EndpointSliceType() {
  static const ResourceType t{"EndpointSlice",
                              "discovery.k8s.io",
                              "v1",
                              "endpointslices",
                              "endpointslice",
                              {},
                              true,
                              false};
  return t;
}

std::vector<Object> EndpointsOf(const Cluster& cluster, std::string_view ns) {
  std::vector<Object> out;
  VisitServices(
      cluster, ns,
      [&](const Object& s, const std::vector<const json*>& pods, int64_t version) {
        json labels = ServiceLabels(s);
        labels["endpoints.kubernetes.io/managed-by"] = "endpoint-controller";
        Object e = Endpoints(s, std::move(labels), Subsets(s.body, pods), version);
        e.body["metadata"]["annotations"] = TriggerTime(s, pods);
        out.push_back(std::move(e));
      },
      [&](const Object& s) {
        json subsets = json::array(
            {{{"addresses", {{{"ip", NodeIp(cluster)}}}}, {"ports", ApiServerPorts(s)}}});
        out.push_back(Endpoints(s, {{"endpointslice.kubernetes.io/skip-mirror", "true"}},
                                std::move(subsets), Version(s.body)));
      });
  SortByNamespaceAndName(out);
  return out;
}

std::vector<Object> EndpointSlicesOf(const Cluster& cluster, std::string_view ns) {
  std::vector<Object> out;
  VisitServices(
      cluster, ns,
      [&](const Object& s, const std::vector<const json*>& pods, int64_t version) {
        json labels = ServiceLabels(s);
        labels["kubernetes.io/service-name"] = s.Name();
        labels["endpointslice.kubernetes.io/managed-by"] = "endpointslice-controller.k8s.io";
        // Pods that serve the same ports share a slice; without any, one
        // placeholder stands for the Service.
        std::vector<std::pair<json, std::vector<const json*>>> groups;
        for (const json* pod : pods) {
          json ports = SlicePorts(s.body, *pod);
          auto same = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.first == ports; });
          if (same == groups.end()) {
            groups.push_back({std::move(ports), {pod}});
          } else {
            same->second.push_back(pod);
          }
        }
        if (groups.empty()) {
          out.push_back(Slice(s, 0, labels, json(), json(), version));
          return;
        }
        for (size_t i = 0; i < groups.size(); ++i) {
          std::vector<const json*>& members = groups[i].second;
          std::sort(members.begin(), members.end(), [](const json* a, const json* b) {
            return std::pair(PodIp(*a), a->value("/metadata/name"_json_pointer, std::string())) <
                   std::pair(PodIp(*b), b->value("/metadata/name"_json_pointer, std::string()));
          });
          json endpoints = json::array();
          for (const json* pod : members) endpoints.push_back(SliceEndpoint(*pod, s.body));
          json ports = groups[i].first.empty() ? json() : std::move(groups[i].first);
          Object slice = Slice(s, i, labels, std::move(endpoints), std::move(ports), version);
          slice.body["metadata"]["annotations"] = TriggerTime(s, members);
          out.push_back(std::move(slice));
        }
      },
      [&](const Object& s) {
        json endpoints =
            json::array({{{"addresses", {NodeIp(cluster)}}, {"conditions", {{"ready", true}}}}});
        json ports = ApiServerPorts(s);
        for (json& p : ports) {
          if (!p.contains("name")) p["name"] = "";
        }
        Object slice = Slice(s, 0, {{"kubernetes.io/service-name", "kubernetes"}},
                             std::move(endpoints), std::move(ports), Version(s.body));
        // The API server names its own slice after the Service and owns it alone.
        slice.body["metadata"]["name"] = "kubernetes";
        slice.body["metadata"].erase("generateName");
        slice.body["metadata"].erase("ownerReferences");
        out.push_back(std::move(slice));
      });
  SortByNamespaceAndName(out);
  return out;
}

}  // namespace sim
