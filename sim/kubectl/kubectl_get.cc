// kubectl get: tables, -o json|yaml|name|jsonpath=..., and the faults that
// bend what a query sees (an empty registry status, unreadable JSON).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/text/text.h"
#include "sim/kubectl/internal.h"
#include "sim/kubectl/jsonpath.h"
#include "sim/model/manifest.h"
#include "sim/model/table.h"

namespace sim::internal {

using nlohmann::json;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> Header(const ResourceType& t) {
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
  if (k == "PersistentVolumeClaim") {
    return {"NAME", "STATUS", "VOLUME", "CAPACITY", "ACCESS MODES", "STORAGECLASS", "AGE"};
  }
  return {"NAME", "STATUS", "AGE"};  // Namespace, FeatureStore
}

std::vector<std::string> Row(const Object& o, int64_t nowMs) {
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
  if (k == "Namespace")
    return {o.Name(), b.value("/status/phase"_json_pointer, std::string("Active")), age};
  return {o.Name(), b.value("/status/phase"_json_pointer, std::string()), age};
}

// What a query sees of an object once the scenario's faults bent it.
json Printable(const Cluster& cluster, const Object& o, bool registryQuery) {
  json body = o.body;
  if (o.type->custom && registryQuery) {
    const FeatureStoreFault* f = cluster.Faults().FeatureStore(o.Namespace(), o.Name());
    if (f != nullptr &&
        cluster.Queries("registry", o.Namespace(), o.Name()) <= f->emptyRegistryQueries &&
        body.contains("status") && body["status"].contains("applied")) {
      body["status"]["applied"]["services"].erase("registry");
    }
  }
  return body;
}

bool Broken(const Cluster& cluster, const std::vector<const Object*>& objects) {
  return std::any_of(objects.begin(), objects.end(), [&](const Object* o) {
    return cluster.Faults().InvalidJson(o->type->kind, o->Namespace(), o->Name());
  });
}

}  // namespace

Reply Get(Cluster& cluster, const Context& ctx, const Parsed& p) {
  const ResourceType* type = nullptr;
  std::vector<std::string> names;
  std::string err;
  if (!Targets(cluster, p.positional, type, names, err)) return Reply::Fail(err);
  std::string output = p.Value("output");
  bool all = p.bools.count("all-namespaces") > 0;
  std::string ns = p.Namespace();
  bool registryQuery = text::Contains(output, "registry");
  for (const std::string& name : names) {
    cluster.CountQuery(Lower(type->kind), ns, name);
    if (type->custom && registryQuery) cluster.CountQuery("registry", ns, name);
  }
  cluster.Reconcile(ctx.nowMs);

  Reply r;
  std::vector<const Object*> objects;
  if (names.empty()) {
    objects = cluster.List(*type, all ? "" : ns);
  } else {
    for (const std::string& name : names) {
      if (const Object* o = cluster.Find(*type, ns, name)) {
        objects.push_back(o);
      } else if (!p.bools.count("ignore-not-found")) {
        r.err += NotFound(*type, name);
      }
    }
  }
  r.code = r.err.empty() ? 0 : 1;
  json items = json::array();
  for (const Object* o : objects) items.push_back(Printable(cluster, *o, registryQuery));
  json root = names.size() == 1 && items.size() == 1
                  ? items[0]
                  : json{{"apiVersion", "v1"},
                         {"items", items},
                         {"kind", "List"},
                         {"metadata", {{"resourceVersion", ""}}}};
  if (output.empty() || output == "wide") {
    if (objects.empty()) {
      if (names.empty()) {
        r.err += type->namespaced && !all ? fmt::format("No resources found in {} namespace.\n", ns)
                                          : "No resources found\n";
      }
      return r;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header = Header(*type);
    if (all && type->namespaced) header.insert(header.begin(), "NAMESPACE");
    if (!p.bools.count("no-headers")) rows.push_back(header);
    for (const Object* o : objects) {
      std::vector<std::string> row = Row(*o, ctx.nowMs);
      if (all && type->namespaced) row.insert(row.begin(), o->Namespace());
      rows.push_back(row);
    }
    r.out = FormatTable(rows, 3);
  } else if (output == "json") {
    if (!names.empty() && objects.empty()) return r;
    r.out = root.dump(4) + "\n";
    // A torn answer, as from a proxy that cut the stream.
    if (Broken(cluster, objects)) r.out = r.out.substr(0, r.out.size() / 2);
  } else if (output == "yaml") {
    if (!names.empty() && objects.empty()) return r;
    r.out = ToYaml(root);
  } else if (output == "name") {
    for (const Object* o : objects) r.out += fmt::format("{}/{}\n", type->GroupKind(), o->Name());
  } else if (output.rfind("jsonpath=", 0) == 0) {
    if (!names.empty() && objects.empty()) return r;
    JsonPathResult jp = EvalJsonPath(output.substr(9), root);
    if (jp.err) return Reply::Fail(fmt::format("error: {}\n", jp.err));
    r.out = jp.out;
  } else {
    return Reply::Fail(fmt::format(
        "error: unable to match a printer suitable for the output format {}, allowed formats "
        "are: json,jsonpath,name,wide,yaml\n",
        text::Quote(output)));
  }
  return r;
}

}  // namespace sim::internal
