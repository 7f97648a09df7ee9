// The body of the apply-and-materialize spec, chaining the workflow's steps.
#include "test/utils/workflow.h"

#include <string>
#include <utility>

#include "test/utils/test_util.h"

namespace utils {

SpecBody RunTestApplyAndMaterializeFunc(std::string testDir, std::string namespace_,
                                        std::string wexelCRName, std::string wexelDeploymentName) {
  return
      [testDir = std::move(testDir), namespace_ = std::move(namespace_),
       wexelCRName = std::move(wexelCRName), wexelDeploymentName = std::move(wexelDeploymentName)] {
        // Strictly in this order: the tool lists what the Job of step 3 applied.
        ApplyWexelInfraManifestsAndVerify(namespace_, testDir);
        ApplyWexelYamlAndVerify(namespace_, testDir, wexelDeploymentName, wexelCRName, kWexelYaml);
        VerifyApplyFeatureStoreDefinitions(namespace_, wexelCRName, wexelDeploymentName);
        VerifyWexelMethods(namespace_, wexelDeploymentName, testDir);
      };
}

}  // namespace utils
