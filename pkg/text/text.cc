/*
 * Builds and decodes the text that messages and payloads are made of: quoting, trimming, joining,
 * removing, indenting, errno wording and base64. Quote drives the helpers above it, decoding one
 * sequence at a time and choosing between a plain copy, a named escape and a numeric one. Both
 * base64 directions index one shared alphabet, which keeps them inverse to each other. TrimSpace
 * returns a view into its argument, so the argument must outlive the result; the other functions
 * return text of their own.
 */
#include "pkg/text/text.h"

#include <string.h>

#include <cstdint>
#include <string>

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  // The cast matters where char is signed: a byte such as 0xE2 would turn negative and pass the
  // test for ASCII.
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t r, min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // A value below min was written with more bytes than it needs: C0 AF gives 0x2F, under 0x80, and
  // is refused. Lead bytes F5 to F7 fit the masks above and are caught by the upper bound.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// The code points above ASCII that are not printable in the usual sense:
// C1 controls, format characters and non-characters that a reader cannot see.
bool IsPrintable(uint32_t r) {
  // Quote deals with the named controls before it asks, so what is refused here ends as a numeric
  // escape.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xAD:    // soft hyphen
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // byte order mark
    case 0xFFFE:
    case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      // Steps over one byte, not the whole broken sequence, so a valid character right after it is
      // still found.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string RemoveAll(std::string_view s, std::string_view what) {
  // An empty text is found at pos itself, so the loop below would not move on.
  if (what.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // The search goes on in the source, not in the output, so text that comes together by a removal
  // stays: taking ab out of aabb leaves ab.
  for (size_t hit; (hit = s.find(what, pos)) != std::string_view::npos; pos = hit + what.size()) {
    out.append(s.substr(pos, hit - pos));
  }
  out.append(s.substr(pos));
  return out;
}

std::string Indent(std::string_view s, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    out += prefix;
    out.append(s.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string ErrnoText(int err) {
  // strerrordesc_np, unlike strerror, gives no "Unknown error N" text to undo.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  std::string s(desc);
  if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // n holds up to three bytes in 24 bits, missing ones as zero: "fo" gives 0x666F00, whose first
    // groups 25, 38 and 60 are Z, m and 8, and = fills the fourth place.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[n >> 18 & 63];
    out += kBase64[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kBase64[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view s) {
  if (s.size() % 4 == 0) {
    // At most two signs come off, and just from a length that is a multiple of four; a further =
    // stays and fails the alphabet search.
    for (int pad = 0; pad < 2 && !s.empty() && s.back() == '='; ++pad) s.remove_suffix(1);
  }
  // One character beyond a multiple of four carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    size_t v = kBase64.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Bits shifted out at the top of acc were used already: at most 12 low bits are still waiting.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace text
