/*
 * Pins how ParseDurationMs reads text as milliseconds: units add up (1m30s is 60,000 + 30,000), a
 * bare 0 needs no unit, and negative or malformed text gives -1.
 */
#include <gtest/gtest.h>

#include "sim/frontend.h"

namespace sim {
namespace {

TEST(ParseDurationMs, ReadsGoDurations) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"5m", 300'000}, {"180s", 180'000}, {"1m30s", 90'000}, {"250ms", 250},
               {"1.5s", 1500},  {"2h", 7'200'000}, {"0", 0},          {"", -1},
               {"5", -1},       {"5x", -1},        {"m", -1},         {".s", -1},
               {"-5s", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDurationMs(c.text), c.want);
  }
}

}  // namespace
}  // namespace sim
