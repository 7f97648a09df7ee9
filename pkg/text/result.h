// A value, or the error that kept it from being made: what an operation that can
// fail returns when it also has something to give back. The members are public
// and in this order so a call unpacks in one line, as a Go caller would write it.
//
// Example:
//   text::Result<int> Port(std::string_view s) {
//     if (s.empty()) return {0, text::Errorf("port: empty")};
//     return {std::stoi(std::string(s)), {}};
//   }
//   auto [port, err] = Port("8080");
//   if (err) fmt::print("{}\n", err);
#pragma once

#include <utility>

#include "pkg/text/error.h"

namespace text {

template <typename T>
struct [[nodiscard]] Result {
  T value{};  // the empty value when `err` is present
  Error err;

  // A failure whose value is the empty one.
  static Result Fail(Error err) { return {T{}, std::move(err)}; }
  bool ok() const { return !err; }
};

}  // namespace text
