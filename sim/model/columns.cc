#include "sim/model/columns.h"

#include <fmt/format.h>

#include <cctype>

#include "pkg/text/text.h"
#include "sim/model/events.h"
#include "sim/model/table.h"

namespace sim {

using nlohmann::json;

std::vector<std::string> Columns(const ResourceType& t) {
  const std::string& k = t.kind;
  if (k == "Deployment") return {"NAME", "READY", "UP-TO-DATE", "AVAILABLE", "AGE"};
  if (k == "Service") return {"NAME", "TYPE", "CLUSTER-IP", "EXTERNAL-IP", "PORT(S)", "AGE"};
  if (k == "ServiceAccount") return {"NAME", "SECRETS", "AGE"};
  if (k == "ConfigMap") return {"NAME", "DATA", "AGE"};
  if (k == "Secret") return {"NAME", "TYPE", "DATA", "AGE"};
  if (k == "Job") return {"NAME", "STATUS", "COMPLETIONS", "DURATION", "AGE"};
  if (k == "CronJob") {
    return {"NAME", "SCHEDULE", "TIMEZONE", "SUSPEND", "ACTIVE", "LAST SCHEDULE", "AGE"};
  }
  if (k == "CustomResourceDefinition") return {"NAME", "CREATED AT"};
  if (k == "Pod") return {"NAME", "READY", "STATUS", "RESTARTS", "AGE"};
  if (k == "Event") return {"LAST SEEN", "TYPE", "REASON", "OBJECT", "MESSAGE"};
  if (k == "ReplicaSet") return {"NAME", "DESIRED", "CURRENT", "READY", "AGE"};
  if (k == "PersistentVolumeClaim") {
    return {"NAME", "STATUS", "VOLUME", "CAPACITY", "ACCESS MODES", "STORAGECLASS", "AGE"};
  }
  return {"NAME", "STATUS", "AGE"};  // Namespace, FeatureStore
}

std::vector<std::string> Cells(const Object& o, int64_t nowMs) {
  const json& b = o.body;
  const std::string& k = o.type->kind;
  std::string age = HumanAge(nowMs - o.createdMs);
  auto num = [&](const char* ptr) { return std::to_string(b.value(json::json_pointer(ptr), 0)); };
  if (k == "Deployment") {
    std::string ready = num("/status/readyReplicas");
    std::string want = std::to_string(b.value("/spec/replicas"_json_pointer, 1));
    return {o.Name(), ready + "/" + want, num("/status/updatedReplicas"),
            num("/status/availableReplicas"), age};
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
            age};
  }
  if (k == "ServiceAccount") return {o.Name(), "0", age};
  if (k == "ConfigMap")
    return {o.Name(), std::to_string(b.value("data", json::object()).size()), age};
  if (k == "Secret") {
    return {o.Name(), b.value("type", "Opaque"),
            std::to_string(b.value("data", json::object()).size()), age};
  }
  if (k == "Job") {
    bool done = b.value("/status/succeeded"_json_pointer, 0) > 0;
    int64_t end = done ? o.sim.value("completeMs", nowMs) : nowMs;
    return {o.Name(), done ? "Complete" : "Running", done ? "1/1" : "0/1",
            HumanAge(end - o.createdMs), age};
  }
  if (k == "CronJob") {
    return {o.Name(), b.value("/spec/schedule"_json_pointer, std::string()),
            "<none>", b.value("/spec/suspend"_json_pointer, false) ? "True" : "False",
            "0",      "<none>",
            age};
  }
  if (k == "CustomResourceDefinition")
    return {o.Name(), b["metadata"].value("creationTimestamp", "")};
  if (k == "PersistentVolumeClaim") return {o.Name(), "Pending", "", "", "", "standard", age};
  if (k == "Pod") {
    int ready = 0, total = 0;
    for (const json& c : b.value("/status/containerStatuses"_json_pointer, json::array())) {
      ++total;
      ready += c.value("ready", false) ? 1 : 0;
    }
    return {o.Name(), fmt::format("{}/{}", ready, total),
            b.value("/status/phase"_json_pointer, std::string()), "0", age};
  }
  if (k == "ReplicaSet") {
    auto count = [&](const char* key) {
      return std::to_string(b.value("/status"_json_pointer, json::object()).value(key, 0));
    };
    return {o.Name(), std::to_string(b.value("/spec/replicas"_json_pointer, 1)), count("replicas"),
            count("readyReplicas"), age};
  }
  if (k == "Event") {
    const json& about = b.value("involvedObject", json::object());
    std::string kind = about.value("kind", "");
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {HumanAge(nowMs - LastSeenMs(o)), b.value("type", ""), b.value("reason", ""),
            fmt::format("{}/{}", kind, about.value("name", "")), b.value("message", "")};
  }
  if (k == "Namespace")
    return {o.Name(), b.value("/status/phase"_json_pointer, std::string("Active")), age};
  return {o.Name(), b.value("/status/phase"_json_pointer, std::string()), age};
}

}  // namespace sim
