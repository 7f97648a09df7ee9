#include "pkg/spec/internal/markup.h"

#include <gtest/gtest.h>

namespace spec::internal {
namespace {

// The three modes share one loop; each byte class must still come out the way
// its own format needs it.
TEST(Escaped, EachModeTreatsQuotesWhitespaceAndBadBytesItsOwnWay) {
  // quote, tab, line feed, CR, a control byte, U+FFFE, a stray byte, é, markup
  const std::string in = "'\t\n\r\x01\xef\xbf\xbe\xff\xc3\xa9<&>\"";
  struct Case {
    const char* name;
    Markup mode;
    std::string want;
  } cases[] = {
      {"html", Markup::kHtml, "&#39;\t\n\r\x01\xef\xbf\xbe\xff\xc3\xa9&lt;&amp;&gt;&quot;"},
      {"xml attribute", Markup::kXmlAttribute,
       "&apos;&#9;&#10;&#13;\\x01\\xef\\xbf\\xbe\\xff\xc3\xa9&lt;&amp;&gt;&quot;"},
      {"xml text", Markup::kXmlText,
       "&apos;\t\n&#13;\\x01\\xef\\xbf\\xbe\\xff\xc3\xa9&lt;&amp;&gt;&quot;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(in, c.mode), c.want);
  }
}

}  // namespace
}  // namespace spec::internal
