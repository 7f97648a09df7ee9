/*
 * Turns stored objects into the headers and cells of the tables that kubectl get prints.
 * TableColumns holds the headers of a kind with their priority, AllCells builds the cells of one
 * object, and Cells pairs the two by position and drops those of priority 1 unless the wide form
 * is wanted. Whoever adds or moves a column must therefore change both functions in the same
 * order. Fields are mostly read with a default, so an object without a status still gives a row.
 */
#include "sim/model/columns.h"

#include <fmt/format.h>

#include <cctype>

#include "pkg/text/text.h"
#include "sim/model/events.h"
#include "sim/model/table.h"

namespace sim {

using nlohmann::json;

namespace {

// Gives priority 0 to the columns that are shown in every table and 1 to those for the wide form
// only. The wide ones come last, so a kind that mixes them has to list its Columns itself, as
// Event does.
std::vector<Column> Wide(std::vector<std::string> normal, std::vector<std::string> wide) {
  std::vector<Column> out;
  for (std::string& n : normal) out.push_back({std::move(n), 0});
  for (std::string& n : wide) out.push_back({std::move(n), 1});
  return out;
}

// "k=v,k2=v2" of a label map, sorted by key; "<none>" when empty.
std::string Labels(const json& labels) {
  std::vector<std::string> parts;
  if (labels.is_object()) {
    for (const auto& [k, v] : labels.items()) {
      // A value that is not a string is written as JSON, so a number 1 under k gives "k=1".
      parts.push_back(k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()));
    }
  }
  return parts.empty() ? "<none>" : text::Join(parts, ",");
}

// A label selector as kubectl prints it: its labels, then its expressions.
std::string Selector(const json& sel) {
  // Expects the matchLabels and matchExpressions form. A Service's selector is a plain label map
  // and goes to Labels directly. For example, matchLabels app=web with tier In [a, b] gives
  // "app=web,tier in (a,b)".
  if (!sel.is_object()) return "<none>";
  std::vector<std::string> parts;
  std::string labels = Labels(sel.value("matchLabels", json::object()));
  if (labels != "<none>") parts.push_back(labels);
  for (const json& e : sel.value("matchExpressions", json::array())) {
    std::string key = e.value("key", ""), op = e.value("operator", "");
    std::vector<std::string> values = e.value("values", std::vector<std::string>{});
    if (op == "In" || op == "NotIn") {
      parts.push_back(
          fmt::format("{} {} ({})", key, op == "In" ? "in" : "notin", text::Join(values, ",")));
    } else if (op == "Exists") {
      parts.push_back(key);
    } else if (op == "DoesNotExist") {
      parts.push_back("!" + key);
    }
  }
  return parts.empty() ? "<none>" : text::Join(parts, ",");
}

// The CONTAINERS and IMAGES cells of a pod template's spec.
std::vector<std::string> ContainersAndImages(const json& podSpec) {
  // Returns two strings whatever the input, so callers may use [0] and [1] unchecked; without
  // containers both are empty. Init containers are not listed.
  std::vector<std::string> names, images;
  for (const json& c : podSpec.value("containers", json::array())) {
    names.push_back(c.value("name", ""));
    images.push_back(c.value("image", ""));
  }
  return {text::Join(names, ","), text::Join(images, ",")};
}

// A condition that is missing, or whose status is "False" or "Unknown", counts as not true.
bool ConditionTrue(const json& conditions, const char* type) {
  for (const json& c : conditions) {
    if (c.value("type", "") == type && c.value("status", "") == "True") return true;
  }
  return false;
}

// A signal takes precedence over the exit code. With the prefix "Init:" signal 9 gives
// "Init:Signal:9", and with an empty prefix exit code 1 gives "ExitCode:1".
std::string ExitReason(const json& terminated, const char* prefix) {
  int signal = terminated.value("signal", 0);
  return signal != 0 ? fmt::format("{}Signal:{}", prefix, signal)
                     : fmt::format("{}ExitCode:{}", prefix, terminated.value("exitCode", 0));
}

std::vector<std::string> PodCells(const Object& o, const std::string& age) {
  const json& b = o.body;
  // value returns a copy, and binding it to a const reference keeps that copy alive to the end of
  // the function.
  const json& status = b.value("status", json::object());
  int ready = 0;
  for (const json& c : status.value("containerStatuses", json::array())) {
    // The ready flag alone is not enough: the container must also have a running state to be
    // counted.
    if (c.value("ready", false) && c.value("/state/running"_json_pointer, json()).is_object()) {
      ++ready;
    }
  }
  int restarts = 0;
  // Restarts of init containers are added to those of the regular ones.
  for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
    for (const json& c : status.value(list, json::array())) restarts += c.value("restartCount", 0);
  }
  // Taken from the spec and not from the status, so a pod with two containers that has no
  // container statuses yet shows 0/2.
  size_t total = b.value("/spec/containers"_json_pointer, json::array()).size();
  json gates = b.value("/spec/readinessGates"_json_pointer, json::array());
  std::string gateCell = "<none>";
  if (!gates.empty()) {
    int met = 0;
    for (const json& g : gates) {
      // A gate whose condition has not been reported counts as unmet, so two gates with one True
      // condition give "1/2".
      met += ConditionTrue(status.value("conditions", json::array()),
                           g.value("conditionType", "").c_str())
                 ? 1
                 : 0;
    }
    gateCell = fmt::format("{}/{}", met, gates.size());
  }
  auto orNone = [](std::string s) { return s.empty() ? std::string("<none>") : s; };
  return {o.Name(),
          fmt::format("{}/{}", ready, total),
          PodStatusReason(b),
          std::to_string(restarts),
          age,
          orNone(status.value("podIP", "")),
          orNone(b.value("/spec/nodeName"_json_pointer, std::string())),
          orNone(status.value("nominatedNodeName", "")),
          gateCell};
}

