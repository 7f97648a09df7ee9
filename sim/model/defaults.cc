#include "sim/model/defaults.h"

#include <string>

namespace sim {

using nlohmann::json;

namespace {

// Sets `key` to `value` unless the object has it.
void Default(json& obj, const char* key, json value) {
  if (!obj.is_object()) return;
  if (!obj.contains(key) || obj[key].is_null()) obj[key] = std::move(value);
}

// The object at `key`, made an empty one when absent or not an object.
json& Member(json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_object()) obj[key] = json::object();
  return obj[key];
}

// An image without a tag (or tagged latest) is pulled every time; others once.
std::string PullPolicy(const std::string& image) {
  if (image.find('@') != std::string::npos) return "IfNotPresent";
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  return !tagged || image.substr(colon + 1) == "latest" ? "Always" : "IfNotPresent";
}

void ProbeDefaults(json& probe) {
  if (!probe.is_object()) return;
  Default(probe, "timeoutSeconds", 1);
  Default(probe, "periodSeconds", 10);
  Default(probe, "successThreshold", 1);
  Default(probe, "failureThreshold", 3);
  if (probe.contains("httpGet") && probe["httpGet"].is_object()) {
    Default(probe["httpGet"], "scheme", "HTTP");
  }
}

void ContainerDefaults(json& c) {
  if (!c.is_object()) return;
  Default(c, "terminationMessagePath", "/dev/termination-log");
  Default(c, "terminationMessagePolicy", "File");
  Default(c, "imagePullPolicy", PullPolicy(c.value("image", "")));
  Default(c, "resources", json::object());
  if (c.contains("ports") && c["ports"].is_array()) {
    for (json& p : c["ports"]) Default(p, "protocol", "TCP");
  }
  if (c.contains("env") && c["env"].is_array()) {
    for (json& e : c["env"]) {
      if (e.is_object() && e.contains("valueFrom") && e["valueFrom"].is_object() &&
          e["valueFrom"].contains("fieldRef") && e["valueFrom"]["fieldRef"].is_object()) {
        Default(e["valueFrom"]["fieldRef"], "apiVersion", "v1");
      }
    }
  }
  for (const char* probe : {"livenessProbe", "readinessProbe", "startupProbe"}) {
    if (c.contains(probe)) ProbeDefaults(c[probe]);
  }
}

void VolumeDefaults(json& v) {
  if (!v.is_object()) return;
  for (const char* source : {"configMap", "secret"}) {
    if (v.contains(source) && v[source].is_object()) Default(v[source], "defaultMode", 420);
  }
}

// A pod template: its spec's policies and containers; the restart policy is
// the owner's to give (`restart`), since a Job has none to default.
void TemplateDefaults(json& tmpl, const char* restart) {
  if (!tmpl.is_object()) return;
  json& meta = Member(tmpl, "metadata");
  Default(meta, "creationTimestamp", nullptr);
  json& spec = Member(tmpl, "spec");
  if (restart != nullptr) Default(spec, "restartPolicy", restart);
  Default(spec, "terminationGracePeriodSeconds", 30);
  Default(spec, "dnsPolicy", "ClusterFirst");
  Default(spec, "securityContext", json::object());
  Default(spec, "schedulerName", "default-scheduler");
  for (const char* list : {"initContainers", "containers"}) {
    if (spec.contains(list) && spec[list].is_array()) {
      for (json& c : spec[list]) ContainerDefaults(c);
    }
  }
  if (spec.contains("volumes") && spec["volumes"].is_array()) {
    for (json& v : spec["volumes"]) VolumeDefaults(v);
  }
}

void DeploymentDefaults(json& spec) {
  Default(spec, "replicas", 1);
  json& strategy = Member(spec, "strategy");
  Default(strategy, "type", "RollingUpdate");
  if (strategy.value("type", "") == "RollingUpdate") {
    json& rolling = Member(strategy, "rollingUpdate");
    Default(rolling, "maxUnavailable", "25%");
    Default(rolling, "maxSurge", "25%");
  }
  Default(spec, "revisionHistoryLimit", 10);
  Default(spec, "progressDeadlineSeconds", 600);
  if (spec.contains("template")) TemplateDefaults(spec["template"], "Always");
}

void JobDefaults(json& spec) {
  Default(spec, "completionMode", "NonIndexed");
  Default(spec, "suspend", false);
  Default(spec, "podReplacementPolicy", "TerminatingOrFailed");
  Default(spec, "manualSelector", false);
  if (spec.contains("template")) TemplateDefaults(spec["template"], nullptr);
}

void CronJobDefaults(json& spec) {
  Default(spec, "concurrencyPolicy", "Allow");
  Default(spec, "suspend", false);
  Default(spec, "successfulJobsHistoryLimit", 3);
  Default(spec, "failedJobsHistoryLimit", 1);
  json& jobTemplate = Member(spec, "jobTemplate");
  Default(Member(jobTemplate, "metadata"), "creationTimestamp", nullptr);
  json& jobSpec = Member(jobTemplate, "spec");
  if (jobSpec.contains("template")) TemplateDefaults(jobSpec["template"], nullptr);
}

void ServiceDefaults(json& spec) {
  Default(spec, "type", "ClusterIP");
  std::string type = spec.value("type", "");
  Default(spec, "sessionAffinity", "None");
  if (spec.contains("ports") && spec["ports"].is_array()) {
    for (json& p : spec["ports"]) {
      if (!p.is_object()) continue;
      Default(p, "protocol", "TCP");
      if (p.contains("port")) Default(p, "targetPort", p["port"]);
    }
  }
  if (type == "ExternalName") return;
  Default(spec, "ipFamilies", json::array({"IPv4"}));
  Default(spec, "ipFamilyPolicy", "SingleStack");
  Default(spec, "internalTrafficPolicy", "Cluster");
  if (type == "NodePort" || type == "LoadBalancer")
    Default(spec, "externalTrafficPolicy", "Cluster");
}

}  // namespace

void ApplyDefaults(const ResourceType& type, json& body) {
  if (!body.is_object()) return;
  const std::string& k = type.kind;
  if (k == "Deployment") {
    DeploymentDefaults(Member(body, "spec"));
  } else if (k == "Job") {
    JobDefaults(Member(body, "spec"));
  } else if (k == "CronJob") {
    CronJobDefaults(Member(body, "spec"));
  } else if (k == "Service") {
    ServiceDefaults(Member(body, "spec"));
    Default(body, "status", {{"loadBalancer", json::object()}});
  } else if (k == "Namespace") {
    Default(Member(body, "spec"), "finalizers", json::array({"kubernetes"}));
  } else if (k == "Secret") {
    Default(body, "type", "Opaque");
  } else if (k == "PersistentVolumeClaim") {
    Default(Member(body, "spec"), "volumeMode", "Filesystem");
  }
}

}  // namespace sim
