// What the spec tree calls of the test utilities: operator lifecycle,
// namespaces, the Deployment wait and the spec-body builders.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/text/error.h"
#include "test/utils/utils.h"

namespace utils {

// ---- operator.cc ----
void DeployOperatorFromCode(std::string_view testDir, bool skipBuilds,
                            std::source_location where = std::source_location::current());
void DeleteOperatorDeployment(std::string_view testDir,
                              std::source_location where = std::source_location::current());
text::Error CreateNamespace(std::string_view namespace_, std::string_view testDir);
text::Error DeleteNamespace(std::string_view namespace_, std::string_view testDir);

// ---- deployment_wait.cc ----
text::Error CheckIfDeploymentExistsAndAvailable(std::string_view namespace_,
                                                std::string_view deploymentName,
                                                clk::Duration timeout);

// ---- scenarios.cc ----
using SpecBody = std::function<void()>;
// The expected Service names are one list shared by reference between the bodies.
using NameList = std::shared_ptr<std::vector<std::string>>;
SpecBody GetTestDeploySimpleCRFunc(std::string testDir, std::string crYaml,
                                   std::string featureStoreName, std::string wexelResourceName,
                                   NameList wexelK8sResourceNames, std::string namespace_);
SpecBody GetTestWithRemoteRegistryFunc(std::string testDir, std::string crYaml,
                                       std::string remoteRegistryCRYaml,
                                       std::string featureStoreName,
                                       std::string wexelResourceName,
                                       NameList wexelK8sResourceNames, std::string namespace_);

// ---- workflow.cc ----
SpecBody RunTestApplyAndMaterializeFunc(std::string testDir, std::string namespace_,
                                        std::string wexelCRName, std::string wexelDeploymentName);

}  // namespace utils
