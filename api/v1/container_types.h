// The configuration blocks a FeatureStore nests: container and server settings, TLS,
// authorization, the project directory and the scheduled job. Each record lists its
// JSON form once, in JsonFields; decoding and encoding go through featurestore_types.h.
//
// Example:
//   v1::ServerConfigs server;
//   server.ContainerConfigs.DefaultCtrConfigs.Image = "wexel:1";
//   server.Metrics = false;  // present: written as "metrics": false
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonform/jsonform.h"
#include "pkg/k8s/meta.h"

namespace v1 {

using StringMap = std::map<std::string, std::string>;

// Image is optional so that a missing "image" key and a present but empty string stay different,
// both in the JSON and in operator==.
struct DefaultCtrConfigs {
  std::optional<std::string> Image;

  // deepcopy_test.cc pins what DeepCopyInto does across these records: out ends up equal to this
  // record, whatever it held before is replaced, and a null out is ignored.
  void DeepCopyInto(DefaultCtrConfigs* out) const;
  bool operator==(const DefaultCtrConfigs&) const = default;
};

// The Tag argument carries just the type. Because that type lives in v1, an unqualified JsonFields
// call finds this overload by argument-dependent lookup, so the function has to stay in the
// record's namespace. A member added to the record but not to its table would still count in
// operator== yet never reach the JSON.
constexpr auto JsonFields(jsonform::Tag<DefaultCtrConfigs>) {
  return jsonform::Fields(jsonform::IfPresent("image", &DefaultCtrConfigs::Image));
}

struct OptionalCtrConfigs {
  // The lists sit inside an optional, so a present empty list survives a deep copy as an empty
  // list and does not compare equal to an absent one.
  std::optional<std::vector<k8s::EnvVar>> Env;
  std::optional<std::vector<k8s::EnvFromSource>> EnvFrom;
  std::optional<k8s::PullPolicy> ImagePullPolicy;
  std::optional<k8s::ResourceRequirements> Resources;
  std::optional<StringMap> NodeSelector;

  void DeepCopyInto(OptionalCtrConfigs* out) const;
  bool operator==(const OptionalCtrConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OptionalCtrConfigs>) {
  using R = OptionalCtrConfigs;
  return jsonform::Fields(jsonform::IfPresent("env", &R::Env),
                          jsonform::IfPresent("envFrom", &R::EnvFrom),
                          jsonform::IfPresent("imagePullPolicy", &R::ImagePullPolicy),
                          jsonform::IfPresent("resources", &R::Resources),
                          jsonform::IfPresent("nodeSelector", &R::NodeSelector));
}

struct ContainerConfigs {
  // The v1:: qualifier is needed because the member takes the name of its own type. Without it the
  // name would change meaning inside the class, which compilers may reject. The same pattern
  // recurs in the records below.
  v1::DefaultCtrConfigs DefaultCtrConfigs;
  v1::OptionalCtrConfigs OptionalCtrConfigs;

  void DeepCopyInto(ContainerConfigs* out) const;
  bool operator==(const ContainerConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<ContainerConfigs>) {
  using R = ContainerConfigs;
  // Inline puts the nested record's keys straight into the enclosing object, with no level of
  // their own. Both records, and whatever a parent of this one adds, therefore share one key space
  // and must not reuse a key.
  return jsonform::Fields(jsonform::Inline(&R::DefaultCtrConfigs),
                          jsonform::Inline(&R::OptionalCtrConfigs));
}

struct SecretKeyNames {
  std::string TlsCrt;
  std::string TlsKey;

  void DeepCopyInto(SecretKeyNames* out) const;
  bool operator==(const SecretKeyNames&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<SecretKeyNames>) {
  return jsonform::Fields(jsonform::IfNonEmpty("tlsCrt", &SecretKeyNames::TlsCrt),
                          jsonform::IfNonEmpty("tlsKey", &SecretKeyNames::TlsKey));
}

struct TlsConfigs {
  std::optional<k8s::LocalObjectReference> SecretRef;
  v1::SecretKeyNames SecretKeyNames;
  // Three states: absent, false and true. An explicit false is written as "disable": false and is
  // not equal to a missing key.
  std::optional<bool> Disable;

  void DeepCopyInto(TlsConfigs* out) const;
  bool operator==(const TlsConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<TlsConfigs>) {
  using R = TlsConfigs;
  // secretKeyNames is written even when both names are empty, so a default TlsConfigs encodes as
  // {"secretKeyNames":{}}; secretRef and disable are absent and leave no key.
  return jsonform::Fields(jsonform::IfPresent("secretRef", &R::SecretRef),
                          jsonform::Always("secretKeyNames", &R::SecretKeyNames),
                          jsonform::IfPresent("disable", &R::Disable));
}

struct ServerConfigs {
  v1::ContainerConfigs ContainerConfigs;
  std::optional<TlsConfigs> TLS;
  std::optional<std::string> LogLevel;
  std::optional<bool> Metrics;
  // A plain vector, unlike Env above: a missing key and an empty list give the same record, and
  // neither is written back.
  std::vector<k8s::VolumeMount> VolumeMounts;

