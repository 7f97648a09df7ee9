// Column tables as kubectl and the feature-store tool print them: every column
// but the last padded to its widest cell plus a fixed gap.
//
// Example:
//   sim::FormatTable({{"NAME", "AGE"}, {"demo", "5s"}}, 3) == "NAME   AGE\ndemo   5s\n"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Rows include the header row; cells are padded by byte length. Empty rows give "".
std::string FormatTable(const std::vector<std::vector<std::string>>& rows, int gap);

// kubectl's age of an object: "45s", "3m12s", "15m", "2h10m", "5h", "3d4h", "12d".
// A negative age (a clock step back) reads "0s".
std::string HumanAge(int64_t ms);

}  // namespace sim
