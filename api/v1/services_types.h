// The services block of a FeatureStore: offline and online stores, the registry (local
// or remote), the UI server, and the three persistence families with their shared
// volume-claim records. `Registry` is also decoded on its own by the remote-registry
// probe, which asks whether `remote`, its `hostname` and its `wexelRef` are present.
//
// Example:
//   v1::Registry reg;
//   text::Error err = v1::Decode(R"({"remote":{"hostname":""}})", &reg);  // featurestore_types.h
//   bool remote = reg.Remote.has_value();             // true
//   bool host = remote && reg.Remote->Hostname.has_value();  // true: present, empty
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/v1/container_types.h"
#include "pkg/jsonform/jsonform.h"
#include "pkg/k8s/meta.h"

namespace v1 {

// Describes a volume claim to be created, as opposed to one that already exists and is referred to
// by name.
struct PvcCreate {
  std::vector<k8s::PersistentVolumeAccessMode> AccessModes;
  std::optional<std::string> StorageClassName;
  // Starts as an empty JSON object, so an untouched claim writes "resources":{} under the Always
  // rule below.
  k8s::VolumeResourceRequirements Resources = nlohmann::json::object();

  void DeepCopyInto(PvcCreate* out) const;
  // Compares member by member. An absent optional differs from one holding an empty value, so
  // equality keeps the same distinction as the JSON.
  bool operator==(const PvcCreate&) const = default;
};

// The field table that jsonform finds by the Tag's type; the other records here follow the same
// pattern. Rows stand in output order. Always writes the key even for an empty value, IfPresent
// writes it when the optional is engaged, and IfNonEmpty drops an empty value. A new member needs
// a row here to take part in the JSON.
constexpr auto JsonFields(jsonform::Tag<PvcCreate>) {
  using R = PvcCreate;
  return jsonform::Fields(jsonform::IfNonEmpty("accessModes", &R::AccessModes),
                          jsonform::IfPresent("storageClassName", &R::StorageClassName),
                          jsonform::Always("resources", &R::Resources));
}

// Ref and Create are independent optionals: the type itself accepts both, or neither.
struct PvcConfig {
  std::optional<k8s::LocalObjectReference> Ref;
  std::optional<PvcCreate> Create;
  std::string MountPath;

  void DeepCopyInto(PvcConfig* out) const;
  bool operator==(const PvcConfig&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<PvcConfig>) {
  using R = PvcConfig;
  // mountPath has no presence of its own, so a default record becomes {"mountPath":""}.
  return jsonform::Fields(jsonform::IfPresent("ref", &R::Ref),
                          jsonform::IfPresent("create", &R::Create),
                          jsonform::Always("mountPath", &R::MountPath));
}

// The three store variants share one shape and one table.
template <class R>
constexpr auto DBStoreFields() {
  // R must have members named Type, SecretRef and SecretKeyName. A change here alters the JSON of
  // all three store variants at once. With defaults the result is {"type":"","secretRef":{}}, as
  // the empty key name is dropped.
  return jsonform::Fields(jsonform::Always("type", &R::Type),
                          jsonform::Always("secretRef", &R::SecretRef),
                          jsonform::IfNonEmpty("secretKeyName", &R::SecretKeyName));
}

// Same members as the online and registry variants but a type of its own, so one cannot be
// assigned to another by mistake.
struct OfflineStoreDBStorePersistence {
  std::string Type;
  k8s::LocalObjectReference SecretRef;
  std::string SecretKeyName;

  void DeepCopyInto(OfflineStoreDBStorePersistence* out) const;
  bool operator==(const OfflineStoreDBStorePersistence&) const = default;
};

// The Tag overload must exist for each variant; it merely picks the shared table for this type.
constexpr auto JsonFields(jsonform::Tag<OfflineStoreDBStorePersistence>) {
  return DBStoreFields<OfflineStoreDBStorePersistence>();
}

struct OnlineStoreDBStorePersistence {
  std::string Type;
  k8s::LocalObjectReference SecretRef;
  std::string SecretKeyName;

  void DeepCopyInto(OnlineStoreDBStorePersistence* out) const;
  bool operator==(const OnlineStoreDBStorePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OnlineStoreDBStorePersistence>) {
  return DBStoreFields<OnlineStoreDBStorePersistence>();
}

// The registry's variant; its member names must stay in step with DBStoreFields.
struct RegistryDBStorePersistence {
  std::string Type;
  k8s::LocalObjectReference SecretRef;
  std::string SecretKeyName;

  void DeepCopyInto(RegistryDBStorePersistence* out) const;
  bool operator==(const RegistryDBStorePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<RegistryDBStorePersistence>) {
  return DBStoreFields<RegistryDBStorePersistence>();
}

struct OfflineStoreFilePersistence {
  std::string Type;
  // The member takes the name of its own type, so the type is written with v1:: to keep the two
  // apart. The JSON key is the shorter "pvc".
  std::optional<v1::PvcConfig> PvcConfig;

