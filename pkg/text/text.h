// Small text helpers used across the suite: Go-style quoting for "%q" failure
// texts, trimming, joining and plain-text replacement.
//
// Example:
//   text::Quote("a\"b\n")            == "\"a\\\"b\\n\""
//   text::Join({"kubectl", "get"}, " ") == "kubectl get"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// Quotes like Go's strconv.Quote: double quotes around, `\"` and `\\` escaped,
// \a \b \f \n \r \t \v by name, other control bytes and DEL as \xNN (or \u00NN
// for U+0080..U+009F), invalid UTF-8 bytes as \xNN; printable multi-byte UTF-8 is kept.
std::string Quote(std::string_view s);

// Removes leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Joins the parts with the separator; an empty list gives "".
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Removes every non-overlapping occurrence of `what`, left to right; an empty
// `what` leaves `s` unchanged.
std::string RemoveAll(std::string_view s, std::string_view what);

// True when `s` contains `sub` (an empty `sub` is always contained).
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

}  // namespace text
