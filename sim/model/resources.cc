/*
 * Holds the fixed table of resource types and resolves names and kinds against it. The table is
 * built once, on first use, and the lookups return pointers into it, so they stay valid for the
 * rest of the program and types can be compared by address. The FeatureStore's entry takes its
 * names from the API package; the other entries are spelled out.
 */
#include "sim/model/resources.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "api/v1/groupversion_info.h"

namespace sim {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<ResourceType> MakeTypes() {
  // The FeatureStore's names come from the resource's own package, so the
  // simulator serves exactly what the suite asks for.
  std::string group(v1::kGroup);
  // The FeatureStore has to stay last, because FeatureStoreType() takes the back of the table. The
  // two flags that end an entry are namespaced and custom.
  return {
      {"Namespace", "", "v1", "namespaces", "namespace", {"ns"}, false, false},
      {"Deployment", "apps", "v1", "deployments", "deployment", {"deploy"}, true, false},
      {"Service", "", "v1", "services", "service", {"svc"}, true, false},
      {"ServiceAccount", "", "v1", "serviceaccounts", "serviceaccount", {"sa"}, true, false},
      {"ConfigMap", "", "v1", "configmaps", "configmap", {"cm"}, true, false},
      {"Secret", "", "v1", "secrets", "secret", {}, true, false},
      {"PersistentVolumeClaim",
       "",
       "v1",
       "persistentvolumeclaims",
       "persistentvolumeclaim",
       {"pvc"},
       true,
       false},
      {"Job", "batch", "v1", "jobs", "job", {}, true, false},
      {"CronJob", "batch", "v1", "cronjobs", "cronjob", {"cj"}, true, false},
      {"CustomResourceDefinition",
       "apiextensions.k8s.io",
       "v1",
       "customresourcedefinitions",
       "customresourcedefinition",
       {"crd", "crds"},
       false,
       false},
      {std::string(v1::kKind),
       group,
       std::string(v1::kVersion),
       std::string(v1::kPlural),
       "featurestore",
       {std::string(v1::kShortName)},
       true,
       true},
  };
}

}  // namespace

std::string ResourceType::ApiVersion() const {
  return group.empty() ? version : group + "/" + version;
}

std::string ResourceType::GroupResource() const {
  return group.empty() ? plural : plural + "." + group;
}

std::string ResourceType::GroupKind() const {
  std::string k = Lower(kind);
  return group.empty() ? k : k + "." + group;
}

std::vector<std::string> ResourceType::Categories() const {
  // Also lists kinds the table does not hold, such as Pod, whose type is defined elsewhere and can
  // ask for its categories too.
  static const std::pair<std::string_view, std::string_view> kAll[] = {
      {"", "Pod"},
      {"", "Service"},
      {"", "ReplicationController"},
      {"apps", "Deployment"},
      {"apps", "ReplicaSet"},
      {"apps", "StatefulSet"},
      {"apps", "DaemonSet"},
      {"batch", "Job"},
      {"batch", "CronJob"},
      {"autoscaling", "HorizontalPodAutoscaler"},
  };
  for (const auto& [g, k] : kAll) {
    if (group == g && kind == k) return {"all"};
  }
  return {};
}

const std::vector<ResourceType>& AllTypes() {
  static const std::vector<ResourceType> types = MakeTypes();
  return types;
}

// Only the input is lowered, so plurals, short names and groups in the table must be lower case.
// "Deploy.APPS" becomes "deploy.apps" and matches the short name "deploy" with the group "apps".
// Core types have no group and match only unqualified. The first match in table order wins.
const ResourceType* FindByName(std::string_view name) {
  std::string want = Lower(name);
  for (const ResourceType& t : AllTypes()) {
    std::vector<std::string> names = {t.plural, t.singular, Lower(t.kind)};
    names.insert(names.end(), t.shortNames.begin(), t.shortNames.end());
    for (const std::string& n : names) {
      if (want == n) return &t;
      if (!t.group.empty() && want == n + "." + t.group) return &t;
    }
  }
  return nullptr;
}

// Compares exactly, case included, as manifests spell these fields: "apps/v1" with "Deployment"
// matches, "deployment" does not.
const ResourceType* FindByKind(std::string_view apiVersion, std::string_view kind) {
  for (const ResourceType& t : AllTypes()) {
    if (t.kind == kind && t.ApiVersion() == apiVersion) return &t;
  }
  return nullptr;
}

const ResourceType& FeatureStoreType() { return AllTypes().back(); }

const ResourceType& DeploymentType() {
  // Searched once and then kept. The dereference relies on the table holding this name.
  static const ResourceType& t = *FindByName("deployment");
  return t;
}

const ResourceType& JobType() {
  static const ResourceType& t = *FindByName("job");
  return t;
}

std::string FeatureStoreCrdName() { return FeatureStoreType().GroupResource(); }

}  // namespace sim
