// Markup escaping for the HTML and XML reports.
#include "pkg/spec/internal/markup.h"

#include <fmt/format.h>

namespace spec::internal {

// The caller must pass i < s.size(), since s[i] is read before any length check.
size_t Utf8Length(std::string_view s, size_t i, bool forXml) {
  auto b = static_cast<unsigned char>(s[i]);
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin overlong ASCII, so
  // these give 0.
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3, 4. C3 A9
  // gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Two-byte forms need no test here, as a lead of 0xC2 or more already yields at least 0x80.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  bool notXml = forXml && (cp == 0xFFFE || cp == 0xFFFF);
  if (overlong || surrogate || notXml || cp > 0x10FFFF) return 0;
  return len;
}

void AppendEscaped(std::string& out, std::string_view s, Markup mode) {
  const bool xml = mode != Markup::kHtml;
  const bool attribute = mode == Markup::kXmlAttribute;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (xml && b >= 0x80) {
      size_t len = Utf8Length(s, i, true);
      if (len == 0) {
        // Only one byte is consumed, so a refused U+FFFE comes out as three escapes, its
        // continuation bytes failing in turn.
        out += fmt::format("\\x{:02x}", b);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (b) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += xml ? "&apos;" : "&#39;";
        break;
      case '\n':
        // An XML parser turns a literal line feed or tab in an attribute into a space; a reference
        // survives.
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\r':
        out += xml ? "&#13;" : "\r";
        break;
      default:
        if (xml && b < 0x20) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out += static_cast<char>(b);
        }
    }
  }
}

std::string Escaped(std::string_view s, Markup mode) {
  std::string out;
  out.reserve(s.size() + 16);
  AppendEscaped(out, s, mode);
  return out;
}

}  // namespace spec::internal
