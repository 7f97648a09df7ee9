// Operator lifecycle and namespaces: build, load, install and deploy the
// operator under test, remove its controller manager, and create and delete
// the namespaces the specs work in. Every command goes through Run.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "pkg/expect/expect.h"
#include "pkg/spec/spec.h"
#include "test/utils/cluster_access.h"
#include "test/utils/diagnostics.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/test_util.h"
#include "test/utils/utils.h"

namespace utils {
namespace {

// Presence is what counts, an empty value included; read on every call so a
// test (or a wrapper script) can flip it between calls.
bool RunsOnOpenshiftCI() { return proc::LookupEnv(kEnvRunOnOpenshiftCI).has_value(); }

void BuildAndLoadImages(std::string_view testDir, std::source_location where) {
  spec::By("building the manager(Operator) image");
  internal::MustRun("make", {std::string(kMakeDockerBuild), ImgVariable(kOperatorImage)}, testDir,
                    where);

  spec::By("loading the the manager(Operator) image on Kind");
  expect::NoError(LoadImageToKindClusterWithName(kOperatorImage, testDir), {}, where);

  spec::By("building the wexel image");
  internal::MustRun("make", {std::string(kMakeFeatureServerImage)}, testDir, where);

  spec::By("Tag the local wexel image for the integration tests");
  internal::MustRun("docker",
                    {"image", "tag", std::string(kFeatureServerBuiltImage),
                     std::string(kFeatureServerLocalImage)},
                    testDir, where);

  spec::By("loading the the wexel image on Kind cluster");
  expect::NoError(LoadImageToKindClusterWithName(kFeatureServerLocalImage, testDir), {}, where);
}

}  // namespace

void DeployOperatorFromCode(std::string_view testDir, bool skipBuilds, std::source_location where) {
  if (!RunsOnOpenshiftCI()) {
    spec::By("creating manager namespace");
    // It may exist from an earlier run; a real problem shows at the next step,
    // unless kubectl reached no cluster at all: then nothing later can pass.
    RunOutput created =
        Run(MakeCommand("kubectl", {"create", "ns", std::string(kManagerNamespace)}), testDir);
    FailIfUnreachable(created.err, created.output, where);

    if (!skipBuilds) BuildAndLoadImages(testDir, where);

    spec::By("installing CRDs");
    internal::MustRun("make", {std::string(kMakeInstall)}, testDir, where);

    spec::By("deploying the controller-manager");
    internal::MustRun("make",
                      {std::string(kMakeDeploy), ImgVariable(kOperatorImage),
                       FsImgVariable(kFeatureServerLocalImage)},
                      testDir, where);
  }

  spec::By("Validating that the controller-manager deployment is in available state");
  text::Error err = CheckIfDeploymentExistsAndAvailable(
      kManagerNamespace, kControllerManagerDeployment, kControllerManagerTimeout);
  expect::NoError(err, fmt::format("Deployment {} is not available but expected to be available. "
                                   "\nError: {}\n",
                                   kControllerManagerDeployment, err));
  internal::Print("Wexel Control Manager Deployment {} is available\n",
                  kControllerManagerDeployment);
}

void DeleteOperatorDeployment(std::string_view testDir, std::source_location where) {
  if (RunsOnOpenshiftCI()) return;
  spec::By("Uninstalling the wexel CRD");
  internal::MustRun("kubectl",
                    {"delete", "deployment", std::string(kControllerManagerDeployment), "-n",
                     std::string(kManagerNamespace)},
                    testDir, where);
}

text::Error CreateNamespace(std::string_view namespace_, std::string_view testDir) {
  // Noted before the attempt: a namespace that already existed is worth a look too.
  NoteCreatedNamespace(std::string(namespace_));
  RunOutput r = Run(MakeCommand("kubectl", {"create", "ns", std::string(namespace_)}), testDir);
  // The first command when the operator is deployed already.
  if (RunsOnOpenshiftCI()) FailIfUnreachable(r.err, r.output);
  if (r.err) {
    return text::Errorf("failed to create namespace {}: {}\nOutput: {}", namespace_, r.err,
                        r.output);
  }
  return text::Error();
}

text::Error DeleteNamespace(std::string_view namespace_, std::string_view testDir) {
  RunOutput r = Run(MakeCommand("kubectl", {"delete", "ns", std::string(namespace_),
                                            std::string(kNamespaceDeleteTimeoutArg)}),
                    testDir);
  if (r.err) {
    return text::Errorf("failed to delete namespace {}: {}\nOutput: {}", namespace_, r.err,
                        r.output);
  }
  return text::Error();
}

}  // namespace utils
