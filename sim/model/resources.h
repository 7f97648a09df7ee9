// The resource types the simulated API server knows: their kinds, API versions,
// plural, singular and short names, and whether they live in a namespace. Both
// the cluster model and the kubectl front end resolve names through this table,
// so "deploy", "deployments.apps" and "Deployment" all mean the same thing.
//
// Example:
//   const sim::ResourceType* t = sim::FindByName("sa");   // ServiceAccount
//   std::string gr = t->GroupResource();                  // "serviceaccounts"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ResourceType {
  std::string kind;      // "Deployment"
  std::string group;     // "apps"; empty for the core group
  std::string version;   // "v1"
  std::string plural;    // "deployments"
  std::string singular;  // "deployment"
  std::vector<std::string> shortNames;
  bool namespaced = true;
  bool custom = false;  // served only once its CRD is installed

  // "apps/v1", or "v1" for the core group.
  std::string ApiVersion() const;
  // "deployments.apps", or "serviceaccounts" for the core group: kubectl's error form.
  std::string GroupResource() const;
  // "deployment.apps", or "namespace" for the core group: kubectl's apply/delete form.
  std::string GroupKind() const;
  // The categories discovery lists: {"all"} for the workloads and services that
  // `kubectl get all` shows, as a real server lists them; none for the rest.
  std::vector<std::string> Categories() const;
};

// Every type the simulator serves, in a fixed order.
const std::vector<ResourceType>& AllTypes();

// Resolves what kubectl accepts on its command line: plural, singular, short name,
// kind, each optionally qualified with ".group". Null when unknown. Case-insensitive.
const ResourceType* FindByName(std::string_view name);

// Resolves an object's apiVersion and kind; null when no such type exists.
const ResourceType* FindByKind(std::string_view apiVersion, std::string_view kind);

// The FeatureStore type.
const ResourceType& FeatureStoreType();
const ResourceType& DeploymentType();
const ResourceType& JobType();

// The name of the CustomResourceDefinition that serves FeatureStores.
std::string FeatureStoreCrdName();

}  // namespace sim
