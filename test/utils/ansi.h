// Removal of terminal colour sequences (ESC '[' digits/semicolons 'm') from
// command output, so that log lines whose words are wrapped in colours still
// match plain fragments. Other control sequences are kept on purpose: only the
// colour form is known to be harmless to drop.
//
// Example:
//   utils::StripColour("\x1b[1mMaterializing \x1b[32m2\x1b[0m feature views") ==
//       "Materializing 2 feature views"
#pragma once

#include <string>
#include <string_view>

namespace utils {

// StripColour returns `s` with every match of "\x1b\[[0-9;]*m" removed. Linear
// in the input (RE2), so a huge log or an escape followed by millions of digits
// costs one pass; an input without ESC is returned unchanged.
std::string StripColour(std::string_view s);

}  // namespace utils