// The ENDPOINTS cell: each address with each port of its subset (an
// address alone where a subset has no ports), the first three and then how
// many more; "<none>" without subsets.
std::string EndpointsCell(const json& endpoints) {
  const json subsets = endpoints.value("subsets", json::array());
  if (subsets.empty()) return "<none>";
  constexpr size_t kShown = 3;
  std::vector<std::string> shown;
  size_t total = 0;
  for (const json& ss : subsets) {
    const json addrs = ss.value("addresses", json::array());
    const json ports = ss.value("ports", json::array());
    // A subset without ports is given a single null port, so the loop still runs once and shows
    // each address by itself.
    for (const json& port : ports.empty() ? json::array({json()}) : ports) {
      // Counted before the limit applies, and the break below leaves only the address loop. Two
      // ports with two addresses each make 4, so three are shown, followed by "+ 1 more...".
      total += addrs.size();
      for (const json& a : addrs) {
        if (shown.size() == kShown) break;
        std::string ip = a.value("ip", "");
        if (port.is_null()) {
          shown.push_back(ip);
        } else {
          if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";  // IPv6
          shown.push_back(fmt::format("{}:{}", ip, port.value("port", 0)));
        }
      }
    }
  }
  std::string cell = text::Join(shown, ",");
  return total > kShown ? fmt::format("{} + {} more...", cell, total - kShown) : cell;
}

// A slice's PORTS or ENDPOINTS cell: the first three, then how many more;
// "<unset>" for none.
std::string FirstThree(const std::vector<std::string>& all) {
  constexpr size_t kShown = 3;
  if (all.empty()) return "<unset>";
  // The smaller of both sizes keeps the end iterator within a list of fewer than three.
  std::vector<std::string> shown(all.begin(), all.begin() + std::min(all.size(), kShown));
  std::string cell = text::Join(shown, ",");
  return all.size() > kShown ? fmt::format("{} + {} more...", cell, all.size() - kShown) : cell;
}

