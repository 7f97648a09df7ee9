// The two deploy scenarios: the default FeatureStore alone, and a second one in
// its own namespace that uses the first one's registry remotely.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/expect/expect.h"
#include "pkg/spec/spec.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"
#include "test/utils/utils.h"
#include "test/utils/validation.h"

namespace utils {
namespace {

// Runs kubectl through Run and asserts it succeeded, reporting a failure at the
// body's line that issued the command rather than here.
void kubectlOrFail(std::vector<std::string> args, std::string_view testDir,
                   std::source_location where = std::source_location::current()) {
  RunOutput r = Run(MakeCommand("kubectl", std::move(args)), testDir);
  expect::NoError(r.err, {}, where);
}

}  // namespace

SpecBody GetTestDeploySimpleCRFunc(std::string testDir, std::string crYaml,
                                   std::string featureStoreName, std::string wexelResourceName,
                                   NameList wexelK8sResourceNames, std::string namespace_) {
  return [=] {
    spec::By("deploying the Simple Wexel Custom Resource to Kubernetes");
    kubectlOrFail({"apply", "-f", crYaml, "-n", namespace_}, testDir);

    validateTheFeatureStoreCustomResource(namespace_, featureStoreName, wexelResourceName,
                                          *wexelK8sResourceNames, kFeatureStoreDeploymentTimeout);

    spec::By("deleting the wexel deployment");
    kubectlOrFail({"delete", "-f", crYaml, "-n", namespace_}, testDir);
  };
}

SpecBody GetTestWithRemoteRegistryFunc(std::string testDir, std::string crYaml,
                                       std::string remoteRegistryCRYaml,
                                       std::string featureStoreName, std::string wexelResourceName,
                                       NameList wexelK8sResourceNames, std::string namespace_) {
  return [=] {
    const std::string remoteRegistryNs(kRemoteRegistryNamespace);
    const std::string remoteFeatureStoreName(kRemoteFeatureStoreName);

    spec::By("deploying the Simple Wexel Custom Resource to Kubernetes");
    kubectlOrFail({"apply", "-f", crYaml, "-n", namespace_}, testDir);
    // Still the default resource's names: the rewrite below comes after.
    validateTheFeatureStoreCustomResource(namespace_, featureStoreName, wexelResourceName,
                                          *wexelK8sResourceNames, kFeatureStoreDeploymentTimeout);

    // The fixed suite directory, not testDir: the namespace belongs to the suite.
    expect::NoError(CreateNamespace(remoteRegistryNs, kTestDir),
                    fmt::format("failed to create namespace {}", remoteRegistryNs));
    // Registered only once the namespace exists, so a left-over namespace that
    // made the creation fail is never deleted by this run.
    spec::DeferCleanup([remoteRegistryNs, testDir] {
      spec::By(fmt::format("Deleting remote registry namespace: {}", remoteRegistryNs));
      text::Error err = DeleteNamespace(remoteRegistryNs, testDir);
      expect::NoError(err, fmt::format("failed to delete namespace {}", remoteRegistryNs));
    });

    spec::By("deploying the Simple Wexel remote registry Custom Resource on Kubernetes");
    kubectlOrFail({"apply", "-f", remoteRegistryCRYaml, "-n", remoteRegistryNs}, testDir);

    const std::string remoteWexelResourceName = std::string(kObjectPrefix) + remoteFeatureStoreName;
    // In place: every holder of the shared list sees the remote names from now on.
    fixRemoteWexelK8sResourceNames(*wexelK8sResourceNames, remoteWexelResourceName);
    validateTheFeatureStoreCustomResource(remoteRegistryNs, remoteFeatureStoreName,
                                          remoteWexelResourceName, *wexelK8sResourceNames,
                                          kFeatureStoreDeploymentTimeout);

    spec::By("deleting the wexel remote registry deployment");
    kubectlOrFail({"delete", "-f", remoteRegistryCRYaml, "-n", remoteRegistryNs}, testDir);

    spec::By("deleting the wexel deployment");
    kubectlOrFail({"delete", "-f", crYaml, "-n", namespace_}, testDir);
  };
}

}  // namespace utils
