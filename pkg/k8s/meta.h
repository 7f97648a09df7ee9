// The Kubernetes API types that resource records embed, in their published JSON form.
// Types the suite only carries along (EnvVar, Volume, ResourceRequirements, ...) are
// JSON objects that read and write back unchanged; string-valued ones are strings.
//
// Example:
//   k8s::ObjectMeta meta;
//   text::Error err = jsonform::Parse(R"({"name":"a","uid":"1"})", &meta);
//   meta.Name;   // "a"; "uid" stays in meta.Extra and is written back
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/jsonform/jsonform.h"
#include "pkg/k8s/runtime.h"

namespace k8s {

// Records held as JSON objects; a default one is the empty object.
using EnvVar = nlohmann::json;
using EnvFromSource = nlohmann::json;
using ResourceRequirements = nlohmann::json;
using PodSecurityContext = nlohmann::json;
using Volume = nlohmann::json;
using VolumeMount = nlohmann::json;
using DeploymentStrategy = nlohmann::json;
using PodFailurePolicy = nlohmann::json;
using VolumeResourceRequirements = nlohmann::json;

// String values.
using PullPolicy = std::string;
using ConcurrencyPolicy = std::string;
using CompletionMode = std::string;
using PodReplacementPolicy = std::string;
using PersistentVolumeAccessMode = std::string;

// apiVersion and kind; also the object-kind view of any object that embeds it.
struct TypeMeta final : ObjectKind {
  std::string Kind;
  std::string APIVersion;

  TypeMeta() = default;
  TypeMeta(std::string kind, std::string apiVersion)
      : Kind(std::move(kind)), APIVersion(std::move(apiVersion)) {}

  // All three empty clears both; otherwise apiVersion is "group/version" (also with an
  // empty version) or the version alone for an empty group.
  void SetGroupVersionKind(const GroupVersionKind& gvk) override;
  GroupVersionKind GetGroupVersionKind() const override;

  bool operator==(const TypeMeta& o) const { return Kind == o.Kind && APIVersion == o.APIVersion; }
};

constexpr auto JsonFields(jsonform::Tag<TypeMeta>) {
  using R = TypeMeta;
  return jsonform::Fields(jsonform::IfNonEmpty("kind", &R::Kind),
                          jsonform::IfNonEmpty("apiVersion", &R::APIVersion));
}

// Object metadata: the keys the suite reads are typed; every other key (creation
// time, owner references, managed fields, ...) lives in Extra and is written back.
struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  std::int64_t Generation = 0;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  nlohmann::json Extra;  // null or an object of the unlisted keys

  bool operator==(const ObjectMeta&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<ObjectMeta>) {
  using R = ObjectMeta;
  return jsonform::Fields(
      jsonform::IfNonEmpty("name", &R::Name),
      jsonform::IfNonEmpty("generateName", &R::GenerateName),
      jsonform::IfNonEmpty("namespace", &R::Namespace), jsonform::IfNonEmpty("uid", &R::UID),
      jsonform::IfNonEmpty("resourceVersion", &R::ResourceVersion),
      jsonform::IfNonEmpty("generation", &R::Generation),
      jsonform::IfNonEmpty("labels", &R::Labels),
      jsonform::IfNonEmpty("annotations", &R::Annotations), jsonform::Rest(&R::Extra));
}

struct ListMeta {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<std::int64_t> RemainingItemCount;

  bool operator==(const ListMeta&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<ListMeta>) {
  using R = ListMeta;
  return jsonform::Fields(jsonform::IfNonEmpty("selfLink", &R::SelfLink),
                          jsonform::IfNonEmpty("resourceVersion", &R::ResourceVersion),
                          jsonform::IfNonEmpty("continue", &R::Continue),
                          jsonform::IfPresent("remainingItemCount", &R::RemainingItemCount));
}

struct Condition {
  std::string Type;
  std::string Status;
  std::int64_t ObservedGeneration = 0;
  std::string LastTransitionTime;  // RFC 3339 text as printed
  std::string Reason;
  std::string Message;

  bool operator==(const Condition&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<Condition>) {
  using R = Condition;
  return jsonform::Fields(
      jsonform::Always("type", &R::Type), jsonform::Always("status", &R::Status),
      jsonform::IfNonEmpty("observedGeneration", &R::ObservedGeneration),
      jsonform::Always("lastTransitionTime", &R::LastTransitionTime),
      jsonform::Always("reason", &R::Reason), jsonform::Always("message", &R::Message));
}

struct LocalObjectReference {
  std::string Name;

  bool operator==(const LocalObjectReference&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<LocalObjectReference>) {
  return jsonform::Fields(jsonform::IfNonEmpty("name", &LocalObjectReference::Name));
}

// An object known only by its type metadata and JSON content; the meta kinds that
// AddMetaTypes registers use it as their prototype.
struct Unstructured final : Object {
  k8s::TypeMeta TypeMeta;
  nlohmann::json Content;

  ObjectKind& GetObjectKind() override { return TypeMeta; }
  const ObjectKind& GetObjectKind() const override { return TypeMeta; }
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<Unstructured>(*this);
  }
};

}  // namespace k8s
