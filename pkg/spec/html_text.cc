// Child output as HTML text: markup escaped, colour sequences rendered as
// spans, every other control byte and every invalid UTF-8 byte shown as a
// visible \xNN, so no output can open an element or run a script.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "pkg/spec/internal/html.h"
#include "pkg/spec/internal/markup.h"

namespace spec::internal {
namespace {

void Visible(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "<span class=\"ctl\">\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
  out += "</span>";
}

// The colour state of SGR sequences; -1 is the default colour.
struct Sgr {
  int fg = -1, bg = -1;  // 0..255
  bool bold = false, dim = false, italic = false, underline = false;
  bool operator==(const Sgr&) const = default;
};

std::string Rgb256(int n) {
  // xterm's 256 colours: 16 named, a 6x6x6 cube, 24 greys.
  static constexpr std::array<const char*, 16> kNamed = {
      "#000000", "#cd3131", "#0dbc79", "#b5a000", "#2472c8", "#bc3fbc", "#11a8cd", "#a0a0a0",
      "#666666", "#f14c4c", "#23d18b", "#d5c400", "#3b8eea", "#d670d6", "#29b8db", "#e5e5e5"};
  if (n < 16) return kNamed[static_cast<size_t>(n)];
  if (n < 232) {
    int i = n - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
    return fmt::format("#{:02x}{:02x}{:02x}", level(i / 36), level(i / 6 % 6), level(i % 6));
  }
  int g = 8 + (n - 232) * 10;
  return fmt::format("#{:02x}{:02x}{:02x}", g, g, g);
}

// Applies "1;31" and the like; unknown codes are ignored.
void ApplySgr(Sgr& st, std::string_view params) {
  std::vector<int> codes;
  int cur = 0;
  bool any = false;
  for (char ch : params) {
    if (ch >= '0' && ch <= '9') {
      cur = std::min(cur * 10 + (ch - '0'), 100000);
      any = true;
    } else {  // ';' or ':'
      codes.push_back(any ? cur : 0);
      cur = 0;
      any = false;
    }
  }
  codes.push_back(any ? cur : 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    int c = codes[i];
    if (c == 0) {
      st = Sgr{};
    } else if (c == 1) {
      st.bold = true;
    } else if (c == 2) {
      st.dim = true;
    } else if (c == 3) {
      st.italic = true;
    } else if (c == 4) {
      st.underline = true;
    } else if (c == 22) {
      st.bold = st.dim = false;
    } else if (c == 23) {
      st.italic = false;
    } else if (c == 24) {
      st.underline = false;
    } else if (c >= 30 && c <= 37) {
      st.fg = c - 30;
    } else if (c >= 90 && c <= 97) {
      st.fg = c - 90 + 8;
    } else if (c >= 40 && c <= 47) {
      st.bg = c - 40;
    } else if (c >= 100 && c <= 107) {
      st.bg = c - 100 + 8;
    } else if (c == 39) {
      st.fg = -1;
    } else if (c == 49) {
      st.bg = -1;
    } else if ((c == 38 || c == 48) && i + 2 < codes.size() && codes[i + 1] == 5) {
      int n = std::clamp(codes[i + 2], 0, 255);
      (c == 38 ? st.fg : st.bg) = n;
      i += 2;
    } else if ((c == 38 || c == 48) && i + 4 < codes.size() && codes[i + 1] == 2) {
      // Truecolour is brought to the nearest cube colour: one palette to escape.
      auto q = [](int v) { return std::clamp(v, 0, 255) * 5 / 255; };
      int n = 16 + 36 * q(codes[i + 2]) + 6 * q(codes[i + 3]) + q(codes[i + 4]);
      (c == 38 ? st.fg : st.bg) = n;
      i += 4;
    }
  }
}

void OpenSpan(std::string& out, const Sgr& st) {
  out += "<span style=\"";
  if (st.fg >= 0) out += "color:" + Rgb256(st.fg) + ";";
  if (st.bg >= 0) out += "background:" + Rgb256(st.bg) + ";";
  if (st.bold) out += "font-weight:bold;";
  if (st.dim) out += "opacity:.7;";
  if (st.italic) out += "font-style:italic;";
  if (st.underline) out += "text-decoration:underline;";
  out += "\">";
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  AppendEscaped(out, s, Markup::kHtml);
}

std::string HtmlEscape(std::string_view s) { return Escaped(s, Markup::kHtml); }

void AppendTerminalText(std::string& out, std::string_view s) {
  Sgr st;
  bool open = false;
  size_t i = 0;
  while (i < s.size()) {
    // Plain runs are the common case: copy them in one go.
    size_t j = i;
    while (j < s.size()) {
      auto b = static_cast<unsigned char>(s[j]);
      if (b < 0x20 || b >= 0x7F || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n' || b == '\t') {
      out += static_cast<char>(b);
      ++i;
    } else if (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;  // CRLF reads as a line feed
    } else if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      // A CSI sequence: parameters, intermediates, one final byte.
      size_t k = i + 2;
      while (k < s.size() && s[k] >= 0x30 && s[k] <= 0x3F) ++k;
      size_t paramsEnd = k;
      while (k < s.size() && s[k] >= 0x20 && s[k] <= 0x2F) ++k;
      if (k >= s.size() || s[k] < 0x40 || s[k] > 0x7E) {
        Visible(out, b);  // torn: show the escape, keep the rest as text
        ++i;
        continue;
      }
      if (s[k] == 'm' && paramsEnd == k) {
        Sgr next = st;
        ApplySgr(next, s.substr(i + 2, paramsEnd - i - 2));
        if (!(next == st)) {
          if (open) out += "</span>";
          st = next;
          open = !(st == Sgr{});
          if (open) OpenSpan(out, st);
        }
      }
      // Cursor moves and the like mean nothing on a page: dropped.
      i = k + 1;
    } else if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) {
        Visible(out, b);
      } else {
        AppendHtmlEscaped(out, s.substr(i, 1));
      }
      ++i;
    } else if (size_t len = Utf8Length(s, i); len > 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      Visible(out, b);
      ++i;
    }
  }
  if (open) out += "</span>";
}

std::string TerminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  AppendTerminalText(out, s);
  return out;
}

}  // namespace spec::internal
