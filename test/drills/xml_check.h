// The checker the drills trust to judge a JUnit report: a strict
// well-formedness check and an entity-decoded view for finding messages.
//
// Example:
//   EXPECT_TRUE(drills::WellFormedXml(junit));
//   EXPECT_NE(drills::XmlDecoded(junit).find("interrupted by SIGINT"), std::string::npos);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace drills {

// A strict check that `xml` is one well-formed document: declaration, one root
// element, balanced tags, quoted attributes, known entities only, valid UTF-8
// and no byte XML 1.0 cannot carry.
::testing::AssertionResult WellFormedXml(std::string_view xml);

// The text of `xml` with the five named entities and numeric references to
// ASCII characters decoded, for finding a message whatever the escaping.
std::string XmlDecoded(std::string_view xml);

}  // namespace drills
