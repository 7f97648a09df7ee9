/*
 * Checks that a FeatureStore and the Kubernetes objects belonging to it are in place, one step
 * after another, and rewrites lists of Service names to another resource's prefix. The registry
 * question comes first, because its answer decides whether a registry Service is expected as well.
 * Each lookup hands back an error, and a set error ends the spec in expect::NoError, so a printed
 * success line means that check has passed. The name rewriting shares no state with the checks and
 * changes just the list it is given.
 */
#include "test/utils/internal/validation.h"

#include <fmt/format.h>

#include "pkg/expect/expect.h"
#include "pkg/spec/spec.h"
#include "test/utils/internal/probes.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"

namespace utils::internal {

// featureStoreName is the custom resource, while wexelResourceName is the base of the object
// names: with "wexel-fs" the Deployment and service account carry that name and the config map is
// "wexel-fs-client". The timeout is handed to the Deployment check alone, so it does not bound the
// whole function.
void validateTheFeatureStoreCustomResource(std::string_view namespace_,
                                           std::string_view featureStoreName,
                                           std::string_view wexelResourceName,
                                           const std::vector<std::string>& wexelK8sResourceNames,
                                           clk::Duration timeout) {
  RemoteRegistryAnswer registry = isFeatureStoreHavingRemoteRegistry(namespace_, featureStoreName);
  expect::NoError(registry.err,
                  fmt::format("Error occurred while checking FeatureStore {} is having remote "
                              "registry or not. \nError: {}\n",
                              featureStoreName, registry.err));

  // One name serves both the Deployment loop and the service account loop; an entry added here
  // would be required as both kinds of object.
  const std::vector<std::string> k8sResourceNames{std::string(wexelResourceName)};
  // Our own copy: the caller's list is shared with other specs.
  std::vector<std::string> serviceNames = wexelK8sResourceNames;
  // With a remote registry no registry Service is expected. With a local one it goes last, so the
  // caller's Services are looked for before it.
  if (!registry.remote) {
    serviceNames.push_back(fmt::format("{}{}", wexelResourceName, kRegistryServiceSuffix));
  }

  for (const std::string& deploymentName : k8sResourceNames) {
    spec::By(fmt::format("validate the wexel deployment: {} is up and in availability state.",
                         deploymentName));
    text::Error err = CheckIfDeploymentExistsAndAvailable(namespace_, deploymentName, timeout);
    expect::NoError(err, fmt::format("Deployment {} is not available but expected to be "
                                     "available. \nError: {}\n",
                                     deploymentName, err));
    Print("Wexel Deployment {} is available\n", deploymentName);
  }

  spec::By("Check if the wexel client - kubernetes config map exists.");
  const std::string configMapName = fmt::format("{}{}", wexelResourceName, kClientConfigMapSuffix);
  text::Error cmErr = checkIfConfigMapExists(namespace_, configMapName);
  expect::NoError(cmErr, fmt::format("config map {} is not available but expected to be "
                                     "available. \nError: {}\n",
                                     configMapName, cmErr));
  Print("Wexel Deployment client config map {} is available\n", configMapName);

  for (const std::string& serviceAccountName : k8sResourceNames) {
    spec::By(
        fmt::format("validate the wexel service account: {} is available.", serviceAccountName));
    text::Error err = checkIfServiceAccountExists(namespace_, serviceAccountName);
    expect::NoError(err, fmt::format("Service account {} does not exist in namespace {}. Error: {}",
                                     serviceAccountName, namespace_, err));
    Print("Service account {} exists in namespace {}\n", serviceAccountName, namespace_);
  }

  for (const std::string& serviceName : serviceNames) {
    spec::By(fmt::format("validate the kubernetes service name: {} is available.", serviceName));
    text::Error err = checkIfKubernetesServiceExists(namespace_, serviceName);
    expect::NoError(err, fmt::format("kubernetes service {} is not available but expected to be "
                                     "available. \nError: {}\n",
                                     serviceName, err));
    Print("kubernetes service {} is available\n", serviceName);
  }

  spec::By(fmt::format("Checking FeatureStore customer resource: {} is in Ready Status.",
                       featureStoreName));
  // This helper takes the resource name first and the namespace second, the reverse of the calls
  // above. Both are string views, so swapped arguments would still compile.
  text::Error condErr =
      checkIfFeatureStoreCustomResourceConditionsInReady(featureStoreName, namespace_);
  expect::NoError(condErr, fmt::format("FeatureStore custom resource {} all conditions are not in "
                                       "ready state. \nError: {}\n",
                                       featureStoreName, condErr));
  Print("FeatureStore custom resource {} conditions are in Ready State\n", featureStoreName);
}

void fixRemoteWexelK8sResourceNames(std::vector<std::string>& wexelK8sResourceNames,
                                    std::string_view remoteWexelResourceName) {
  for (std::string& name : wexelK8sResourceNames) {
    // The tail keeps its dash, so "a-b-c-online" gives "-online", which is then appended to the
    // remote name. A name without a dash is left as it is. Since the tail holds no further dash, a
    // second run with the same remote name changes nothing.
    size_t dash = name.rfind('-');
    if (dash == std::string::npos) continue;
    name = fmt::format("{}{}", remoteWexelResourceName, name.substr(dash));
  }
}

}  // namespace utils::internal
