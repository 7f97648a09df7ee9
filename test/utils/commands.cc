/*
 * Starts commands in two ways: RunDirect hands the raw result back for the caller to judge, while
 * MustRun goes through Run and reports an error as a failed expectation at the caller's location.
 */
#include "test/utils/internal/commands.h"

#include <utility>

#include "pkg/expect/expect.h"
#include "test/utils/utils.h"

namespace utils::internal {

proc::Result RunDirect(std::string program, std::vector<std::string> args, proc::Capture capture) {
  // Copies the name in as argv[0] before the next line moves it away.
  args.insert(args.begin(), program);
  return proc::Run(proc::Command{.program = std::move(program), .args = std::move(args)}, capture);
}

std::string MustRun(std::string program, std::vector<std::string> args, std::string_view testDir,
                    std::source_location where) {
  RunOutput r = Run(MakeCommand(std::move(program), std::move(args)), testDir);
  expect::NoError(r.err, {}, where);
  return std::move(r.output);
}

}  // namespace utils::internal
