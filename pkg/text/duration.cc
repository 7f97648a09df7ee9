#include "pkg/text/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "pkg/text/text.h"

namespace text {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Longest names first so "ms" is not read as "m" followed by junk.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs (micro sign)
    {"\xCE\xBCs", 1'000},  // μs (Greek mu)
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

text::Error Invalid(std::string_view s) {
  return text::Errorf("time: invalid duration {}", text::Quote(s));
}

// One "<number><unit>" pair; advances `rest`. Returns false on bad syntax or overflow.
bool ParsePair(std::string_view& rest, std::uint64_t& total) {
  std::uint64_t whole = 0;
  size_t i = 0;
  bool overflow = false;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
    whole = whole * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  }
  bool haveWhole = i > 0;
  std::uint64_t frac = 0;
  std::uint64_t fracScale = 1;
  bool haveFrac = false;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    size_t start = i;
    for (; i < rest.size() && IsDigit(rest[i]); ++i) {
      // Digits beyond nanosecond precision of an hour cannot matter.
      if (fracScale < 1'000'000'000'000'000'000ULL) {
        frac = frac * 10 + static_cast<std::uint64_t>(rest[i] - '0');
        fracScale *= 10;
      }
    }
    haveFrac = i > start;
  }
  if (overflow || (!haveWhole && !haveFrac)) return false;
  rest.remove_prefix(i);
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    if (rest.substr(0, u.name.size()) == u.name &&
        (unit == nullptr || u.name.size() > unit->name.size())) {
      unit = &u;
    }
  }
  if (unit == nullptr) return false;
  rest.remove_prefix(unit->name.size());
  if (whole > std::numeric_limits<std::int64_t>::max() / unit->nanos) return false;
  std::uint64_t v = whole * unit->nanos;
  // Exact, like Go: the fraction's nanoseconds truncated, never rounded by a double.
  v += static_cast<std::uint64_t>(static_cast<unsigned __int128>(frac) * unit->nanos / fracScale);
  // Check before adding: `total` and `v` can each be close to the maximum, and
  // their unsigned sum would wrap to a small, wrong duration.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v > kMax - total) return false;
  total += v;
  return true;
}

// Go's fractional rendering: `v` in units of 10^-prec, trailing zeros dropped.
std::string Fraction(std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace

DurationResult ParseDuration(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return {};
  if (rest.empty()) return {{}, Invalid(s)};
  std::uint64_t total = 0;
  while (!rest.empty()) {
    if (!ParsePair(rest, total)) return {{}, Invalid(s)};
  }
  auto n = static_cast<std::int64_t>(total);
  return {std::chrono::nanoseconds(negative ? -n : n), {}};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  std::uint64_t u =
      n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000) {
    if (u < 1'000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return sign + Fraction(u, 3) + "\xC2\xB5s";
    return sign + Fraction(u, 6) + "ms";
  }
  std::uint64_t secsNanos = u % 60'000'000'000;
  std::uint64_t minutes = u / 60'000'000'000;
  std::string out = Fraction(secsNanos, 9) + "s";
  if (minutes > 0) {
    std::uint64_t hours = minutes / 60;
    out = std::to_string(minutes % 60) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

}  // namespace text
