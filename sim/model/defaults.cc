/*
 * Writes the values a Kubernetes API server would fill in straight into an object's JSON, treating
 * a null field like a missing one. ApplyDefaults picks the filler by kind, and those for workloads
 * descend through the pod template to its containers, probes and volumes. ApplyPodDefaults works
 * separately on a single pod and adds its account, tolerations and token mount. Both edit the
 * caller's object through references, so nothing is returned and no state is kept between calls.
 */
#include "sim/model/defaults.h"

#include <algorithm>
#include <string>

namespace sim {

using nlohmann::json;

namespace {

// Sets `key` to `value` unless the object has it.
void Default(json& obj, const char* key, json value) {
  // A value of another type is left as it is, so callers can pass list elements unchecked.
  if (!obj.is_object()) return;
  if (!obj.contains(key) || obj[key].is_null()) obj[key] = std::move(value);
}

// The object at `key`, made an empty one when absent or not an object.
json& Member(json& obj, const char* key) {
  // The result refers into `obj`. nlohmann's default object is a std::map, so the reference stays
  // valid while sibling keys are added, which callers holding several at once rely on.
  if (!obj.contains(key) || !obj[key].is_object()) obj[key] = json::object();
  return obj[key];
}

// An image without a tag (or tagged latest) is pulled every time; others once.
std::string PullPolicy(const std::string& image) {
  // A digest pins the content, so a copy already present is good whatever tag stands beside it.
  if (image.find('@') != std::string::npos) return "IfNotPresent";
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  // A colon before the last slash belongs to a registry's port. In "localhost:5000/app" the colon
  // is at 9 and the slash at 14, so the image is untagged and gives Always;
  // "localhost:5000/app:1.2" has its last colon at 18 and gives IfNotPresent.
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  return !tagged || image.substr(colon + 1) == "latest" ? "Always" : "IfNotPresent";
}

void ProbeDefaults(json& probe) {
  if (!probe.is_object()) return;
  Default(probe, "timeoutSeconds", 1);
  Default(probe, "periodSeconds", 10);
  Default(probe, "successThreshold", 1);
  Default(probe, "failureThreshold", 3);
  // Only an HTTP probe has a scheme, so httpGet is completed but not created, which would give an
  // exec or TCP probe a second handler.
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
      // Each level is checked before indexing, because operator[] on a missing key would insert it
      // and change the variable's source.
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
    // 420 is the file mode 0644 in decimal (6*64 + 4*8 + 4), since JSON has no octal numbers.
    if (v.contains(source) && v[source].is_object()) Default(v[source], "defaultMode", 420);
  }
}

// A pod template: its spec's policies and containers; the restart policy is
// the owner's to give (`restart`), since a Job has none to default.
void TemplateDefaults(json& tmpl, const char* restart) {
  if (!tmpl.is_object()) return;
  json& meta = Member(tmpl, "metadata");
  // Default stores the null itself, so the key is present in the result although it has no value.
  Default(meta, "creationTimestamp", nullptr);
  json& spec = Member(tmpl, "spec");
  if (restart != nullptr) Default(spec, "restartPolicy", restart);
  Default(spec, "terminationGracePeriodSeconds", 30);
  Default(spec, "dnsPolicy", "ClusterFirst");
  Default(spec, "securityContext", json::object());
  Default(spec, "schedulerName", "default-scheduler");
  // The deprecated serviceAccount mirrors serviceAccountName (either given fills the other).
  if (spec.value("serviceAccountName", "").empty() && !spec.value("serviceAccount", "").empty()) {
    spec["serviceAccountName"] = spec["serviceAccount"];
  }
  // Runs after the copy above, so serviceAccountName is settled by now and wins when both were
  // given: "a" with a serviceAccount of "b" ends as "a" in both. With neither given, both stay
  // absent.
  if (!spec.value("serviceAccountName", "").empty()) {
    spec["serviceAccount"] = spec["serviceAccountName"];
  }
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
  // The type is read after its default is set, so a missing one counts as RollingUpdate. Another
  // type, such as Recreate, gets no rollingUpdate block.
  if (strategy.value("type", "") == "RollingUpdate") {
    json& rolling = Member(strategy, "rollingUpdate");
    Default(rolling, "maxUnavailable", "25%");
    Default(rolling, "maxSurge", "25%");
  }
  Default(spec, "revisionHistoryLimit", 10);
  Default(spec, "progressDeadlineSeconds", 600);
  // A missing template stays missing; only one that was given is filled in.
  if (spec.contains("template")) TemplateDefaults(spec["template"], "Always");
}

// Unless the Job picks its pods itself, the server selects them by the Job's
// uid and labels its template so: by uid (unique) and by name (readable), each
// under its old and its batch.kubernetes.io key. A Job without labels of its
// own then shows its template's.
void JobSelector(json& job) {
  json& spec = Member(job, "spec");
  json& meta = Member(job, "metadata");
  // The uid and name must be in the metadata before this runs, or the Job gets no selector and no
  // labels. Comparing as json makes a manualSelector of another type count as not true rather than
  // throw.
  if (spec.value("manualSelector", json()) == true || !meta.contains("uid") ||
      !meta["uid"].is_string() || !meta.contains("name") || !meta["name"].is_string()) {
    return;
  }
  std::string uid = meta["uid"], name = meta["name"];
  if (uid.empty()) return;
  json& labels = Member(Member(Member(spec, "template"), "metadata"), "labels");
  for (const char* key : {"batch.kubernetes.io/job-name", "job-name"}) Default(labels, key, name);
  for (const char* key : {"batch.kubernetes.io/controller-uid", "controller-uid"}) {
    Default(labels, key, uid);
  }
  // The selector uses only the prefixed uid key, which the loop above has put on the template, so
  // the two match unless the client set that label differently.
  Default(Member(Member(spec, "selector"), "matchLabels"), "batch.kubernetes.io/controller-uid",
          uid);
  // Comes last so that the copy holds the generated labels as well as the client's own template
  // labels.
  if (!meta.contains("labels") || !meta["labels"].is_object() || meta["labels"].empty()) {
    meta["labels"] = labels;
  }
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
  // Only the pod template inside is filled in. Job fields such as completionMode are not written
  // into the jobTemplate.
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
      // A port of 80 without a targetPort gets targetPort 80; a port entry lacking both is left
      // so.
      if (p.contains("port")) Default(p, "targetPort", p["port"]);
    }
  }
  // An ExternalName Service is only a DNS alias with no cluster address, so the IP family and
  // traffic policies below do not apply to it.
  if (type == "ExternalName") return;
  Default(spec, "ipFamilies", json::array({"IPv4"}));
  Default(spec, "ipFamilyPolicy", "SingleStack");
  Default(spec, "internalTrafficPolicy", "Cluster");
  if (type == "NodePort" || type == "LoadBalancer")
    Default(spec, "externalTrafficPolicy", "Cluster");
}

