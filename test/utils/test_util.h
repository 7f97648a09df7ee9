// What the spec tree calls of the test utilities: operator lifecycle,
// namespaces, the Deployment wait and the spec-body builders. Bodies and hooks
// assert through pkg/expect, so a failed step ends the running spec; the
// namespace helpers and the wait return an error value instead.
//
// Example:
//   spec::It("should deploy", utils::GetTestDeploySimpleCRFunc(
//                                 testDir, crYaml, "simple-wexel-setup",
//                                 "wexel-simple-wexel-setup", names, "test-ns-wexel"));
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

// DeployOperatorFromCode creates the manager namespace (an existing one is
// fine), builds and loads both images unless `skipBuilds`, installs the CRDs
// and deploys the controller manager, then waits for its Deployment. With
// RUN_ON_OPENSHIFT_CI present (any value) only the wait runs. Failed commands
// are reported at `where`.
void DeployOperatorFromCode(std::string_view testDir, bool skipBuilds,
                            std::source_location where = std::source_location::current());
// DeleteOperatorDeployment deletes the controller manager's Deployment; does
// nothing with RUN_ON_OPENSHIFT_CI present. A failure is reported at `where`.
void DeleteOperatorDeployment(std::string_view testDir,
                              std::source_location where = std::source_location::current());
// CreateNamespace runs `kubectl create ns` through Run; an existing namespace
// is an error naming it, with kubectl's output.
text::Error CreateNamespace(std::string_view namespace_, std::string_view testDir);
// DeleteNamespace runs `kubectl delete ns` with a 180-second limit through Run;
// a missing namespace is an error naming it, with kubectl's output.
text::Error DeleteNamespace(std::string_view namespace_, std::string_view testDir);

// ---- deployment_wait.cc ----

// CheckIfDeploymentExistsAndAvailable asks kubectl (directly, not logged) for
// the Deployment every 2 seconds, the first time 2 seconds after the call,
// until its Available condition is "True". A failing query prints a "not yet
// found" line and is tried again; JSON that does not decode ends the wait at
// once; a timeout shorter than 2 seconds never asks at all.
text::Error CheckIfDeploymentExistsAndAvailable(std::string_view namespace_,
                                                std::string_view deploymentName,
                                                clk::Duration timeout);

// ---- scenarios.cc ----

using SpecBody = std::function<void()>;
// The expected Service names are one list shared by reference between the bodies.
using NameList = std::shared_ptr<std::vector<std::string>>;
// GetTestDeploySimpleCRFunc makes the body that applies `crYaml`, validates
// the resource and its objects, then deletes it. Making the body runs nothing.
SpecBody GetTestDeploySimpleCRFunc(std::string testDir, std::string crYaml,
                                   std::string featureStoreName, std::string wexelResourceName,
                                   NameList wexelK8sResourceNames, std::string namespace_);
// GetTestWithRemoteRegistryFunc makes the body that deploys the default
// resource, then a second one in its own namespace using the first one's
// registry remotely; it rewrites the shared name list in place to the remote
// resource's names. The namespace it creates is deleted by a cleanup
// registered only once the creation succeeded.
SpecBody GetTestWithRemoteRegistryFunc(std::string testDir, std::string crYaml,
                                       std::string remoteRegistryCRYaml,
                                       std::string featureStoreName, std::string wexelResourceName,
                                       NameList wexelK8sResourceNames, std::string namespace_);

// ---- workflow.cc ----

// RunTestApplyAndMaterializeFunc makes the body that runs the workflow of
// workflow.h in order: backing services, the project's resource file, the
// CronJob as a Job, the tool's list commands. Making the body runs nothing.
SpecBody RunTestApplyAndMaterializeFunc(std::string testDir, std::string namespace_,
                                        std::string wexelCRName, std::string wexelDeploymentName);

}  // namespace utils
