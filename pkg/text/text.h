// Small text helpers used across the suite: Go-style quoting for "%q" failure
// texts, trimming, joining, plain-text replacement, indentation and the words
// for an errno.
//
// Example:
//   text::Quote("a\"b\n")            == "\"a\\\"b\\n\""
//   text::Join({"kubectl", "get"}, " ") == "kubectl get"
//   text::Indent("a\nb\n", "  ")       == "  a\n  b\n"
//   text::ErrnoText(ENOENT)            == "no such file or directory"
#pragma once

#include <optional>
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

// Every line of `s` prefixed by `prefix` and ended by a line feed; a trailing
// line feed adds no empty line, and an empty `s` gives "" (no line at all).
std::string Indent(std::string_view s, std::string_view prefix);

// An errno as Go prints it: strerror's text with the first letter made small
// ("permission denied", "no such file or directory"); "errno N" when unknown.
std::string ErrnoText(int err);

// Standard base64 with padding (RFC 4648), as Kubernetes writes bytes in JSON.
std::string Base64(std::string_view bytes);
// The bytes of standard base64 text (padding optional); none when `s` holds
// anything else.
std::optional<std::string> Base64Decode(std::string_view s);

// True when `s` contains `sub` (an empty `sub` is always contained).
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

}  // namespace text
