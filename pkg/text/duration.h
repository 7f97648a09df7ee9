// Go-style durations, as the runner's options and kubectl's --timeout take them: "90s", "5m",
// "1h30m", "250ms", "1.5h". Parsing is strict so a typo in --timeout fails the run up front instead
// of silently falling back to a default.
//
// Example:
//   auto [d, err] = text::ParseDuration("1h30m");  // d == 90min
//   text::FormatDuration(d) == "1h30m0s"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/text/error.h"
#include "pkg/text/result.h"

namespace text {

using DurationResult = Result<std::chrono::nanoseconds>;

// Accepts an optional sign, then one or more <decimal number><unit> pairs with
// units ns, us, µs, ms, s, m, h; "0" alone is zero. Anything else, including an
// empty text, a missing unit or an overflow, is an error quoting the input:
// `time: invalid duration "5x"`.
[[nodiscard]] DurationResult ParseDuration(std::string_view s);

// Renders like Go's Duration.String: "1h0m0s", "1m30s", "250ms", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace text
