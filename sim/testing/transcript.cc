/*
 * Splits text into lines and folds immediate repeats in one forward pass over them.
 */
#include "sim/testing/transcript.h"

#include <sstream>

namespace sim::testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> Collapse(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (!out.empty() && out.back() == l) continue;
    out.push_back(l);
    size_t n = out.size();
    // A tail of A B A B loses its second pair, so A B A B A B ends as A B.
    if (n >= 4 && out[n - 1] == out[n - 3] && out[n - 2] == out[n - 4]) out.resize(n - 2);
  }
  return out;
}

}  // namespace sim::testing