  void DeepCopyInto(OfflineStoreFilePersistence* out) const;
  bool operator==(const OfflineStoreFilePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OfflineStoreFilePersistence>) {
  using R = OfflineStoreFilePersistence;
  // Unlike the store variants, an empty type is dropped here, so a default record is {}.
  return jsonform::Fields(jsonform::IfNonEmpty("type", &R::Type),
                          jsonform::IfPresent("pvc", &R::PvcConfig));
}

struct OnlineStoreFilePersistence {
  std::string Path;
  // Absent means that no claim was given; an engaged but default one still writes
  // {"pvc":{"mountPath":""}}.
  std::optional<v1::PvcConfig> PvcConfig;

  void DeepCopyInto(OnlineStoreFilePersistence* out) const;
  bool operator==(const OnlineStoreFilePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OnlineStoreFilePersistence>) {
  using R = OnlineStoreFilePersistence;
  // An empty path and a missing one look alike after decoding, since Path is a plain string.
  return jsonform::Fields(jsonform::IfNonEmpty("path", &R::Path),
                          jsonform::IfPresent("pvc", &R::PvcConfig));
}

// The only keys of the resource spelled in snake case are the last three here.
struct RegistryFilePersistence {
  // Plain string, so "" means unset; the members below are optionals and can be present while
  // empty.
  std::string Path;
  std::optional<v1::PvcConfig> PvcConfig;
  // An engaged empty map is written as {}, an absent one not at all.
  std::optional<StringMap> S3AdditionalKwargs;
  // Zero is a real setting and is written as 0. Values must fit in 32 bits: decoding 1e10 fails
  // with an out-of-range error.
  std::optional<std::int32_t> CacheTTLSeconds;
  std::optional<std::string> CacheMode;

  void DeepCopyInto(RegistryFilePersistence* out) const;
  bool operator==(const RegistryFilePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<RegistryFilePersistence>) {
  using R = RegistryFilePersistence;
  // The keys are part of the resource's format and do not follow the member names, so renaming a
  // member must leave them as they are.
  return jsonform::Fields(jsonform::IfNonEmpty("path", &R::Path),
                          jsonform::IfPresent("pvc", &R::PvcConfig),
                          jsonform::IfPresent("s3_additional_kwargs", &R::S3AdditionalKwargs),
                          jsonform::IfPresent("cache_ttl_seconds", &R::CacheTTLSeconds),
                          jsonform::IfPresent("cache_mode", &R::CacheMode));
}

// The three choice records share one shape and one table.
template <class R>
constexpr auto PersistenceFields() {
  // R must have members named FilePersistence and DBPersistence; the latter appears under the key
  // "store". The rows are independent, so if both are set both are written, and nothing here picks
  // one.
  return jsonform::Fields(jsonform::IfPresent("file", &R::FilePersistence),
                          jsonform::IfPresent("store", &R::DBPersistence));
}

// With neither member engaged the record is {}, which still differs from a store whose persistence
// is absent.
struct OfflineStorePersistence {
  std::optional<OfflineStoreFilePersistence> FilePersistence;
  std::optional<OfflineStoreDBStorePersistence> DBPersistence;

  void DeepCopyInto(OfflineStorePersistence* out) const;
  bool operator==(const OfflineStorePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OfflineStorePersistence>) {
  return PersistenceFields<OfflineStorePersistence>();
}

struct OnlineStorePersistence {
  std::optional<OnlineStoreFilePersistence> FilePersistence;
  std::optional<OnlineStoreDBStorePersistence> DBPersistence;

  void DeepCopyInto(OnlineStorePersistence* out) const;
  bool operator==(const OnlineStorePersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OnlineStorePersistence>) {
  return PersistenceFields<OnlineStorePersistence>();
}

// Same shape as the other two choice records, but its file variant is the larger one with the S3
// and cache settings.
struct RegistryPersistence {
  std::optional<RegistryFilePersistence> FilePersistence;
  std::optional<RegistryDBStorePersistence> DBPersistence;

  void DeepCopyInto(RegistryPersistence* out) const;
  bool operator==(const RegistryPersistence&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<RegistryPersistence>) {
  return PersistenceFields<RegistryPersistence>();
}

// The two parts are independent: a store can have a server without persistence settings, and the
// reverse.
struct OfflineStore {
  std::optional<ServerConfigs> Server;
  std::optional<OfflineStorePersistence> Persistence;

  void DeepCopyInto(OfflineStore* out) const;
  bool operator==(const OfflineStore&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OfflineStore>) {
  // The server's keys are nested under "server" here, whereas the ui block holds them directly.
  return jsonform::Fields(jsonform::IfPresent("server", &OfflineStore::Server),
                          jsonform::IfPresent("persistence", &OfflineStore::Persistence));
}

struct OnlineStore {
  std::optional<ServerConfigs> Server;
  std::optional<OnlineStorePersistence> Persistence;

  void DeepCopyInto(OnlineStore* out) const;
  bool operator==(const OnlineStore&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OnlineStore>) {
  return jsonform::Fields(jsonform::IfPresent("server", &OnlineStore::Server),
                          jsonform::IfPresent("persistence", &OnlineStore::Persistence));
}

// Points at another FeatureStore by name, with an optional namespace.
struct FeatureStoreRef {
  std::string Name;
  std::string Namespace;

