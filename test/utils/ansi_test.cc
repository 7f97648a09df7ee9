/*
 * Checks StripColour with a table of small inputs, each paired with its exact output, and with one
 * very long input. The table covers what must vanish as well as what must stay, such as cursor
 * movement and unfinished sequences.
 */
#include "test/utils/ansi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StripColour, RemovesOnlyColourSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL case passes lengths because a plain literal would end at the NUL: seven bytes go in,
  // the four of ESC "[0m" are dropped, and three remain.
  const Case cases[] = {
      {"plain text unchanged", "Materializing 2 feature views to",
       "Materializing 2 feature views to"},
      {"empty", "", ""},
      {"word wrapped in colour", "Materializing \x1b[1m\x1b[32m2\x1b[0m feature views to",
       "Materializing 2 feature views to"},
      {"reset without digits", "a\x1b[mb", "ab"},
      {"semicolon lists", "\x1b[38;5;208mx\x1b[0;1;m", "x"},
      {"cursor movement kept", "a\x1b[2Kb\x1b[1A", "a\x1b[2Kb\x1b[1A"},
      {"letters inside are no colour", "\x1b[1;2xm", "\x1b[1;2xm"},
      {"bare escape kept", "\x1b", "\x1b"},
      {"unterminated kept", "x\x1b[12", "x\x1b[12"},
      {"adjacent sequences", "\x1b[1m\x1b[2m\x1b[3mz", "z"},
      {"broken one before a good one", "\x1b[12\x1b[1mX", "\x1b[12X"},
      {"good one then broken one", "\x1b[1m\x1b[22X", "\x1b[22X"},
      {"nul bytes survive", std::string("a\0\x1b[0mb", 7), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::StripColour(c.in), c.want);
  }
}

// A regex engine that backtracks or recurses blows up here; RE2 makes one pass.
TEST(StripColour, HandlesAnEscapeFollowedByTenMillionDigits) {
  // Without a final 'm' nothing matches, so the input must come back whole.
  std::string log = "start\x1b[";
  log.append(10'000'000, '7');
  EXPECT_EQ(utils::StripColour(log), log);

  // This 'm' completes the sequence, and all ten million digits vanish with it.
  log += "m end";
  EXPECT_EQ(utils::StripColour(log), "start end");
}

}  // namespace
