// Lines the suite writes straight to standard output (success lines, not-found
// notices, listings). Flushed at once: when stdout is a pipe (CI logs, tee) a
// "not found yet" line must show while the wait goes on, not minutes later.
// Internal to test/utils.
//
// Example:
//   utils::internal::Print("kubernetes service {} is available\n", name);
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace utils::internal {

template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

}  // namespace utils::internal