std::vector<std::string> SliceCells(const Object& o, const std::string& age) {
  std::vector<std::string> ports, addresses;
  // The ports may be null or absent, and either is treated as an empty list, which FirstThree
  // shows as "<unset>".
  for (const json& p : o.body.value("ports", json()).is_array() ? o.body["ports"] : json::array()) {
    // An entry without a number is shown by its name, or as "*" when it has no name either.
    ports.push_back(p.contains("port") ? std::to_string(p.value("port", 0))
                                       : p.value("name", std::string("*")));
  }
  const json& endpoints = o.body.value("endpoints", json());
  for (const json& e : endpoints.is_array() ? endpoints : json::array()) {
    // Addresses of all endpoints go into one list before it is cut, so the limit of three holds
    // for the whole slice and not per endpoint.
    for (const json& a : e.value("addresses", json::array())) addresses.push_back(a);
  }
  return {o.Name(), o.body.value("addressType", ""), FirstThree(ports), FirstThree(addresses), age};
}

// Gives the full row, wide cells included, in the order of the kind's headers; Cells does the
// filtering. nowMs is passed in, so ages follow the caller's clock.
std::vector<std::string> AllCells(const Object& o, int64_t nowMs) {
  const json& b = o.body;
  const std::string& k = o.type->kind;
  std::string age = HumanAge(nowMs - o.createdMs);
  // A counter missing from the status reads as 0, which is what a workload shows before its first
  // status is written.
  auto num = [&](const char* ptr) { return std::to_string(b.value(json::json_pointer(ptr), 0)); };
  // Empty for kinds without a pod template at this path. A CronJob keeps its template one level
  // deeper and reads it in its own branch.
  json podSpec = b.value("/spec/template/spec"_json_pointer, json::object());
  if (k == "Deployment" || k == "ReplicaSet") {
    std::vector<std::string> ci = ContainersAndImages(podSpec);
    // A missing replicas means 1, as it does in Kubernetes, so a Deployment without the field
    // shows 0/1 before it is ready.
    std::string want = std::to_string(b.value("/spec/replicas"_json_pointer, 1));
    std::string sel = Selector(b.value("/spec/selector"_json_pointer, json()));
    if (k == "Deployment") {
      return {o.Name(),
              num("/status/readyReplicas") + "/" + want,
              num("/status/updatedReplicas"),
              num("/status/availableReplicas"),
              age,
              ci[0],
              ci[1],
              sel};
    }
    return {o.Name(), want, num("/status/replicas"), num("/status/readyReplicas"), age, ci[0],
            ci[1],    sel};
  }
  if (k == "Service") {
    std::vector<std::string> ports;
    for (const json& port : b.value("/spec/ports"_json_pointer, json::array())) {
      ports.push_back(fmt::format("{}/{}", port.value("port", 0), port.value("protocol", "TCP")));
    }
    return {o.Name(),
            b.value("/spec/type"_json_pointer, std::string("ClusterIP")),
            b.value("/spec/clusterIP"_json_pointer, std::string("<none>")),
            "<none>",
            ports.empty() ? "<none>" : text::Join(ports, ","),
            age,
            Labels(b.value("/spec/selector"_json_pointer, json()))};
  }
  if (k == "ServiceAccount") {
    return {o.Name(), std::to_string(b.value("secrets", json::array()).size()), age};
  }
  if (k == "ConfigMap") {
    // Text and binary entries are stored in separate maps, and the DATA cell counts both.
    size_t n =
        b.value("data", json::object()).size() + b.value("binaryData", json::object()).size();
    return {o.Name(), std::to_string(n), age};
  }
  if (k == "Secret") {
    return {o.Name(), b.value("type", "Opaque"),
            std::to_string(b.value("data", json::object()).size()), age};
  }
  if (k == "Job") {
    bool done = b.value("/status/succeeded"_json_pointer, 0) > 0;
    // The duration stops growing once the Job is done. Created at 1000 and completed at 4000, it
    // shows 3 s at moment 9000 while the age is 8 s. A done Job without completeMs falls back to
    // the current moment.
    int64_t end = done ? o.sim.value("completeMs", nowMs) : nowMs;
    std::vector<std::string> ci = ContainersAndImages(podSpec);
    return {o.Name(),
            done ? "Complete" : "Running",
            done ? "1/1" : "0/1",
            HumanAge(end - o.createdMs),
            age,
            ci[0],
            ci[1],
            Selector(b.value("/spec/selector"_json_pointer, json()))};
  }
  if (k == "CronJob") {
    json tmpl = b.value("/spec/jobTemplate/spec"_json_pointer, json::object());
    // The pointer is relative to the Job's spec taken out just before, so the full path is
    // /spec/jobTemplate/spec/template/spec.
    std::vector<std::string> ci =
        ContainersAndImages(tmpl.value("/template/spec"_json_pointer, json::object()));
    return {o.Name(),
            b.value("/spec/schedule"_json_pointer, std::string()),
            b.value("/spec/timeZone"_json_pointer, std::string("<none>")),
            b.value("/spec/suspend"_json_pointer, false) ? "True" : "False",
            std::to_string(b.value("/status/active"_json_pointer, json::array()).size()),
            "<none>",
            age,
            ci[0],
            ci[1],
            Selector(tmpl.value("selector", json()))};
  }
  if (k == "CustomResourceDefinition" || k == "LimitRange")
    return {o.Name(), b["metadata"].value("creationTimestamp", "")};
  if (k == "Endpoints") return {o.Name(), EndpointsCell(b), age};
  if (k == "EndpointSlice") return SliceCells(o, age);
  // Apart from name and age the cells are constants; the claim's own spec and status are not
  // consulted.
  if (k == "PersistentVolumeClaim") return {o.Name(), "Pending", "", "", "", "standard", age};
  if (k == "Pod") return PodCells(o, age);
  if (k == "Event") {
    const json& about = b.value("involvedObject", json::object());
    std::string kind = about.value("kind", "");
    // tolower is undefined for negative values, so each char passes through unsigned char. An
    // event about FeatureStore local gets the object cell "featurestore/local".
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json& source = b.value("source", json::object());
    std::string from = source.value("component", "");
    if (source.contains("host")) from += ", " + source.value("host", "");
    // LAST SEEN comes from the event's latest occurrence and FIRST SEEN from its creation, so the
    // two drift apart when a repeat is folded into an existing event.
    return {HumanAge(nowMs - LastSeenMs(o)),
            b.value("type", ""),
            b.value("reason", ""),
            fmt::format("{}/{}", kind, about.value("name", "")),
            about.value("fieldPath", ""),
            from,
            b.value("message", ""),
            HumanAge(nowMs - o.createdMs),
            std::to_string(b.value("count", 1)),
            o.Name()};
  }
  if (k == "Node") {
    std::string ready =
        ConditionTrue(b.value("/status/conditions"_json_pointer, json::array()), "Ready")
            ? "Ready"
            : "NotReady";
    std::vector<std::string> roles;
    // Kept in a variable because items() only refers to the object it is called on, and a
    // temporary would be gone before the loop ran.
    const json labels = b["metadata"].value("labels", json::object());
    for (const auto& [key, v] : labels.items()) {
      constexpr std::string_view kRole = "node-role.kubernetes.io/";
      // The role is the part of the label key after the prefix, whatever the label's value. A key
      // ending in control-plane gives that role, and a key that is just the prefix is skipped so
      // that no empty role is listed.
      if (key.rfind(kRole, 0) == 0 && key.size() > kRole.size()) {
        roles.push_back(key.substr(kRole.size()));
      }
    }
    std::string internal = "<none>", external = "<none>";
    for (const json& a : b.value("/status/addresses"_json_pointer, json::array())) {
      if (a.value("type", "") == "InternalIP" && internal == "<none>")
        internal = a.value("address", "");
      if (a.value("type", "") == "ExternalIP" && external == "<none>")
        external = a.value("address", "");
    }
    json info = b.value("/status/nodeInfo"_json_pointer, json::object());
    return {o.Name(),
            ready,
            roles.empty() ? "<none>" : text::Join(roles, ","),
            age,
            info.value("kubeletVersion", ""),
            internal,
            external,
            info.value("osImage", ""),
            info.value("kernelVersion", ""),
            info.value("containerRuntimeVersion", "")};
  }
  if (k == "Namespace")
    return {o.Name(), b.value("/status/phase"_json_pointer, std::string("Active")), age};
  // A FeatureStore gets its row here. Its STATUS is blank until a phase has been written, unlike a
  // Namespace, which is taken to be Active.
  return {o.Name(), b.value("/status/phase"_json_pointer, std::string()), age};
}

}  // namespace