  void DeepCopyInto(FeatureStoreRef* out) const;
  bool operator==(const FeatureStoreRef&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<FeatureStoreRef>) {
  // The name is written even when empty, giving {"name":""}. An empty namespace is dropped, so
  // after decoding it cannot be told from a missing one.
  return jsonform::Fields(jsonform::Always("name", &FeatureStoreRef::Name),
                          jsonform::IfNonEmpty("namespace", &FeatureStoreRef::Namespace));
}

// Both members are plain values, so once the block exists both keys are written:
// {"configMapRef":{},"certName":""}.
struct TlsRemoteRegistryConfigs {
  k8s::LocalObjectReference ConfigMapRef;
  std::string CertName;

  void DeepCopyInto(TlsRemoteRegistryConfigs* out) const;
  bool operator==(const TlsRemoteRegistryConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<TlsRemoteRegistryConfigs>) {
  using R = TlsRemoteRegistryConfigs;
  return jsonform::Fields(jsonform::Always("configMapRef", &R::ConfigMapRef),
                          jsonform::Always("certName", &R::CertName));
}

// All members are optional, so {"remote":{}} decodes to an engaged record equal to a default one.
// No rule here ties a host name to a reference or forbids having both.
struct RemoteRegistryConfig {
  std::optional<std::string> Hostname;  // presence of the key counts, even when empty
  std::optional<FeatureStoreRef> WexelRef;
  std::optional<TlsRemoteRegistryConfigs> TLS;

  void DeepCopyInto(RemoteRegistryConfig* out) const;
  bool operator==(const RemoteRegistryConfig&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<RemoteRegistryConfig>) {
  using R = RemoteRegistryConfig;
  // Because of IfPresent, {"hostname":""} survives a round trip, while a null host name reads as
  // absent.
  return jsonform::Fields(jsonform::IfPresent("hostname", &R::Hostname),
                          jsonform::IfPresent("wexelRef", &R::WexelRef),
                          jsonform::IfPresent("tls", &R::TLS));
}

// The server is a RegistryServerConfigs, which adds the restAPI and grpc switches to the common
// server settings.
struct LocalRegistryConfig {
  std::optional<RegistryServerConfigs> Server;
  std::optional<RegistryPersistence> Persistence;

  void DeepCopyInto(LocalRegistryConfig* out) const;
  bool operator==(const LocalRegistryConfig&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<LocalRegistryConfig>) {
  return jsonform::Fields(jsonform::IfPresent("server", &LocalRegistryConfig::Server),
                          jsonform::IfPresent("persistence", &LocalRegistryConfig::Persistence));
}

// Presence of a member tells which kind of registry was asked for. Decoding {} engages neither,
// and the type does not prevent both, so code that reads it has to handle each combination.
struct Registry {
  std::optional<LocalRegistryConfig> Local;
  std::optional<RemoteRegistryConfig> Remote;

  void DeepCopyInto(Registry* out) const;
  bool operator==(const Registry&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<Registry>) {
  return jsonform::Fields(jsonform::IfPresent("local", &Registry::Local),
                          jsonform::IfPresent("remote", &Registry::Remote));
}

struct FeatureStoreServices {
  // Members named like their types need the v1:: prefix on the type, because the member name hides
  // it inside the struct.
  std::optional<v1::OfflineStore> OfflineStore;
  std::optional<v1::OnlineStore> OnlineStore;
  std::optional<v1::Registry> Registry;
  // A bare ServerConfigs without a wrapper, so an image appears as {"ui":{"image":"i"}} with no
  // "server" level between.
  std::optional<ServerConfigs> UI;
  std::optional<k8s::DeploymentStrategy> DeploymentStrategy;
  std::optional<k8s::PodSecurityContext> SecurityContext;
  // A plain bool, so a missing key and an explicit false give the same value.
  bool DisableInitContainers = false;
  std::vector<k8s::Volume> Volumes;

  void DeepCopyInto(FeatureStoreServices* out) const;
  bool operator==(const FeatureStoreServices&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<FeatureStoreServices>) {
  using R = FeatureStoreServices;
  // IfNonEmpty treats false as empty, which keeps disableInitContainers out unless it is true;
  // default services are therefore {}.
  return jsonform::Fields(jsonform::IfPresent("offlineStore", &R::OfflineStore),
                          jsonform::IfPresent("onlineStore", &R::OnlineStore),
                          jsonform::IfPresent("registry", &R::Registry),
                          jsonform::IfPresent("ui", &R::UI),
                          jsonform::IfPresent("deploymentStrategy", &R::DeploymentStrategy),
                          jsonform::IfPresent("securityContext", &R::SecurityContext),
                          jsonform::IfNonEmpty("disableInitContainers", &R::DisableInitContainers),
                          jsonform::IfNonEmpty("volumes", &R::Volumes));
}

}  // namespace v1
