// The command runner and its neighbours: every build and cluster action that is
// logged goes through Run, which starts the child from the project directory
// with the inherited environment plus GO111MODULE=on and returns the combined
// output with an error that names the command and holds the output.
//
// Example:
//   auto [output, err] = utils::Run(utils::MakeCommand("kubectl", {"create", "ns", ns}), testDir);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/proc/proc.h"
#include "pkg/text/error.h"

namespace utils {

// A child command: program found on PATH, argv = program followed by `args`.
proc::Command MakeCommand(std::string program, std::vector<std::string> args);

struct RunOutput {
  std::string output;  // combined stdout and stderr, also on failure
  text::Error err;
};

// Runs `cmd` from the project directory derived from `testDir`; see the .cc for
// the exact texts on the progress writer and in the error.
RunOutput Run(proc::Command cmd, std::string_view testDir);

struct ProjectDirResult {
  std::string dir;
  text::Error err;
};
// The current directory with every occurrence of `projectDir` removed.
ProjectDirResult GetProjectDir(std::string_view projectDir);

// Loads a local image into the kind cluster named by KIND_CLUSTER (default "kind").
text::Error LoadImageToKindClusterWithName(std::string_view name, std::string_view testDir);

}  // namespace utils
