/*
 * Judges whether a text is well-formed XML and, separately, decodes references so that messages
 * can be searched for. The check first validates the encoding and characters of the whole input,
 * then walks it with a recursive descent parser whose steps share one cursor. A step that can fail
 * returns an empty string on success or a message with the offset and nearby text, and the first
 * message ends the check. The decoder is lenient: it judges nothing and copies whatever it cannot
 * decode.
 */
#include "test/drills/xml_check.h"

#include <cctype>
#include <cstdint>
#include <set>
#include <string>

namespace drills {
namespace {

// One checker serves one Check(), because the cursor only moves forward. It holds a view, so the
// caller's bytes must outlive it.
class XmlChecker {
 public:
  explicit XmlChecker(std::string_view s) : s_(s) {}

  std::string Check() {
    if (std::string err = Characters(); !err.empty()) return err;
    if (!Take("<?xml ")) return Here("no XML declaration");
    size_t end = s_.find("?>", i_);
    if (end == std::string_view::npos) return Here("unterminated declaration");
    i_ = end + 2;
    Misc();
    if (!Peek('<')) return Here("no root element");
    if (std::string err = Element(0); !err.empty()) return err;
    Misc();
    if (i_ != s_.size()) return Here("content after the root element");
    return "";
  }

 private:
  // Valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF) and
  // only the characters XML 1.0 allows.
  std::string Characters() {
    for (size_t i = 0; i < s_.size();) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so 3 bytes. A stray
      // continuation byte such as 0x80 matches no pattern and gets 0.
      int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > s_.size()) return At(i, "invalid UTF-8");
      // Keeps the payload bits of the lead byte, with mask 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
      // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
      uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s_[i + k]);
        if ((cc >> 6) != 2) return At(i, "invalid UTF-8");
        cp = (cp << 6) | (cc & 0x3f);
      }
      // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to
      // 0x2F, below 0x80, and is refused as overlong.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return At(i, "invalid UTF-8");
      }
      if ((cp < 0x20 && cp != 0x9 && cp != 0xa && cp != 0xd) || cp == 0xfffe || cp == 0xffff) {
        return At(i, CharError(cp));
      }
      i += len;
    }
    return "";
  }

  static std::string CharError(uint32_t cp) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "character U+%04X not allowed", cp);
    return buf;
  }

  std::string At(size_t i, const std::string& what) const {
    // Shows up to 30 bytes before the offset and 30 from it on. Bytes outside printable ASCII are
    // written as \xNN, so a broken report cannot garble the message.
    size_t from = i < 30 ? 0 : i - 30;
    std::string near;
    for (char c : s_.substr(from, 60)) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7f) {
        near += c;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", u);
        near += buf;
      }
    }
    return what + " at offset " + std::to_string(i) + " near \"" + near + "\"";
  }
  std::string Here(const std::string& what) const { return At(i_, what); }

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Moves the cursor only on a full match, so callers can try one token after another.
  bool Take(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  void Space() {
    while (i_ < s_.size() && std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos)
      ++i_;
  }
  // Comments and blanks around the root.
  void Misc() {
    for (;;) {
      Space();
      if (!Take("<!--")) return;
      size_t end = s_.find("-->", i_);
      i_ = end == std::string_view::npos ? s_.size() : end + 3;
    }
  }

  // Accepts ASCII names only and writes the result only on success. The casts matter because
  // isalpha and isdigit are undefined for negative char values.
  std::string Name(std::string* name) {
    size_t start = i_;
    auto first = [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    };
    auto rest = [&](char c) {
      return first(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    if (i_ >= s_.size() || !first(s_[i_])) return Here("bad name");
    while (i_ < s_.size() && rest(s_[i_])) ++i_;
    *name = std::string(s_.substr(start, i_ - start));
    return "";
  }

  std::string Reference() {
    size_t semi = s_.find(';', i_);
    if (semi == std::string_view::npos || semi - i_ > 10) return Here("bad reference");
    std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
    static const std::set<std::string_view> named = {"amp", "lt", "gt", "quot", "apos"};
    bool ok = named.count(ref) > 0;
    if (!ok && ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The empty test comes first because end is still null when there are no digits. The ranges
      // match those for raw characters, so a reference to 0x1b is refused like the byte itself.
      ok = !digits.empty() && *end == '\0' &&
           (cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
            (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff));
    }
    if (!ok) return Here("bad reference");
    i_ = semi + 1;
    return "";
  }

  std::string Attributes(bool* empty) {
    std::set<std::string> seen;
    for (;;) {
      size_t before = i_;
      Space();
      if (Take("/>")) {
        *empty = true;
        return "";
      }
      if (Take(">")) {
        *empty = false;
        return "";
      }
      // The tag's ends were tried above, so an attribute must follow, and the cursor has moved
      // only if a blank came first: x="1"y="2" stops here.
      if (i_ == before) return Here("no blank before an attribute");
      std::string name;
      if (std::string err = Name(&name); !err.empty()) return err;
      if (!seen.insert(name).second) return Here("repeated attribute " + name);
      Space();
      if (!Take("=")) return Here("attribute without value");
      Space();
      if (!Peek('"') && !Peek('\'')) return Here("unquoted attribute");
      char q = s_[i_++];
      while (i_ < s_.size() && s_[i_] != q) {
        if (s_[i_] == '<') return Here("'<' in an attribute");
        if (s_[i_] == '&') {
          if (std::string err = Reference(); !err.empty()) return err;
        } else {
          ++i_;
        }
      }
      if (!Take(std::string_view(&q, 1))) return Here("unterminated attribute");
    }
  }

  std::string Element(int depth) {
    // Depth starts at 0, so 65 nested elements pass and the next is refused, which bounds the
    // recursion.
    if (depth > 64) return Here("nesting too deep");
    ++i_;  // '<'
    std::string name;
    if (std::string err = Name(&name); !err.empty()) return err;
    bool empty = false;
    if (std::string err = Attributes(&empty); !err.empty()) return err;
    if (empty) return "";
    for (;;) {
      if (i_ >= s_.size()) return Here("unclosed <" + name + ">");
      // The longer tokens that begin with '<' are tried before the bare '<', which would take them
      // for a child element and fail on its name.
      if (Take("</")) {
        std::string closing;
        if (std::string err = Name(&closing); !err.empty()) return err;
        Space();
        if (closing != name || !Take(">")) return Here("</" + closing + "> closes <" + name + ">");
        return "";
      }
      if (Take("<!--")) {
        size_t end = s_.find("-->", i_);
        if (end == std::string_view::npos) return Here("unterminated comment");
        i_ = end + 3;
      } else if (Take("<![CDATA[")) {
        size_t end = s_.find("]]>", i_);
        if (end == std::string_view::npos) return Here("unterminated CDATA");
        i_ = end + 3;
      } else if (Peek('<')) {
        if (std::string err = Element(depth + 1); !err.empty()) return err;
      } else if (Peek('&')) {
        if (std::string err = Reference(); !err.empty()) return err;
      } else if (s_.substr(i_, 3) == "]]>") {
        return Here("']]>' in text");
      } else {
        // Stepping by single bytes works even inside a multi-byte character, whose bytes are all
        // 0x80 or above and so never look like markup.
        ++i_;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Makes one pass and never rescans its output, so an escaped ampersand followed by "lt;" ends as
// the four characters of that entity, not as '<'. Tags stay in place.
std::string XmlDecoded(std::string_view xml) {
  static const std::pair<std::string_view, char> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < xml.size();) {
    bool done = false;
    if (xml[i] == '&') {
      for (const auto& [entity, c] : named) {
        if (xml.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          done = true;
          break;
        }
      }
      size_t semi = xml.find(';', i);
      if (!done && xml.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i < 8) {
        std::string digits(xml.substr(i + 2, semi - i - 2));
        bool hex = !digits.empty() && digits[0] == 'x';
        unsigned long cp = std::strtoul(digits.c_str() + (hex ? 1 : 0), nullptr, hex ? 16 : 10);
        // Zero is also what strtoul gives for digits it cannot read, so such a reference is copied
        // as it stands, as is one beyond ASCII.
        if (cp > 0 && cp < 0x80) {
          out += static_cast<char>(cp);
          i = semi + 1;
          done = true;
        }
      }
    }
    if (!done) out += xml[i++];
  }
  return out;
}

::testing::AssertionResult WellFormedXml(std::string_view xml) {
  std::string err = XmlChecker(xml).Check();
  if (err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not well-formed XML: " << err;
}

}  // namespace drills
