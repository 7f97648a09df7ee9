// Reading what a run of the suite left behind: a file's lines, and a command
// or request log with the polling repeats folded, so runs that waited a
// little longer or shorter compare equal.
//
// Example:
//   std::vector<std::string> ops = sim::testing::Collapse(
//       sim::testing::Lines(test_support::ReadFile(home + "/requests.txt")));
#pragma once

#include <string>
#include <vector>

namespace sim::testing {

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Repeats collapse into one: the same line asked again, or the same pair of
// lines asked again.
std::vector<std::string> Collapse(const std::vector<std::string>& lines);

}  // namespace sim::testing
