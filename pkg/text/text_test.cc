/*
 * Pins the exact output of the text helpers and of the Error type with its fmt formatter, mostly
 * through tables of input and expected text. The cases concentrate on the edges: invalid UTF-8,
 * empty input, missing final line feeds, unknown errno values and incomplete base64 groups.
 */
#include "pkg/text/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "pkg/text/error.h"

namespace {

// Inputs are std::string, not const char*, so that a NUL can sit inside one; such a case gives its
// length, as in std::string("a\0b", 3). The truncated, overlong and surrogate inputs expect one \x
// escape per byte, because decoding resumes at the very next byte after a failure.
TEST(Quote, EscapesLikeGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"single quote kept", "'x'", R"("'x'")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control byte", std::string("\x01\x1b[0m", 5), R"("\x01\x1b[0m")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"del", "\x7f", R"("\x7f")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated sequence", "\xe2\x9c", R"("\xe2\x9c")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"check mark kept", "\xe2\x9c\x85 ok", "\"\xe2\x9c\x85 ok\""},
      {"accented kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::Quote(c.in), c.want);
  }
}

TEST(TrimSpace, RemovesOnlyOuterWhiteSpace) {
  EXPECT_EQ(text::TrimSpace("  \t'x y'\n\r "), "'x y'");
  EXPECT_EQ(text::TrimSpace(" \n "), "");
  EXPECT_EQ(text::TrimSpace(""), "");
}

// In "aaa" the first hit takes bytes 0 and 1, and the search resumes at 2, so one a is left over.
// The last case checks that an empty search text ends at once.
TEST(RemoveAll, RemovesEveryOccurrenceLeftToRight) {
  struct Case {
    const char* s;
    const char* what;
    const char* want;
  } cases[] = {
      {"/src/op/test/e2e", "/test/e2e", "/src/op"},
      {"/a/test/e2e/b/test/e2e", "/test/e2e", "/a/b"},
      {"/src/op", "/test/e2e", "/src/op"},
      {"aaa", "aa", "a"},
      {"/x", "", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(text::RemoveAll(c.s, c.what), c.want);
  }
}

TEST(Join, SeparatesWithSingleBlanks) {
  EXPECT_EQ(text::Join({"kubectl", "create", "ns", "a b"}, " "), "kubectl create ns a b");
  EXPECT_EQ(text::Join({}, " "), "");
}

TEST(Indent, PrefixesEveryLineAndEndsEachWithALineFeed) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty gives no line", "", ""},
      {"one line gains its line feed", "a", "  a\n"},
      {"trailing line feed adds no empty line", "a\nb\n", "  a\n  b\n"},
      {"inner empty line is indented", "a\n\nb", "  a\n  \n  b\n"},
      {"a lone line feed is one empty line", "\n", "  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::Indent(c.in, "  "), c.want);
  }
}

TEST(ErrnoText, MatchesGoErrnoStrings) {
  EXPECT_EQ(text::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(text::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(text::ErrnoText(ENOEXEC), "exec format error");
  // A number without a description in the C library takes the fallback wording.
  EXPECT_EQ(text::ErrnoText(99999), "errno 99999");
}

TEST(Error, AbsentPrintsNilAndPresentPrintsMessage) {
  text::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  // The inner Error goes through the formatter, so its message, not its kind, ends up in the outer
  // text; the outer error is generic.
  auto err =
      text::Errorf("failed to create namespace {}: {}", "x", text::Error::New("exit status 1"));
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to create namespace x: exit status 1");
  EXPECT_EQ(fmt::format("({})", err), "(failed to create namespace x: exit status 1)");
}

TEST(Error, KeepsTheKindOfFailure) {
  auto start = text::Error::New("exec: \"kubectl\": executable file not found in $PATH",
                                text::ErrorKind::kStart);
  auto exit = text::Error::New("exit status 1", text::ErrorKind::kExit);
  EXPECT_TRUE(start.IsStartFailure());
  EXPECT_FALSE(start.IsExitFailure());
  EXPECT_TRUE(exit.IsExitFailure());
  // Presence hangs on the kind and not on the message, so an empty message still counts as an
  // error. The conversion is explicit, hence the direct call of the operator.
  EXPECT_TRUE(text::Error::New("").operator bool());
}

// The inputs leave zero, one and two bytes over after the last full group of three. The final one
// has bytes above 0x7F and a NUL, which would go wrong if bytes were widened as signed values or
// the text ended at the NUL.
TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::Base64(c.bytes), c.text);
    EXPECT_EQ(text::Base64Decode(c.text), c.bytes);
  }
}

TEST(Base64, DecodesUnpaddedAndRefusesWhatIsNotBase64) {
  EXPECT_EQ(text::Base64Decode("Zg"), "f");
  EXPECT_EQ(text::Base64Decode("Zm8"), "fo");
  // "Z" has too few bits for a byte. "Z===" and "====" still hold a = after two have been
  // stripped, and "Zg=x" has one in the middle. The blank and the - are outside the standard
  // alphabet.
  for (const char* bad : {"Z", "Zg=x", "Z===", "====", "a b=", "Zm9v-A=="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(text::Base64Decode(bad), std::nullopt);
  }
}

}  // namespace
