// utils::StripColour against its contract: the same text as one
// RE2::GlobalReplace pass of "\x1b\[[0-9;]*m" with "". One pass, not "no colour
// left": removing "\x1b[m" from "\x1b[\x1b[mm" joins a new sequence, and a second
// pass would take bytes the log really contained.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test/utils/ansi.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in, const std::string& got,
                       const std::string& want) {
  std::fprintf(stderr, "strip_colour_fuzz: %s\n  input %zu bytes, got %zu, want %zu\n", what,
               in.size(), got.size(), want.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 colour("\\x1b\\[[0-9;]*m");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string got = utils::StripColour(in);

  std::string want(in);
  RE2::GlobalReplace(&want, colour, "");
  if (got != want) Fail("differs from one GlobalReplace pass", in, got, want);
  if (got.size() > in.size()) Fail("output longer than input", in, got, want);
  if (in.find('\x1b') == std::string_view::npos && got != in) {
    Fail("changed a text without ESC", in, got, want);
  }
  return 0;
}
