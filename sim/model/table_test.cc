/*
 * Pins the exact text of tables and ages, blanks and unit changes included.
 */
#include "sim/model/table.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(FormatTable, PadsEveryColumnButTheLast) {
  // The empty READY cell in the last row must still take its 5 + 3 blanks, or "1m" would slide
  // left.
  EXPECT_EQ(FormatTable({{"NAME", "READY", "AGE"}, {"postgres", "1/1", "5s"}, {"x", "", "1m"}}, 3),
            "NAME       READY   AGE\n"
            "postgres   1/1     5s\n"
            "x                  1m\n");
  EXPECT_EQ(FormatTable({{"NAME", ""}}, 2), "NAME\n") << "no trailing blanks";
  EXPECT_EQ(FormatTable({}, 3), "");
}

TEST(HumanAge, ReadsLikeKubectl) {
  // Several ages sit right at a change of format, such as 119 and 120 seconds.
  struct Case {
    int64_t seconds;
    const char* want;
  } cases[] = {{-5, "0s"},       {0, "0s"},           {119, "119s"},     {120, "2m"},
               {192, "3m12s"},   {600, "10m"},        {3 * 3600, "3h"},  {3 * 3600 + 600, "3h10m"},
               {9 * 3600, "9h"}, {50 * 3600, "2d2h"}, {9 * 86400, "9d"}, {800 * 86400, "2y"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(HumanAge(c.seconds * 1000), c.want);
  }
}

}  // namespace
}  // namespace sim
