/*
 * Lays out text tables and shortens ages for display. The two functions are independent and keep
 * no state.
 */
#include "sim/model/table.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

std::string FormatTable(const std::vector<std::vector<std::string>>& rows, int gap) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length; the widths grow to fit the longest row.
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + gap, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string HumanAge(int64_t ms) {
  int64_t s = std::max<int64_t>(ms, 0) / 1000;
  // Each unit is the whole age, not a remainder, hence the modulo below: 192 s gives m = 3 and 192
  // % 60 = 12, so "3m12s".
  int64_t m = s / 60, h = s / 3600, d = s / 86400;
  if (s < 120) return fmt::format("{}s", s);
  if (m < 10) return s % 60 == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s % 60);
  if (h < 3) return fmt::format("{}m", m);
  if (h < 8) return m % 60 == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  if (d < 8) return h % 24 == 0 ? fmt::format("{}d", d) : fmt::format("{}d{}h", d, h % 24);
  // Under two years days stand alone; 800 days passes 730 and gives 800 / 365 = "2y".
  if (d < 365 * 2) return fmt::format("{}d", d);
  return fmt::format("{}y", d / 365);
}

}  // namespace sim
