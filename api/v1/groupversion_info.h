// The API group and version of the FeatureStore resource, the names under which the
// cluster serves it, and its scheme registration. Every use of the group goes through
// kGroup (or the constants derived from it) so apiVersion, the scheme and kubectl's
// fully qualified resource name cannot drift apart.
//
// Example:
//   k8s::Scheme scheme;
//   if (text::Error err = v1::AddToScheme(scheme)) return err;
//   // kubectl get featurestores.wexel.dev ...
//   std::vector<std::string> args{"kubectl", "get", std::string(v1::kFeatureStoresResource)};
#pragma once

#include <string_view>

#include "pkg/k8s/runtime.h"
#include "pkg/text/error.h"

namespace v1 {

inline constexpr std::string_view kGroup = "wexel.dev";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kAPIVersion = "wexel.dev/v1";
inline constexpr std::string_view kKind = "FeatureStore";
inline constexpr std::string_view kListKind = "FeatureStoreList";
inline constexpr std::string_view kPlural = "featurestores";
// The plural qualified by the group, as kubectl takes it.
inline constexpr std::string_view kFeatureStoresResource = "featurestores.wexel.dev";
inline constexpr std::string_view kShortName = "wexel";

static_assert(kAPIVersion.size() == kGroup.size() + 1 + kVersion.size() &&
                  kAPIVersion.starts_with(kGroup) && kAPIVersion[kGroup.size()] == '/' &&
                  kAPIVersion.ends_with(kVersion),
              "kAPIVersion must be kGroup/kVersion");
static_assert(kFeatureStoresResource.size() == kPlural.size() + 1 + kGroup.size() &&
                  kFeatureStoresResource.starts_with(kPlural) &&
                  kFeatureStoresResource[kPlural.size()] == '.' &&
                  kFeatureStoresResource.ends_with(kGroup),
              "kFeatureStoresResource must be kPlural.kGroup");

// {kGroup, kVersion}.
const k8s::GroupVersion& GroupVersion();

// The package's builder: the group version and its registration functions. Built on
// first use (a function-local static, so other translation units' static
// initialisers may call it), with the one function that registers FeatureStore and
// FeatureStoreList and the meta types already added.
const k8s::SchemeBuilder& SchemeBuilder();

// Applies SchemeBuilder()'s functions to the scheme in order and returns the first
// failure at once; success when all succeed.
text::Error AddToScheme(k8s::Scheme& scheme);

}  // namespace v1