// The service account's token, the cluster's CA and the pod's namespace, where
// client libraries look for them.
json TokenVolume(const std::string& name) {
  // nlohmann reads a braced list as an object only when each element is a pair led by a string,
  // and otherwise as an array. The extra braces around `sources` and `items` are what make them
  // arrays of objects.
  return {
      {"name", name},
      {"projected",
       {{"defaultMode", 420},
        {"sources",
         {{{"serviceAccountToken", {{"expirationSeconds", 3607}, {"path", "token"}}}},
          {{"configMap",
            {{"name", "kube-root-ca.crt"}, {"items", {{{"key", "ca.crt"}, {"path", "ca.crt"}}}}}}},
          {{"downwardAPI",
            {{"items",
              {{{"path", "namespace"},
                {"fieldRef",
                 {{"apiVersion", "v1"}, {"fieldPath", "metadata.namespace"}}}}}}}}}}}}}};
}

}  // namespace

void ApplyPodDefaults(json& pod, const std::string& tokenVolume) {
  if (!pod.is_object()) return;
  json& spec = Member(pod, "spec");
  Default(spec, "enableServiceLinks", true);
  Default(spec, "serviceAccountName", "default");
  // Must follow the line above, which guarantees a serviceAccountName to copy.
  Default(spec, "serviceAccount", spec["serviceAccountName"]);
  Default(spec, "priority", 0);
  Default(spec, "preemptionPolicy", "PreemptLowerPriority");
  json& tolerations = spec["tolerations"];
  if (!tolerations.is_array()) tolerations = json::array();
  for (const char* taint : {"node.kubernetes.io/not-ready", "node.kubernetes.io/unreachable"}) {
    // Matched by key and effect alone, so a pod's own toleration keeps its seconds: one with 60 is
    // not joined by a second with 300.
    bool has = std::any_of(tolerations.begin(), tolerations.end(), [&](const json& t) {
      return t.is_object() && t.value("key", "") == taint && t.value("effect", "") == "NoExecute";
    });
    if (!has) {
      tolerations.push_back({{"key", taint},
                             {"operator", "Exists"},
                             {"effect", "NoExecute"},
                             {"tolerationSeconds", 300}});
    }
  }
  // Opting out skips only the token's volume and mounts; everything set above still applies.
  if (!spec.value("automountServiceAccountToken", true)) return;
  json& volumes = spec["volumes"];
  if (!volumes.is_array()) volumes = json::array();
  // Appended without looking for an earlier one, so call this once per pod, with a volume name the
  // pod does not use yet.
  volumes.push_back(TokenVolume(tokenVolume));
  json mount = {{"name", tokenVolume},
                {"readOnly", true},
                {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"}};
  for (const char* list : {"initContainers", "containers"}) {
    if (!spec.contains(list) || !spec[list].is_array()) continue;
    for (json& c : spec[list]) {
      if (!c.is_object()) continue;
      json& mounts = c["volumeMounts"];
      if (!mounts.is_array()) mounts = json::array();
      // A container that mounts something there itself keeps it.
      bool taken = std::any_of(mounts.begin(), mounts.end(), [&](const json& m) {
        return m.is_object() && m.value("mountPath", "") == mount["mountPath"];
      });
      if (!taken) mounts.push_back(mount);
    }
  }
}

void ApplyDefaults(const ResourceType& type, json& body) {
  if (!body.is_object()) return;
  const std::string& k = type.kind;
  if (k == "Deployment") {
    DeploymentDefaults(Member(body, "spec"));
  } else if (k == "Job") {
    JobDefaults(Member(body, "spec"));
    // Must follow JobDefaults: this may create the template, which JobDefaults would then fill in
    // even though the client gave none.
    JobSelector(body);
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
