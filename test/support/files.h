// Reading a whole file in a test, where a missing file is a test failure to
// show, not an exception to unwind through.
//
// Example:
//   std::string junit = test_support::ReadFile(run.JunitPath());
#pragma once

#include <string>

namespace test_support {

// The file's bytes as they are (binary mode: NULs and CRs kept); "" when it is
// missing or unreadable, which the caller's own check then shows.
std::string ReadFile(const std::string& path);

}  // namespace test_support
