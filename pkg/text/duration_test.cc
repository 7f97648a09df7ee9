/*
 * Checks parsing and rendering of durations against tables of texts and expected values. A scoped
 * trace names the failing input in the parse tables, and the accepted inputs include forms that
 * FormatDuration does not write, such as "+5s" and "1h1h".
 */
#include "pkg/text/duration.h"

#include <gtest/gtest.h>

namespace text {
namespace {

using namespace std::chrono_literals;

// The fractions show the rounding rule: 1.000000001h adds a billionth of 3600 seconds, exactly
// 3600ns, while 0.999999999999s drops what lies below a nanosecond and stays at 999999999ns.
TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0s},
      {"90s", 90s},
      {"5m", 5min},
      {"1h30m", 90min},
      {"250ms", 250ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},
      {"+5s", 5s},
      {"-1m", -1min},
      {"0s", 0s},
      {"1h1h", 2h},
      {"1.000000001h", 1h + 3600ns},
      {"0.999999999999s", 999999999ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    DurationResult r = ParseDuration(c.in);
    // ASSERT leaves the whole test, so the value of a failed parse is not compared.
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, c.want);
  }
}

// The largest duration parses exactly; this is the text FormatDuration gives for it.
TEST(ParseDuration, AcceptsTheLargestDuration) {
  DurationResult r = ParseDuration("2562047h47m16.854775807s");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, std::chrono::nanoseconds::max());
}

TEST(ParseDuration, RejectsMalformedInputWithQuotedText) {
  // 3000000h is a well-formed text refused for its size alone, since the largest duration is a
  // little under 2562048h.
  for (const char* in : {"", "5", "s", "5x", "1h 30m", "abc", ".s", "-", "1.5.5s", "5sec",
                         "99999999999999999999h", "3000000h",
                         // Each pair fits on its own; their sum wrapped to about 12m43s.
                         "9223372036854775807ns2562047.9999h"}) {
    SCOPED_TRACE(in);
    DurationResult r = ParseDuration(in);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), fmt::format("time: invalid duration \"{}\"", in));
  }
}

TEST(FormatDuration, RendersLikeGo) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0s, "0s"},   {1h, "1h0m0s"}, {90s, "1m30s"},           {250ms, "250ms"}, {1500ms, "1.5s"},
      {30s, "30s"}, {5ns, "5ns"},   {1500ns, "1.5\xC2\xB5s"}, {-2min, "-2m0s"}, {90min, "1h30m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace text
