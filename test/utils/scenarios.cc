// The two deploy scenarios: the default FeatureStore alone, and a second one in
// its own namespace that uses the first one's registry remotely.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/expect/expect.h"
#include "pkg/spec/spec.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/validation.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"
#include "test/utils/utils.h"

namespace utils {

SpecBody GetTestDeploySimpleCRFunc(std::string testDir, std::string crYaml,
                                   std::string featureStoreName, std::string wexelResourceName,
                                   NameList wexelK8sResourceNames, std::string namespace_) {
  return [=] {
    spec::By("deploying the Simple Wexel Custom Resource to Kubernetes");
    internal::MustRun("kubectl", {"apply", "-f", crYaml, "-n", namespace_}, testDir);

    internal::validateTheFeatureStoreCustomResource(namespace_, featureStoreName, wexelResourceName,
                                                    *wexelK8sResourceNames,
                                                    kFeatureStoreDeploymentTimeout);

    spec::By("deleting the wexel deployment");
    internal::MustRun("kubectl", {"delete", "-f", crYaml, "-n", namespace_}, testDir);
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
    internal::MustRun("kubectl", {"apply", "-f", crYaml, "-n", namespace_}, testDir);
    // Still the default resource's names: the rewrite below comes after.
    internal::validateTheFeatureStoreCustomResource(namespace_, featureStoreName, wexelResourceName,
                                                    *wexelK8sResourceNames,
                                                    kFeatureStoreDeploymentTimeout);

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
    internal::MustRun("kubectl", {"apply", "-f", remoteRegistryCRYaml, "-n", remoteRegistryNs},
                      testDir);

    const std::string remoteWexelResourceName = std::string(kObjectPrefix) + remoteFeatureStoreName;
    // In place: every holder of the shared list sees the remote names from now on.
    internal::fixRemoteWexelK8sResourceNames(*wexelK8sResourceNames, remoteWexelResourceName);
    internal::validateTheFeatureStoreCustomResource(remoteRegistryNs, remoteFeatureStoreName,
                                                    remoteWexelResourceName, *wexelK8sResourceNames,
                                                    kFeatureStoreDeploymentTimeout);

    spec::By("deleting the wexel remote registry deployment");
    internal::MustRun("kubectl", {"delete", "-f", remoteRegistryCRYaml, "-n", remoteRegistryNs},
                      testDir);

    spec::By("deleting the wexel deployment");
    internal::MustRun("kubectl", {"delete", "-f", crYaml, "-n", namespace_}, testDir);
  };
}

}  // namespace utils
