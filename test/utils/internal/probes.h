// Read-side probes of one deployed FeatureStore: service account, config map,
// Service existence, the status conditions and whether the applied registry is
// remote. Each starts kubectl directly (cwd and environment inherited, nothing
// on the progress writer) and returns an error value; none asserts. Internal to
// test/utils: the validation turns their errors into failed assertions.
//
// Example:
//   if (text::Error err = utils::internal::checkIfConfigMapExists(ns, name + "-client")) ...
#pragma once

#include <string_view>

#include "pkg/text/error.h"

namespace utils::internal {

// Pass when `kubectl get sa <saName> -n <namespace>` succeeds and its stdout
// contains the name (a substring: a longer name containing it passes too).
text::Error checkIfServiceAccountExists(std::string_view namespace_, std::string_view saName);
// The same for `kubectl get cm`.
text::Error checkIfConfigMapExists(std::string_view namespace_, std::string_view configMapName);
// The same for `kubectl get service`.
text::Error checkIfKubernetesServiceExists(std::string_view namespace_,
                                           std::string_view serviceName);

// Sleeps 60 seconds first, always, then reads the resource once: passes when
// every status condition is "True" (an empty list passes); otherwise names the
// first one that is not. With the poll settle mode (settle.h) it reads every
// 2 seconds instead and passes at the first reading that lists conditions, all
// "True"; if none does within the 60 seconds, a last reading then is judged as above.
text::Error checkIfFeatureStoreCustomResourceConditionsInReady(std::string_view featureStoreName,
                                                               std::string_view namespace_);

struct RemoteRegistryAnswer {
  bool remote = false;
  text::Error err;
};
// Waits (up to 5 minutes, 2-second sleeps, the limit checked only when an
// attempt starts) until the operator has filled in the applied registry, then
// answers whether it is remote: `remote.hostname` present (any value), or
// `remote.wexelRef.name` non-empty. A kubectl that cannot start ends it at once.
RemoteRegistryAnswer isFeatureStoreHavingRemoteRegistry(std::string_view namespace_,
                                                        std::string_view featureStoreName);

}  // namespace utils::internal
