// The FeatureStore custom resource (group wexel.dev, version v1) as typed records,
// with its JSON wire form, its runtime-object side and deep copy. The suite decodes
// what kubectl prints; the encoders exist for tests, tools and the simulated cluster.
//
// Example:
//   v1::FeatureStore fs;
//   if (text::Error err = v1::Decode(kubectlOutput, &fs)) return err;
//   for (const k8s::Condition& c : fs.Status.Conditions) {
//     if (c.Status != "True") ...
//   }
//   std::string json = v1::Encode(fs);  // keys in declaration order
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1/container_types.h"
#include "api/v1/services_types.h"
#include "pkg/jsonform/jsonform.h"
#include "pkg/k8s/meta.h"
#include "pkg/k8s/runtime.h"
#include "pkg/text/error.h"

namespace v1 {

struct FeatureStoreSpec {
  std::string WexelProject;  // the only key a spec always carries
  std::optional<v1::WexelProjectDir> WexelProjectDir;
  std::optional<FeatureStoreServices> Services;
  std::optional<v1::AuthzConfig> AuthzConfig;
  std::optional<WexelCronJob> CronJob;

  void DeepCopyInto(FeatureStoreSpec* out) const;
  bool operator==(const FeatureStoreSpec&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<FeatureStoreSpec>) {
  using R = FeatureStoreSpec;
  return jsonform::Fields(jsonform::Always("wexelProject", &R::WexelProject),
                          jsonform::IfPresent("wexelProjectDir", &R::WexelProjectDir),
                          jsonform::IfPresent("services", &R::Services),
                          jsonform::IfPresent("authz", &R::AuthzConfig),
                          jsonform::IfPresent("cronJob", &R::CronJob));
}

struct ServiceHostnames {
  std::string OfflineStore;
  std::string OnlineStore;
  std::string Registry;
  std::string RegistryRest;
  std::string UI;

  void DeepCopyInto(ServiceHostnames* out) const;
  bool operator==(const ServiceHostnames&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<ServiceHostnames>) {
  using R = ServiceHostnames;
  return jsonform::Fields(jsonform::IfNonEmpty("offlineStore", &R::OfflineStore),
                          jsonform::IfNonEmpty("onlineStore", &R::OnlineStore),
                          jsonform::IfNonEmpty("registry", &R::Registry),
                          jsonform::IfNonEmpty("registryRest", &R::RegistryRest),
                          jsonform::IfNonEmpty("ui", &R::UI));
}

struct FeatureStoreStatus {
  FeatureStoreSpec Applied;  // the spec as the operator applied it
  std::string ClientConfigMap;
  std::string CronJob;  // a name here, a record in the spec
  std::vector<k8s::Condition> Conditions;
  std::string WexelVersion;
  std::string Phase;
  v1::ServiceHostnames ServiceHostnames;

  void DeepCopyInto(FeatureStoreStatus* out) const;
  bool operator==(const FeatureStoreStatus&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<FeatureStoreStatus>) {
  using R = FeatureStoreStatus;
  return jsonform::Fields(jsonform::Always("applied", &R::Applied),
                          jsonform::IfNonEmpty("clientConfigMap", &R::ClientConfigMap),
                          jsonform::IfNonEmpty("cronJob", &R::CronJob),
                          jsonform::IfNonEmpty("conditions", &R::Conditions),
                          jsonform::IfNonEmpty("wexelVersion", &R::WexelVersion),
                          jsonform::IfNonEmpty("phase", &R::Phase),
                          jsonform::Always("serviceHostnames", &R::ServiceHostnames));
}

struct FeatureStore final : k8s::Object {
  static constexpr std::string_view kKind = "FeatureStore";

  k8s::TypeMeta TypeMeta;
  k8s::ObjectMeta ObjectMeta;
  FeatureStoreSpec Spec;
  FeatureStoreStatus Status;