// The position of a header decides which cell of AllCells lands under it. The workload headers are
// appended as wide columns, so the kinds that use them must end their cells with containers,
// images and selector.
std::vector<Column> TableColumns(const ResourceType& t) {
  const std::string& k = t.kind;
  std::vector<std::string> workload = {"CONTAINERS", "IMAGES", "SELECTOR"};
  if (k == "Deployment") return Wide({"NAME", "READY", "UP-TO-DATE", "AVAILABLE", "AGE"}, workload);
  if (k == "Service") {
    return Wide({"NAME", "TYPE", "CLUSTER-IP", "EXTERNAL-IP", "PORT(S)", "AGE"}, {"SELECTOR"});
  }
  if (k == "ServiceAccount") return Wide({"NAME", "SECRETS", "AGE"}, {});
  if (k == "ConfigMap") return Wide({"NAME", "DATA", "AGE"}, {});
  if (k == "Secret") return Wide({"NAME", "TYPE", "DATA", "AGE"}, {});
  if (k == "Job") return Wide({"NAME", "STATUS", "COMPLETIONS", "DURATION", "AGE"}, workload);
  if (k == "CronJob") {
    return Wide({"NAME", "SCHEDULE", "TIMEZONE", "SUSPEND", "ACTIVE", "LAST SCHEDULE", "AGE"},
                workload);
  }
  if (k == "CustomResourceDefinition" || k == "LimitRange") return Wide({"NAME", "CREATED AT"}, {});
  if (k == "Endpoints") return Wide({"NAME", "ENDPOINTS", "AGE"}, {});
  if (k == "EndpointSlice") return Wide({"NAME", "ADDRESSTYPE", "PORTS", "ENDPOINTS", "AGE"}, {});
  if (k == "ResourceQuota") return Wide({"NAME", "REQUEST", "LIMIT", "AGE"}, {});
  if (k == "Pod") {
    return Wide({"NAME", "READY", "STATUS", "RESTARTS", "AGE"},
                {"IP", "NODE", "NOMINATED NODE", "READINESS GATES"});
  }
  if (k == "Event") {
    // Written out with priorities because the wide columns sit between the normal ones; SUBOBJECT
    // and SOURCE come before MESSAGE.
    return {{"LAST SEEN", 0}, {"TYPE", 0},    {"REASON", 0},     {"OBJECT", 0}, {"SUBOBJECT", 1},
            {"SOURCE", 1},    {"MESSAGE", 0}, {"FIRST SEEN", 1}, {"COUNT", 1},  {"NAME", 1}};
  }
  if (k == "ReplicaSet") return Wide({"NAME", "DESIRED", "CURRENT", "READY", "AGE"}, workload);
  if (k == "Node") {
    return Wide({"NAME", "STATUS", "ROLES", "AGE", "VERSION"},
                {"INTERNAL-IP", "EXTERNAL-IP", "OS-IMAGE", "KERNEL-VERSION", "CONTAINER-RUNTIME"});
  }
  if (k == "PersistentVolumeClaim") {
    return Wide({"NAME", "STATUS", "VOLUME", "CAPACITY", "ACCESS MODES", "STORAGECLASS", "AGE"},
                {});
  }
  return Wide({"NAME", "STATUS", "AGE"}, {});  // Namespace, FeatureStore
}

