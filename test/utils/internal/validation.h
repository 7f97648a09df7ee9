// Verification of one applied FeatureStore, shared by the deploy scenarios:
// its Deployment becomes available, its client config map, service account and
// Services exist, and all its status conditions are "True". Plus the rewrite
// that turns one resource's expected Service names into another's. Internal to
// test/utils.
//
// Example:
//   utils::internal::validateTheFeatureStoreCustomResource("test-ns-wexel", "simple-wexel-setup",
//                                                "wexel-simple-wexel-setup", names, 3min);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"

namespace utils::internal {

// Asserts each check in order (remote registry question, Deployment, client
// config map, service account, Services, conditions); the first failure ends
// the running spec. When the registry is local, "<wexelResourceName>-registry"
// is looked for after the given Services; the caller's list is never changed.
void validateTheFeatureStoreCustomResource(std::string_view namespace_,
                                           std::string_view featureStoreName,
                                           std::string_view wexelResourceName,
                                           const std::vector<std::string>& wexelK8sResourceNames,
                                           clk::Duration timeout);

// Rewrites each entry in place to `remoteWexelResourceName` followed by the
// entry's tail from its last "-" on; entries without a "-" stay as they are.
void fixRemoteWexelK8sResourceNames(std::vector<std::string>& wexelK8sResourceNames,
                                    std::string_view remoteWexelResourceName);

}  // namespace utils::internal