  void DeepCopyInto(ServerConfigs* out) const;
  bool operator==(const ServerConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<ServerConfigs>) {
  using R = ServerConfigs;
  // Two levels of Inline flatten into this object. A server with Image "wexel:1", Metrics false
  // and nothing else encodes as {"image":"wexel:1","metrics":false}.
  return jsonform::Fields(
      jsonform::Inline(&R::ContainerConfigs), jsonform::IfPresent("tls", &R::TLS),
      jsonform::IfPresent("logLevel", &R::LogLevel), jsonform::IfPresent("metrics", &R::Metrics),
      jsonform::IfNonEmpty("volumeMounts", &R::VolumeMounts));
}

struct RegistryServerConfigs {
  v1::ServerConfigs ServerConfigs;
  std::optional<bool> RestAPI;
  std::optional<bool> GRPC;

  void DeepCopyInto(RegistryServerConfigs* out) const;
  bool operator==(const RegistryServerConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<RegistryServerConfigs>) {
  using R = RegistryServerConfigs;
  // The server's keys are inlined once more, so restAPI and grpc stand beside image, tls and
  // metrics in a single object.
  return jsonform::Fields(jsonform::Inline(&R::ServerConfigs),
                          jsonform::IfPresent("restAPI", &R::RestAPI),
                          jsonform::IfPresent("grpc", &R::GRPC));
}

struct KubernetesAuthz {
  // With no roles this record encodes as {}, so the choice of Kubernetes authorization then shows
  // solely in the presence of the "kubernetes" key of AuthzConfig.
  std::vector<std::string> Roles;

  void DeepCopyInto(KubernetesAuthz* out) const;
  bool operator==(const KubernetesAuthz&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<KubernetesAuthz>) {
  return jsonform::Fields(jsonform::IfNonEmpty("roles", &KubernetesAuthz::Roles));
}

struct OidcAuthz {
  k8s::LocalObjectReference SecretRef;

  void DeepCopyInto(OidcAuthz* out) const;
  bool operator==(const OidcAuthz&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<OidcAuthz>) {
  // The reference is a plain member under Always, so "secretRef" is written for an OidcAuthz even
  // when nothing was filled in.
  return jsonform::Fields(jsonform::Always("secretRef", &OidcAuthz::SecretRef));
}

struct AuthzConfig {
  // The record accepts both blocks, one or neither; code that reads it has to decide what each
  // combination means.
  std::optional<v1::KubernetesAuthz> KubernetesAuthz;
  std::optional<v1::OidcAuthz> OidcAuthz;

  void DeepCopyInto(AuthzConfig* out) const;
  bool operator==(const AuthzConfig&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<AuthzConfig>) {
  using R = AuthzConfig;
  return jsonform::Fields(jsonform::IfPresent("kubernetes", &R::KubernetesAuthz),
                          jsonform::IfPresent("oidc", &R::OidcAuthz));
}

struct GitCloneOptions {
  std::string URL;
  std::string Ref;
  StringMap Configs;
  std::string FeatureRepoPath;
  std::optional<std::vector<k8s::EnvVar>> Env;
  std::optional<std::vector<k8s::EnvFromSource>> EnvFrom;

  void DeepCopyInto(GitCloneOptions* out) const;
  bool operator==(const GitCloneOptions&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<GitCloneOptions>) {
  using R = GitCloneOptions;
  // url is written even when empty, while an empty ref, configs or featureRepoPath leaves no key.
  // A record holding just URL "u" encodes as {"url":"u"}.
  return jsonform::Fields(jsonform::Always("url", &R::URL), jsonform::IfNonEmpty("ref", &R::Ref),
                          jsonform::IfNonEmpty("configs", &R::Configs),
                          jsonform::IfNonEmpty("featureRepoPath", &R::FeatureRepoPath),
                          jsonform::IfPresent("env", &R::Env),
                          jsonform::IfPresent("envFrom", &R::EnvFrom));
}

struct WexelInitOptions {
  // As a plain bool it cannot tell a missing key from an explicit false. The initializer matters:
  // without it a default-initialized record would hold an indeterminate value, which operator==
  // would then read.
  bool Minimal = false;
  std::string Template;

  void DeepCopyInto(WexelInitOptions* out) const;
  bool operator==(const WexelInitOptions&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<WexelInitOptions>) {
  return jsonform::Fields(jsonform::IfNonEmpty("minimal", &WexelInitOptions::Minimal),
                          jsonform::IfNonEmpty("template", &WexelInitOptions::Template));
}

struct WexelProjectDir {
  // Presence itself carries information: an Init that holds nothing but defaults is still not
  // equal to an absent Init.
  std::optional<GitCloneOptions> Git;
  std::optional<WexelInitOptions> Init;

