// Go-like error value shared by every layer: absent on success, else a message.
// The kind tells a program that could not start from one that ran and ended
// unsuccessfully, which callers such as the remote-registry probe must tell apart.
//
// Example:
//   text::Error err = text::Errorf("failed to create namespace {}: {}", ns, runErr);
//   if (err) fmt::print("{}\n", err);   // "%v" of an absent error prints "<nil>"
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace text {

enum class ErrorKind {
  kNone,     // no error
  kGeneric,  // any failure of the suite's own
  kStart,    // a child program could not be started (not found, permission, bad directory)
  kExit,     // a child program ran and ended unsuccessfully (non-zero status or signal)
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // absent

  // An error with the message as is; an empty message still makes a present error.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
    Error e;
    e.kind_ = kind == ErrorKind::kNone ? ErrorKind::kGeneric : kind;
    e.message_ = std::move(message);
    return e;
  }

  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  // The message; empty for an absent error (use fmt for "<nil>").
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool IsStartFailure() const { return kind_ == ErrorKind::kStart; }
  bool IsExitFailure() const { return kind_ == ErrorKind::kExit; }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
};

// Formats with fmt syntax; an Error argument prints as its message or "<nil>".
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace text

template <>
struct fmt::formatter<text::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const text::Error& err, FormatContext& ctx) const {
    std::string_view s = err ? std::string_view(err.Message()) : std::string_view("<nil>");
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
