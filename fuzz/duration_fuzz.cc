// text::ParseDuration against an exact reference on 128-bit integers, and
// text::FormatDuration through a round trip. Under UBSan this also catches a
// signed overflow anywhere in the arithmetic; the reference catches the quiet
// kind, where unsigned sums wrap and a huge duration comes back small.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/text/duration.h"

namespace {

using i128 = __int128;

constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void Fail(const char* what, std::string_view in, long long got) {
  std::fprintf(stderr, "duration_fuzz: %s\n  input %s\n  value %lld ns\n", what,
               std::string(in).c_str(), got);
  std::abort();
}

struct Reference {
  bool syntaxOk = false;
  bool negative = false;
  i128 magnitude = 0;  // saturates well above kMax
  i128 slack = 0;      // how far a double-based fraction may stray: 1 ns per pair
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The unit at the start of `s`, longest name first; 0 when there is none.
i128 UnitAt(std::string_view s, size_t& len) {
  static constexpr struct {
    std::string_view name;
    std::int64_t nanos;
  } kUnits[] = {{"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
                {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  i128 best = 0;
  len = 0;
  for (const auto& u : kUnits) {
    if (s.substr(0, u.name.size()) == u.name && u.name.size() > len) {
      len = u.name.size();
      best = u.nanos;
    }
  }
  return best;
}

Reference Parse(std::string_view s) {
  Reference r;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    r.syntaxOk = true;
    return r;
  }
  if (s.empty()) return r;
  constexpr i128 kCap = kMax * 4;
  while (!s.empty()) {
    i128 whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kCap) whole = kCap;
    }
    bool haveWhole = i > 0;
    // The first 20 fraction digits; later ones move the result by far less than 1 ns.
    i128 frac = 0, scale = 1;
    bool haveFrac = false;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (i - start < 20) frac = frac * 10 + (s[i] - '0'), scale *= 10;
      }
      haveFrac = i > start;
    }
    if (!haveWhole && !haveFrac) return r;
    s.remove_prefix(i);
    size_t len;
    i128 unit = UnitAt(s, len);
    if (unit == 0) return r;
    s.remove_prefix(len);
    r.magnitude += whole * unit + frac * unit / scale;
    if (r.magnitude > kCap) r.magnitude = kCap;
    r.slack += 1;
  }
  r.syntaxOk = true;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  text::DurationResult got = text::ParseDuration(in);
  long long v = got.value.count();
  Reference ref = Parse(in);

  if (!ref.syntaxOk && !got.err) Fail("accepted malformed text", in, v);
  if (ref.syntaxOk && ref.magnitude - ref.slack > kMax && !got.err)
    Fail("accepted overflow", in, v);
  if (ref.syntaxOk && ref.magnitude + ref.slack <= kMax && got.err)
    Fail("rejected valid text", in, v);
  if (!got.err) {
    i128 mag = ref.negative ? -static_cast<i128>(v) : static_cast<i128>(v);
    if (mag < ref.magnitude - ref.slack || mag > ref.magnitude + ref.slack) {
      Fail("value differs from the exact one", in, v);
    }
    std::string text = text::FormatDuration(got.value);
    text::DurationResult again = text::ParseDuration(text);
    if (again.err || again.value != got.value) Fail("format does not parse back", text, v);
  }

  // Any representable duration but the most negative one, whose magnitude
  // parses as an overflow, survives format and parse unchanged.
  if (size >= sizeof(std::int64_t)) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    if (n != std::numeric_limits<std::int64_t>::min()) {
      std::string text = text::FormatDuration(std::chrono::nanoseconds(n));
      text::DurationResult back = text::ParseDuration(text);
      if (back.err || back.value.count() != n) Fail("format does not parse back", text, n);
    }
  }
  return 0;
}
