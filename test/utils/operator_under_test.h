// What the suite relies on of the operator under test, named once: its manager
// namespace and Deployment, image references, make targets and variables, the
// names it gives a FeatureStore's objects, the test data files, the test
// parameters and every fixed wait. Operations use these instead of literals so
// a renamed target or a changed wait is one edit.
//
// Example:
//   utils::MakeCommand("make", {std::string(utils::kMakeDeploy),
//                               utils::ImgVariable(utils::kOperatorImage)});
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"

namespace utils {

// ---- The operator's own deployment ----
inline constexpr std::string_view kManagerNamespace = "wexel-operator-system";
inline constexpr std::string_view kControllerManagerDeployment =
    "wexel-operator-controller-manager";
// `projectimage`: built by docker-build, loaded into kind, deployed.
inline constexpr std::string_view kOperatorImage = "localhost/wexel-operator:v0.0.1";
// The feature server as wexel-ci-dev-docker-img leaves it in the local store...
inline constexpr std::string_view kFeatureServerBuiltImage = "wexeldev/feature-server:dev";
// ...and as tagged, loaded and deployed (`wexelLocalImage`).
inline constexpr std::string_view kFeatureServerLocalImage =
    "localhost/wexeldev/feature-server:dev";

// ---- Make targets of the operator repository (target first, variables after) ----
inline constexpr std::string_view kMakeDockerBuild = "docker-build";
inline constexpr std::string_view kMakeFeatureServerImage = "wexel-ci-dev-docker-img";
inline constexpr std::string_view kMakeInstall = "install";
inline constexpr std::string_view kMakeDeploy = "deploy";
// "IMG=<image>" for the operator image.
inline std::string ImgVariable(std::string_view image) { return fmt::format("IMG={}", image); }
// "FS_IMG=<image>" for the feature-server image.
inline std::string FsImgVariable(std::string_view image) { return fmt::format("FS_IMG={}", image); }

// ---- Environment ----
inline constexpr const char* kEnvRunOnOpenshiftCI = "RUN_ON_OPENSHIFT_CI";
inline constexpr const char* kEnvKindCluster = "KIND_CLUSTER";
inline constexpr std::string_view kDefaultKindCluster = "kind";
// Appended to every child of Run; the later entry wins over an inherited one.
inline constexpr std::string_view kGoModuleEnv = "GO111MODULE=on";

// ---- The resource and the objects the operator makes for it ----
inline constexpr std::string_view kFeatureStoreShortName = "wexel";
// Objects of a FeatureStore named N are named kObjectPrefix + N.
inline constexpr std::string_view kObjectPrefix = "wexel-";
inline constexpr std::string_view kClientConfigMapSuffix = "-client";
inline constexpr std::string_view kOnlineServiceSuffix = "-online";
inline constexpr std::string_view kOfflineServiceSuffix = "-offline";
inline constexpr std::string_view kUIServiceSuffix = "-ui";
inline constexpr std::string_view kRegistryServiceSuffix = "-registry";

// ---- Test data, relative to the repository root ----
inline constexpr std::string_view kTestDataDir = "test/testdata/wexel_integration_test_crs/";
inline constexpr std::string_view kDefaultFeatureStoreYaml =
    "test/testdata/wexel_integration_test_crs/v1_default_featurestore.yaml";
inline constexpr std::string_view kRemoteRegistryFeatureStoreYaml =
    "test/testdata/wexel_integration_test_crs/v1_remote_registry_featurestore.yaml";
inline constexpr std::string_view kPostgresYaml =
    "test/testdata/wexel_integration_test_crs/postgres.yaml";
inline constexpr std::string_view kRedisYaml =
    "test/testdata/wexel_integration_test_crs/redis.yaml";
inline constexpr std::string_view kWexelYaml =
    "test/testdata/wexel_integration_test_crs/wexel.yaml";

// ---- Test parameters fixed by the spec tree ----
inline constexpr std::string_view kTestDir = "/test/e2e";
inline constexpr std::string_view kTestNamespace = "test-ns-wexel";
inline constexpr std::string_view kRemoteRegistryNamespace = "test-ns-remote-registry";
inline constexpr std::string_view kDefaultFeatureStoreName = "simple-wexel-setup";
inline constexpr std::string_view kRemoteFeatureStoreName = "simple-wexel-remote-setup";

// ---- Fixed waits ----
// Deployment wait: attempt interval; the first attempt comes one interval after the call.
inline constexpr clk::Duration kDeploymentPollInterval = std::chrono::seconds(2);
inline constexpr clk::Duration kControllerManagerTimeout = std::chrono::minutes(3);
inline constexpr clk::Duration kFeatureStoreDeploymentTimeout = std::chrono::minutes(3);
// Backing services and the feature store of the apply-and-materialize workflow.
inline constexpr clk::Duration kWorkflowDeploymentTimeout = std::chrono::minutes(6);
inline constexpr clk::Duration kRemoteRegistryTimeout = std::chrono::minutes(5);
inline constexpr clk::Duration kRemoteRegistryInterval = std::chrono::seconds(2);
// The operator sets the conditions some time after the objects exist.
inline constexpr clk::Duration kConditionsDelay = std::chrono::seconds(60);
// With --settle=poll the conditions are read this often within that delay.
inline constexpr clk::Duration kConditionsPollInterval = std::chrono::seconds(2);
inline constexpr clk::Duration kReadyPhaseTimeout = std::chrono::minutes(2);
inline constexpr clk::Duration kReadyPhasePolling = std::chrono::seconds(5);
// Limits kubectl enforces itself, passed as arguments.
inline constexpr std::string_view kJobWaitTimeoutArg = "--timeout=5m";
inline constexpr std::string_view kNamespaceDeleteTimeoutArg = "--timeout=180s";

}  // namespace utils
