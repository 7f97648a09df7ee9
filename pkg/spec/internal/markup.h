// Markup escaping shared by the HTML page and the JUnit XML report, which
// differ only in a few characters. Only pkg/spec includes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace spec::internal {

enum class Markup {
  // & < > " ' as entities (' as &#39;); every other byte as is.
  kHtml,
  // ' as &apos;, tab, line feed and carriage return as character references,
  // and what XML 1.0 cannot hold (control bytes, invalid UTF-8, U+FFFE,
  // U+FFFF) as a visible \xNN, so the file always parses.
  kXmlAttribute,
  // As kXmlAttribute, but tabs and line feeds kept as they are.
  kXmlText,
};

// Appends `s` escaped for `mode`; empty input appends nothing.
void AppendEscaped(std::string& out, std::string_view s, Markup mode);
std::string Escaped(std::string_view s, Markup mode);

// Length of the valid UTF-8 sequence of two bytes or more at s[i], or 0 (also
// for ASCII). `forXml` also refuses U+FFFE and U+FFFF.
size_t Utf8Length(std::string_view s, size_t i, bool forXml = false);

}  // namespace spec::internal
