#include "test/utils/utils.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/spec/spec.h"
#include "pkg/text/text.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/operator_under_test.h"

namespace utils {
namespace {

// The inherited environment in order plus GO111MODULE=on. An inherited
// GO111MODULE is dropped rather than kept in front: getenv takes the first
// entry, and the child must see "on".
std::vector<std::string> RunEnvironment() {
  std::vector<std::string> env;
  for (std::string& entry : proc::Environ()) {
    if (entry.rfind("GO111MODULE=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.emplace_back(kGoModuleEnv);
  return env;
}

}  // namespace

proc::Command MakeCommand(std::string program, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(program);
  for (std::string& a : args) cmd.args.push_back(std::move(a));
  cmd.program = std::move(program);
  return cmd;
}

RunOutput Run(proc::Command cmd, std::string_view testDir) {
  // An unreadable cwd gives "", which makes the child inherit ours.
  std::string dir = GetProjectDir(testDir).dir;
  cmd.dir = dir;
  // Process-wide and left changed: later direct children rely on running from the root.
  if (::chdir(dir.c_str()) != 0) {
    spec::Writer().Print("chdir dir: {}\n",
                         fmt::format("chdir {}: {}", dir, text::ErrnoText(errno)));
  }
  cmd.env = RunEnvironment();

  std::string commandLine = proc::CommandLine(cmd);
  spec::Writer().Print("running: {}\n", commandLine);
  proc::Result result = proc::Run(cmd, proc::Capture::kCombined);
  if (result.error) {
    // Keep the kind so callers can still tell "could not start" from "ended badly".
    return {result.out, text::Error::New(fmt::format("{} failed with error: ({}) {}", commandLine,
                                                     result.error, result.out),
                                         result.error.Kind())};
  }
  return {std::move(result.out), text::Error()};
}

ProjectDirResult GetProjectDir(std::string_view projectDir) {
  // glibc sizes the buffer itself, so deep directories are no special case.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return {"", text::Errorf("getwd: {}", text::ErrnoText(errno))};
  std::string dir = text::RemoveAll(cwd, projectDir);
  std::free(cwd);
  return {std::move(dir), text::Error()};
}

text::Error LoadImageToKindClusterWithName(std::string_view name, std::string_view testDir) {
  // Present-but-empty is taken as given: kind then gets an empty cluster name.
  std::string cluster = proc::LookupEnv(kEnvKindCluster).value_or(std::string(kDefaultKindCluster));
  internal::Print("cluster used in the test is - {}\n", cluster);
  return Run(MakeCommand("kind", {"load", "docker-image", std::string(name), "--name", cluster}),
             testDir)
      .err;
}

}  // namespace utils