// Applies the same priority test as Cells, which keeps headers and cells in step. A Deployment has
// eight columns, of which five remain in the narrow form.
std::vector<std::string> Columns(const ResourceType& type, bool wide) {
  std::vector<std::string> out;
  for (Column& c : TableColumns(type)) {
    if (wide || c.priority == 0) out.push_back(std::move(c.name));
  }
  return out;
}

std::vector<std::string> Cells(const Object& o, int64_t nowMs, bool wide) {
  std::vector<std::string> all = AllCells(o, nowMs);
  std::vector<Column> cols = TableColumns(*o.type);
  std::vector<std::string> out;
  // Stops at the shorter of the two lists, so neither is read past its end.
  for (size_t i = 0; i < all.size() && i < cols.size(); ++i) {
    if (wide || cols[i].priority == 0) out.push_back(std::move(all[i]));
  }
  return out;
}

// Works by overriding: the pod's own reason or phase comes first, then the first init container
// that has not succeeded, then the regular containers, and at the end a pending deletion. Later
// steps replace what earlier ones found, so their order decides what is shown.
std::string PodStatusReason(const json& pod) {
  const json& status = pod.value("status", json::object());
  std::string reason = status.value("reason", status.value("phase", ""));
  json inits = status.value("initContainerStatuses", json::array());
  // Taken from the spec, because the status may list fewer init containers than the pod declares.
  size_t declared = pod.value("/spec/initContainers"_json_pointer, json::array()).size();
  bool initializing = false;
  for (size_t i = 0; i < inits.size(); ++i) {
    const json& state = inits[i].value("state", json::object());
    const json& done = state.value("terminated", json());
    const json& waiting = state.value("waiting", json());
    // Init containers that exited with 0 are passed over, so i below is also the number that
    // finished before the current one.
    if (done.is_object() && done.value("exitCode", 0) == 0) continue;
    initializing = true;
    if (done.is_object()) {
      std::string why = done.value("reason", "");
      reason = why.empty() ? ExitReason(done, "Init:") : "Init:" + why;
    } else if (waiting.is_object() && !waiting.value("reason", "").empty() &&
               waiting.value("reason", "") != "PodInitializing") {
      reason = "Init:" + waiting.value("reason", "");
    } else {
      // Covers an init container that runs or waits without a telling reason. With three declared
      // and the first one done, the second gives "Init:1/3".
      reason = fmt::format("Init:{}/{}", i, declared);
    }
    break;
  }
  // Ends here only while the pod is not yet marked Initialized. Otherwise the regular containers
  // are examined too and may replace the Init text.
  if (initializing && !ConditionTrue(status.value("conditions", json::array()), "Initialized")) {
    return reason;
  }
  json containers = status.value("containerStatuses", json::array());
  bool running = false;
  // Walks backwards so that the first container in the list has the last word: if it waits with
  // CrashLoopBackOff while the second ended with Error, CrashLoopBackOff is shown.
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    const json& state = it->value("state", json::object());
    const json& waiting = state.value("waiting", json());
    const json& done = state.value("terminated", json());
    if (waiting.is_object() && !waiting.value("reason", "").empty()) {
      reason = waiting.value("reason", "");
    } else if (done.is_object()) {
      std::string why = done.value("reason", "");
      reason = why.empty() ? ExitReason(done, "") : why;
    } else if (it->value("ready", false) && state.contains("running")) {
      running = true;
    }
  }
  // One container has completed while another still runs and is ready, so the pod as a whole is
  // not done. Its Ready condition then decides between Running and NotReady.
  if (reason == "Completed" && running) {
    reason =
        ConditionTrue(status.value("conditions", json::array()), "Ready") ? "Running" : "NotReady";
  }
  // Comes last so that a pod being deleted shows Terminating whatever its containers report.
  if (pod.value("/metadata/deletionTimestamp"_json_pointer, json()).is_string()) {
    reason = "Terminating";
  }
  return reason;
}

}  // namespace sim