  k8s::ObjectKind& GetObjectKind() override { return TypeMeta; }
  const k8s::ObjectKind& GetObjectKind() const override { return TypeMeta; }
  std::unique_ptr<k8s::Object> DeepCopyObject() const override;
  void DeepCopyInto(FeatureStore* out) const;

  friend bool operator==(const FeatureStore& a, const FeatureStore& b) {
    return a.TypeMeta == b.TypeMeta && a.ObjectMeta == b.ObjectMeta && a.Spec == b.Spec &&
           a.Status == b.Status;
  }
};

constexpr auto JsonFields(jsonform::Tag<FeatureStore>) {
  using R = FeatureStore;
  return jsonform::Fields(
      jsonform::Inline(&R::TypeMeta), jsonform::Always("metadata", &R::ObjectMeta),
      jsonform::Always("spec", &R::Spec), jsonform::Always("status", &R::Status));
}

struct FeatureStoreList final : k8s::Object {
  static constexpr std::string_view kKind = "FeatureStoreList";

  k8s::TypeMeta TypeMeta;
  k8s::ListMeta ListMeta;
  std::vector<FeatureStore> Items;

  k8s::ObjectKind& GetObjectKind() override { return TypeMeta; }
  const k8s::ObjectKind& GetObjectKind() const override { return TypeMeta; }
  std::unique_ptr<k8s::Object> DeepCopyObject() const override;
  void DeepCopyInto(FeatureStoreList* out) const;

  friend bool operator==(const FeatureStoreList& a, const FeatureStoreList& b) {
    return a.TypeMeta == b.TypeMeta && a.ListMeta == b.ListMeta && a.Items == b.Items;
  }
};

constexpr auto JsonFields(jsonform::Tag<FeatureStoreList>) {
  using R = FeatureStoreList;
  return jsonform::Fields(jsonform::Inline(&R::TypeMeta),
                          jsonform::Always("metadata", &R::ListMeta),
                          jsonform::Always("items", &R::Items));
}

// A new copy sharing nothing with *in, or null for null.
std::unique_ptr<FeatureStore> DeepCopy(const FeatureStore* in);
std::unique_ptr<FeatureStoreList> DeepCopy(const FeatureStoreList* in);
// The same copy as a runtime object, or null (not an empty object) for null.
std::unique_ptr<k8s::Object> DeepCopyObject(const FeatureStore* in);
std::unique_ptr<k8s::Object> DeepCopyObject(const FeatureStoreList* in);

// Decoding the JSON form. Unlisted keys are skipped anywhere; a missing key or null
// leaves a field absent or empty, so a resource printed without `status` gets an
// empty status. Malformed JSON fails with "invalid JSON: ..." and a value of the
// wrong type with its key path, e.g.
// "spec.services.registry.remote.hostname: expected string, got number".
// On failure *out is left unchanged.
//
// Example:
//   v1::Registry reg;
//   text::Error err = v1::Decode(R"({"remote":{"wexelRef":{"name":"a"}}})", &reg);
text::Error Decode(std::string_view json, FeatureStore* out);
text::Error Decode(std::string_view json, FeatureStoreList* out);
text::Error Decode(std::string_view json, Registry* out);
text::Error DecodeJSON(const nlohmann::json& json, FeatureStore* out);
text::Error DecodeJSON(const nlohmann::json& json, FeatureStoreList* out);
text::Error DecodeJSON(const nlohmann::json& json, Registry* out);

// Encoding: compact JSON text, keys in the declaration order of the records, each
// key written by its rule (always / if non-empty / if present / inline).
std::string Encode(const FeatureStore& fs);
std::string Encode(const FeatureStoreList& list);
std::string Encode(const Registry& registry);
nlohmann::ordered_json EncodeJSON(const FeatureStore& fs);
nlohmann::ordered_json EncodeJSON(const FeatureStoreList& list);
nlohmann::ordered_json EncodeJSON(const Registry& registry);

}  // namespace v1
