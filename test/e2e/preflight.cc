/*
 * Finds out whether a run can start by looking at the tools, the project directory and the API
 * server in turn. The three checks share one list, to which they only append, and none depends on
 * another's result, so a single run reports the problems of all three. The list's order is the
 * order of the printed lines.
 */
#include "test/e2e/preflight.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "pkg/proc/proc.h"
#include "test/utils/cluster_access.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/utils.h"

namespace e2e {
namespace {

// Paths relative to the project directory. A file not listed here is not looked for.
constexpr std::string_view kResourceFiles[] = {
    utils::kDefaultFeatureStoreYaml, utils::kRemoteRegistryFeatureStoreYaml, utils::kPostgresYaml,
    utils::kRedisYaml, utils::kWexelYaml};

void CheckTools(bool operatorPredeployed, std::vector<std::string>& problems) {
  std::vector<std::string> tools = {"kubectl"};
  if (!operatorPredeployed) tools.insert(tools.end(), {"make", "docker", "kind"});
  for (const std::string& tool : tools) {
    // A tool found only through a relative PATH entry such as "." also comes back with an error,
    // as preflight_test.cc expects.
    proc::Found found = proc::LookPath(tool);
    if (found.error) problems.push_back(fmt::format("{}: {}", tool, found.error));
  }
}

// stat follows symbolic links, so a link to a regular file passes, while a directory or a dangling
// link does not.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CheckProject(std::vector<std::string>& problems) {
  auto [dir, err] = utils::GetProjectDir(utils::kTestDir);
  if (err) {
    problems.push_back(fmt::format("current directory: {}", err));
    return;
  }
  std::string data = fmt::format("{}/{}", dir, utils::kTestDataDir);
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the path cannot be examined.
  // Returning here gives one line about the wrong directory rather than five about missing files.
  if (!std::filesystem::is_directory(data, ec)) {
    problems.push_back(fmt::format(
        "{} is not an operator repository: it has no {} (start e2e from the repository's "
        "test/e2e directory or its root)",
        dir, utils::kTestDataDir));
    return;
  }
  for (std::string_view file : kResourceFiles) {
    std::string path = fmt::format("{}/{}", dir, file);
    if (!IsFile(path)) problems.push_back(fmt::format("missing resource file {}", path));
  }
}

// A kubeconfig (or the in-cluster variables) that names a server nobody
// answers at stops the run here, by a TCP connection, before any command.
// Without one, the only candidate is kubectl's localhost:8080 default, which
// only a client that needs no kubeconfig at all can do without; its first
// command tells (utils::FailIfUnreachable), and no command is added here.
void CheckCluster(std::vector<std::string>& problems) {
  utils::ClusterAccess access = utils::FindClusterAccess();
  if (access.readError) {
    problems.push_back(fmt::format("{}", access.readError));
    return;
  }
  // Only a server named by the configuration is dialled; otherwise the check adds no problem.
  if (!access.FromConfig()) return;
  if (text::Error err = utils::Dial(access.server, utils::kDialTimeout)) {
    problems.push_back(utils::UnreachableMessage(access, err));
  }
}

}  // namespace

// The hooks in e2e_test.cc test the same variable the same way. The two must agree, or the tools
// checked would not be those the run uses.
bool OperatorPredeployed() { return proc::LookupEnv(utils::kEnvRunOnOpenshiftCI).has_value(); }

std::vector<std::string> Preflight(bool operatorPredeployed) {
  std::vector<std::string> problems;
  CheckTools(operatorPredeployed, problems);
  CheckProject(problems);
  CheckCluster(problems);
  return problems;
}

// Meant for a list that is not empty, as the heading is written regardless. The closing text
// spells out the tools, so it must be kept in step with CheckTools.
std::string PreflightMessage(const std::vector<std::string>& problems) {
  std::string out = "e2e: this setup cannot run the suite; nothing was run:\n";
  for (const std::string& p : problems) out += fmt::format("  - {}\n", p);
  out +=
      "The suite needs kubectl, make, docker and kind on PATH (kubectl alone when "
      "RUN_ON_OPENSHIFT_CI is set),\nstarts from the operator repository's test/e2e directory "
      "or its root, and needs the cluster\nits kubeconfig names to answer.\n--skip-preflight "
      "starts it without this check.\n";
  return out;
}

}  // namespace e2e
