// The two ways a helper here starts a command, each spelled once. RunDirect is
// for queries the suite does not log (probes, waits, reads inside a check): the
// child inherits the current directory and environment and nothing reaches the
// progress writer. MustRun goes through Run (logged, from the project
// directory) and fails the running spec at the caller's line when the command
// fails. Internal to test/utils.
//
// Example:
//   proc::Result r = utils::internal::RunDirect("kubectl", {"get", "cm", name},
//                                               proc::Capture::kSeparate);
//   std::string logs = utils::internal::MustRun("kubectl", {"logs", "job/x"}, testDir);
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/proc/proc.h"

namespace utils::internal {

// Starts `program` with `args` (argv is the program followed by `args`) and
// waits for it; `capture` says which streams land in the result. Never logs;
// an error result is the caller's to judge.
proc::Result RunDirect(std::string program, std::vector<std::string> args, proc::Capture capture);

// Runs `program` with `args` through Run and asserts it succeeded: a failure
// shows only the runner's error (command line, failure, output) and is reported
// at `where`. Returns the combined output; after a failure that does not end the
// spec, whatever output there was.
std::string MustRun(std::string program, std::vector<std::string> args, std::string_view testDir,
                    std::source_location where = std::source_location::current());

}  // namespace utils::internal
