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

// MakeCommand returns a child command: program found on PATH, argv = program
// followed by `args`, directory and environment left to the caller.
proc::Command MakeCommand(std::string program, std::vector<std::string> args);

struct RunOutput {
  std::string output;  // combined stdout and stderr, also on failure
  text::Error err;
};

// Run logs "running: <command line>" on the progress writer, then runs `cmd`
// from the project directory (the current directory minus `testDir`), moving
// this process there too, with GO111MODULE=on replacing any inherited value.
// On failure the error reads "<command line> failed with error: (<cause>)
// <output>" and keeps the cause's kind (could not start / ended badly).
RunOutput Run(proc::Command cmd, std::string_view testDir);

struct ProjectDirResult {
  std::string dir;
  text::Error err;
};
// GetProjectDir returns the current directory with every occurrence of
// `projectDir` removed (an empty `projectDir` removes nothing); an unreadable
// current directory is an error "getwd: <cause>".
ProjectDirResult GetProjectDir(std::string_view projectDir);

// LoadImageToKindClusterWithName loads a local image through Run into the kind
// cluster named by KIND_CLUSTER (default "kind"; present but empty is passed on
// as empty) and returns the runner's error.
text::Error LoadImageToKindClusterWithName(std::string_view name, std::string_view testDir);

}  // namespace utils
