// sim::EvalJsonPath on an arbitrary template and document. The input is the
// template, a NUL byte, then the JSON text; inputs whose JSON does not parse
// are skipped, since kubectl never hands the printer anything but a decoded object.
// No crash, exception, hang or UB; beyond that, a failed parse prints nothing
// and a template without actions prints itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sim/kubectl/jsonpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view tmpl = in.substr(0, nul);
  nlohmann::json doc = nlohmann::json::parse(in.substr(nul + 1), nullptr, false);
  if (doc.is_discarded()) return 0;

  sim::JsonPathResult r = sim::EvalJsonPath(tmpl, doc);
  if (r.err && !r.out.empty()) {
    std::fprintf(stderr, "jsonpath_fuzz: output next to an error\n");
    std::abort();
  }
  if (tmpl.find('{') == std::string_view::npos && (r.err || r.out != tmpl)) {
    std::fprintf(stderr, "jsonpath_fuzz: a template without actions did not print itself\n");
    std::abort();
  }
  return 0;
}
