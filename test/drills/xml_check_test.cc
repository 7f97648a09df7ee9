// The drills call a JUnit report good only when this checker says so, so it
// must turn away each way a report can come out broken.
#include "test/drills/xml_check.h"

#include <gtest/gtest.h>

#include <string>

namespace drills {
namespace {

// Put before the cases that are not about the declaration, so that the damage itself is what gets
// refused.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(WellFormedXml, AcceptsAReportAndRejectsEachKindOfDamage) {
  // Packs many legal forms into one document: named, hex and decimal references, both quote
  // styles, two- and three-byte UTF-8, raw markup inside CDATA and a self-closing tag.
  const std::string good = kDecl +
                           "<testsuites tests=\"1\">\n"
                           "  <testsuite name=\"e2e suite\">\n"
                           "    <testcase name=\"a &amp; b &#x41; &#9;\">\n"
                           "      <error message=\"interrupted by SIGINT\" type='interrupted'>"
                           "&lt;tail&gt; \xc3\xa9 \xe2\x9c\x85<![CDATA[ <raw> ]]></error>\n"
                           "      <skipped/>\n"
                           "    </testcase>\n"
                           "  </testsuite>\n"
                           "</testsuites>\n";
  EXPECT_TRUE(WellFormedXml(good));
  // A reference cannot smuggle in what XML 1.0 forbids as a raw byte.
  std::string escapedEsc = good;
  // Both references are 6 characters long, so the copy differs from the good report in this one
  // spot.
  escapedEsc.replace(escapedEsc.find("&#x41;"), 6, "&#x1b;");
  EXPECT_TRUE(WellFormedXml(kDecl + "<!-- c --><a/>\n<!-- after -->\n"));

  struct Case {
    const char* name;
    std::string xml;
  };
  // In the truncated UTF-8 case E2 promises 3 bytes, but the third is '<', whose top bits are not
  // those of a continuation byte.
  const Case cases[] = {
      {"character reference to ESC", escapedEsc},
      {"no declaration", "<a/>"},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"mismatched tag", kDecl + "<a><b></a></b>"},
      {"two roots", kDecl + "<a/><b/>"},
      {"text after root", kDecl + "<a/>x"},
      {"unquoted attribute", kDecl + "<a x=1/>"},
      {"repeated attribute", kDecl + "<a x=\"1\" x=\"2\"/>"},
      {"'<' in attribute", kDecl + "<a x=\"<\"/>"},
      {"bare ampersand", kDecl + "<a>fish & chips</a>"},
      {"unknown entity", kDecl + "<a>&nbsp;</a>"},
      {"raw control byte", kDecl + "<a>\x01</a>"},
      {"raw ESC of a colour code", kDecl + "<a>\x1b[31m</a>"},
      {"invalid UTF-8", kDecl + "<a>\xff</a>"},
      {"overlong UTF-8", kDecl + "<a>\xc0\xaf</a>"},
      {"UTF-8 surrogate", kDecl + "<a>\xed\xa0\x80</a>"},
      {"truncated UTF-8", kDecl + "<a>\xe2\x9c</a>"},
      {"']]>' in text", kDecl + "<a>]]></a>"},
      {"unterminated comment", kDecl + "<a><!-- </a>"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output; EXPECT then lets the loop go on to the rest.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WellFormedXml(c.xml));
  }
}

TEST(XmlDecoded, FindsMessagesWhateverTheEscaping) {
  EXPECT_EQ(XmlDecoded("the suite&apos;s &quot;limit&quot; &lt;15s&gt; &amp;&#10;&#x41;&#9;"),
            "the suite's \"limit\" <15s> &\nA\t");
  // Nothing here is decodable, so the input comes back byte for byte: an unknown name, a bare
  // ampersand, a code point beyond ASCII and raw UTF-8.
  EXPECT_EQ(XmlDecoded("&unknown; & &#xffff; \xc3\xa9"), "&unknown; & &#xffff; \xc3\xa9");
}

}  // namespace
}  // namespace drills
