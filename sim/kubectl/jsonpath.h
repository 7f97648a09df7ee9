// kubectl's `-o jsonpath=TEMPLATE` printer, for the subset that scripts use:
// literal text kept as is, `{.a.b}` fields, `[N]` indexes (negative from the end),
// `[*]` and `.*` wildcards. Missing keys print nothing, as with kubectl's default.
// Strings print raw; numbers, booleans, lists and maps print as compact JSON;
// several results of one expression are separated by one blank.
//
// Example:
//   sim::EvalJsonPath("'{.status.phase}'", obj).out == "'Ready'"
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/text/error.h"

namespace sim {

struct JsonPathResult {
  std::string out;
  text::Error err;  // the template cannot be parsed: kubectl's "error parsing jsonpath"
};

[[nodiscard]] JsonPathResult EvalJsonPath(std::string_view tmpl, const nlohmann::json& root);

}  // namespace sim
