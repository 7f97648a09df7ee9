#include "test/utils/ansi.h"

#include <re2/re2.h>

#include <cstring>

namespace utils {

std::string StripColour(std::string_view s) {
  // The expression "\x1b\[[0-9;]*m", taken as runs so that the many adjacent
  // sequences of a coloured log cost one match each. Compiled once.
  static const RE2 colourRun("(?:\\x1b\\[[0-9;]*m)+");

  // RE2::GlobalReplace pays a full unanchored search per match, which held a
  // densely coloured log to about 65 MB/s; every match starts with ESC, so we
  // find those with memchr and let RE2 match anchored there. Same leftmost,
  // non-overlapping matches, several times faster, still one linear pass: an
  // attempt never reads past the next ESC unless it matched up to there.
  std::string out;
  out.reserve(s.size());
  const re2::StringPiece text(s.data(), s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const void* hit = std::memchr(s.data() + pos, '\x1b', s.size() - pos);
    if (hit == nullptr) {
      out.append(s.data() + pos, s.size() - pos);
      break;
    }
    const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    out.append(s.data() + pos, esc - pos);
    re2::StringPiece match;
    if (colourRun.Match(text, esc, s.size(), RE2::ANCHOR_START, &match, 1)) {
      pos = esc + match.size();
    } else {
      out.push_back('\x1b');
      pos = esc + 1;
    }
  }
  return out;
}

}  // namespace utils