  void DeepCopyInto(WexelProjectDir* out) const;
  bool operator==(const WexelProjectDir&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<WexelProjectDir>) {
  return jsonform::Fields(jsonform::IfPresent("git", &WexelProjectDir::Git),
                          jsonform::IfPresent("init", &WexelProjectDir::Init));
}

// Settings of the jobs the CronJob creates; the fields after the first carry the
// names and types of the Kubernetes Job spec.
struct JobSpec {
  StringMap PodTemplateAnnotations;
  // The numbers from here on are optional because zero is a real setting. BackoffLimit = 0 is
  // written as "backoffLimit": 0 and asks for no retries, whereas an absent one leaves the key
  // out.
  std::optional<std::int32_t> Parallelism;
  std::optional<std::int32_t> Completions;
  std::optional<std::int64_t> ActiveDeadlineSeconds;
  std::optional<k8s::PodFailurePolicy> PodFailurePolicy;
  std::optional<std::int32_t> BackoffLimit;
  std::optional<std::int32_t> BackoffLimitPerIndex;
  std::optional<std::int32_t> MaxFailedIndexes;
  std::optional<std::int32_t> TTLSecondsAfterFinished;
  std::optional<k8s::CompletionMode> CompletionMode;
  // Separate from WexelCronJob::Suspend: this one is the key cronJob.jobSpec.suspend and concerns
  // a created job, the other is cronJob.suspend and concerns the schedule.
  std::optional<bool> Suspend;
  std::optional<k8s::PodReplacementPolicy> PodReplacementPolicy;

  void DeepCopyInto(JobSpec* out) const;
  bool operator==(const JobSpec&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<JobSpec>) {
  using R = JobSpec;
  return jsonform::Fields(
      jsonform::IfNonEmpty("podTemplateAnnotations", &R::PodTemplateAnnotations),
      jsonform::IfPresent("parallelism", &R::Parallelism),
      jsonform::IfPresent("completions", &R::Completions),
      jsonform::IfPresent("activeDeadlineSeconds", &R::ActiveDeadlineSeconds),
      jsonform::IfPresent("podFailurePolicy", &R::PodFailurePolicy),
      jsonform::IfPresent("backoffLimit", &R::BackoffLimit),
      jsonform::IfPresent("backoffLimitPerIndex", &R::BackoffLimitPerIndex),
      jsonform::IfPresent("maxFailedIndexes", &R::MaxFailedIndexes),
      jsonform::IfPresent("ttlSecondsAfterFinished", &R::TTLSecondsAfterFinished),
      jsonform::IfPresent("completionMode", &R::CompletionMode),
      jsonform::IfPresent("suspend", &R::Suspend),
      jsonform::IfPresent("podReplacementPolicy", &R::PodReplacementPolicy));
}

struct CronJobContainerConfigs {
  v1::ContainerConfigs ContainerConfigs;
  std::vector<std::string> Commands;

  void DeepCopyInto(CronJobContainerConfigs* out) const;
  bool operator==(const CronJobContainerConfigs&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<CronJobContainerConfigs>) {
  using R = CronJobContainerConfigs;
  // commands joins image, env and the other container keys in the same object, since
  // ContainerConfigs is inlined.
  return jsonform::Fields(jsonform::Inline(&R::ContainerConfigs),
                          jsonform::IfNonEmpty("commands", &R::Commands));
}

// The feature store's CronJob; unlike the Kubernetes CronJob, an empty schedule is
// left out.
struct WexelCronJob {
  StringMap Annotations;
  std::optional<v1::JobSpec> JobSpec;
  // The member is called ContainerConfigs but holds the cron variant, so the commands are reached
  // as ContainerConfigs->Commands and the image one level further down.
  std::optional<CronJobContainerConfigs> ContainerConfigs;
  std::string Schedule;
  std::optional<std::string> TimeZone;
  std::optional<std::int64_t> StartingDeadlineSeconds;
  // Not optional, so the unset state is the type's empty value, which IfNonEmpty leaves out.
  // TimeZone, by contrast, can be present and empty.
  k8s::ConcurrencyPolicy ConcurrencyPolicy;
  std::optional<bool> Suspend;
  // Zero is a meaningful limit here too, namely to keep no finished jobs, and stays distinct from
  // an absent limit.
  std::optional<std::int32_t> SuccessfulJobsHistoryLimit;
  std::optional<std::int32_t> FailedJobsHistoryLimit;

  void DeepCopyInto(WexelCronJob* out) const;
  bool operator==(const WexelCronJob&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<WexelCronJob>) {
  using R = WexelCronJob;
  return jsonform::Fields(
      jsonform::IfNonEmpty("annotations", &R::Annotations),
      jsonform::IfPresent("jobSpec", &R::JobSpec),
      jsonform::IfPresent("containerConfigs", &R::ContainerConfigs),
      jsonform::IfNonEmpty("schedule", &R::Schedule), jsonform::IfPresent("timeZone", &R::TimeZone),
      jsonform::IfPresent("startingDeadlineSeconds", &R::StartingDeadlineSeconds),
      jsonform::IfNonEmpty("concurrencyPolicy", &R::ConcurrencyPolicy),
      jsonform::IfPresent("suspend", &R::Suspend),
      jsonform::IfPresent("successfulJobsHistoryLimit", &R::SuccessfulJobsHistoryLimit),
      jsonform::IfPresent("failedJobsHistoryLimit", &R::FailedJobsHistoryLimit));
}

}  // namespace v1
