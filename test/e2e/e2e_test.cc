// The suite's spec tree: one ordered top-level container whose hooks prepare
// and clean the cluster, and the three specs that exercise the operator.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/expect/expect.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/spec.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"

namespace e2e {
namespace {

const bool registered = spec::Describe("controller", spec::Ordered, [] {
  // Read once, here: set to anything (even "" or "false") means the operator
  // is already deployed by the environment.
  const bool isRunOnOpenShiftCI = proc::LookupEnv(utils::kEnvRunOnOpenshiftCI).has_value();
  const std::string namespace_(utils::kTestNamespace);
  const std::string testDir(utils::kTestDir);
  const std::string featureStoreName(utils::kDefaultFeatureStoreName);
  const std::string wexelResourceName = std::string(utils::kObjectPrefix) + featureStoreName;
  // One list for both deploy specs: the remote-registry spec rewrites it in
  // place after the default-resource spec has used it.
  const utils::NameList wexelK8sResourceNames = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{wexelResourceName + std::string(utils::kOnlineServiceSuffix),
                               wexelResourceName + std::string(utils::kOfflineServiceSuffix),
                               wexelResourceName + std::string(utils::kUIServiceSuffix)});
  const std::string crYaml(utils::kDefaultFeatureStoreYaml);
  const std::string remoteRegistryCRYaml(utils::kRemoteRegistryFeatureStoreYaml);
  const std::string wexelCRName = "credit-scoring";
  const std::string wexelDeploymentName = "wexel-credit-scoring";
  const std::string defaultFeatureStoreCRTest = "TesDefaultWexelCR";
  const std::string remoteRegistryFeatureStoreCRTest = "TestRemoteRegistryWexelCR";
  const std::string applyAndMaterializeTest = "TestApplyAndMaterializeWexelDefinitions";

  // Making the bodies only keeps the parameters; nothing runs yet.
  utils::SpecBody runTestDeploySimpleCRFunc = utils::GetTestDeploySimpleCRFunc(
      testDir, crYaml, featureStoreName, wexelResourceName, wexelK8sResourceNames, namespace_);
  utils::SpecBody runTestWithRemoteRegistryFunction =
      utils::GetTestWithRemoteRegistryFunc(testDir, crYaml, remoteRegistryCRYaml, featureStoreName,
                                           wexelResourceName, wexelK8sResourceNames, namespace_);
  utils::SpecBody runTestApplyAndMaterializeFunc =
      utils::RunTestApplyAndMaterializeFunc(testDir, namespace_, wexelCRName, wexelDeploymentName);

  spec::BeforeAll([isRunOnOpenShiftCI, namespace_, testDir] {
    if (!isRunOnOpenShiftCI) utils::DeployOperatorFromCode(testDir, false);
    spec::By(fmt::format("Creating test namespace: {}", namespace_));
    text::Error err = utils::CreateNamespace(namespace_, testDir);
    expect::NoError(err, fmt::format("failed to create namespace {}", namespace_));
  });

  spec::AfterAll([isRunOnOpenShiftCI, namespace_, testDir] {
    if (!isRunOnOpenShiftCI) utils::DeleteOperatorDeployment(testDir);
    spec::By(fmt::format("Deleting test namespace: {}", namespace_));
    text::Error err = utils::DeleteNamespace(namespace_, testDir);
    expect::NoError(err, fmt::format("failed to delete namespace {}", namespace_));
  });

  spec::Describe("Operator E2E Tests", [=] {
    spec::It("Should be able to deploy and run a " + defaultFeatureStoreCRTest + " successfully",
             runTestDeploySimpleCRFunc);
    // Two blanks before "successfully": the description as the suite has always named it.
    spec::It(
        "Should be able to deploy and run a " + remoteRegistryFeatureStoreCRTest + "  successfully",
        runTestWithRemoteRegistryFunction);
    spec::It("Should be able to apply and run a " + applyAndMaterializeTest +
                 " materialize feature store definitions using CronJob successfully",
             runTestApplyAndMaterializeFunc);
  });
});

}  // namespace
}  // namespace e2e
