/*
 * Fills a kubectl-style template such as "phase: {.status.phase}" from a JSON document.
 * EvalJsonPath copies the text outside braces and hands each expression to ParseSteps, which turns
 * it into a list of steps; Walk then applies them from the root and returns pointers into the
 * document, so root must outlive their use. Syntax errors are reported, while a path that matches
 * nothing adds no text.
 */
#include "sim/kubectl/jsonpath.h"

#include <charconv>
#include <vector>

namespace sim {
namespace {

using nlohmann::json;

// One move down the document. The kind decides which member counts: field for kField, index for
// kIndex, neither for kWildcard.
struct Step {
  enum Kind { kField, kIndex, kWildcard } kind;
  std::string field;
  long index = 0;
};

// Splits ".a.b[0][*].c" into steps; an empty string is an error.
text::Error ParseSteps(std::string_view expr, std::vector<Step>& steps) {
  if (expr.empty()) return text::Errorf("empty expression");
  // The root sign is optional. A lone "$" leaves no steps, and the result is the whole document.
  if (expr.front() == '$') expr.remove_prefix(1);
  size_t i = 0;
  while (i < expr.size()) {
    char c = expr[i];
    if (c == '.') {
      size_t j = i + 1;
      while (j < expr.size() && expr[j] != '.' && expr[j] != '[') ++j;
      std::string_view name = expr.substr(i + 1, j - i - 1);
      if (name == "*") {
        steps.push_back({Step::kWildcard, "", 0});
      } else if (!name.empty()) {
        steps.push_back({Step::kField, std::string(name), 0});
      } else if (j < expr.size() && expr[j] == '.') {
        return text::Errorf("recursive descent is not supported");
      }
      i = j;
    } else if (c == '[') {
      size_t close = expr.find(']', i);
      if (close == std::string_view::npos) return text::Errorf("unterminated array");
      std::string_view inner = expr.substr(i + 1, close - i - 1);
      if (inner == "*") {
        steps.push_back({Step::kWildcard, "", 0});
      } else if (inner.size() >= 2 && (inner.front() == '\'' || inner.front() == '"') &&
                 inner.back() == inner.front()) {
        // The quoted form reaches keys that contain a dot, as in ['a.b'].
        steps.push_back({Step::kField, std::string(inner.substr(1, inner.size() - 2)), 0});
      } else {
        long n = 0;
        auto [p, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
        // The number must fill the brackets: "1:3" stops at the colon and is refused rather than
        // read as 1.
        if (ec != std::errc() || p != inner.data() + inner.size()) {
          return text::Errorf("unsupported array subscript [{}]", inner);
        }
        steps.push_back({Step::kIndex, "", n});
      }
      i = close + 1;
    } else {
      return text::Errorf("unrecognized identifier {}", expr.substr(i));
    }
  }
  return {};
}

// Each step replaces the current matches with theirs. Values of the wrong type or without the
// field drop out silently.
std::vector<const json*> Walk(const json& root, const std::vector<Step>& steps) {
  std::vector<const json*> cur = {&root};
  for (const Step& s : steps) {
    std::vector<const json*> next;
    for (const json* v : cur) {
      switch (s.kind) {
        case Step::kField:
          if (v->is_object() && v->contains(s.field)) next.push_back(&(*v)[s.field]);
          break;
        case Step::kIndex:
          if (v->is_array()) {
            // Negative indexes count from the end: -1 in an array of three gives 2, while -4 gives
            // -1 and matches nothing.
            long n = s.index < 0 ? static_cast<long>(v->size()) + s.index : s.index;
            if (n >= 0 && n < static_cast<long>(v->size())) next.push_back(&(*v)[n]);
          }
          break;
        case Step::kWildcard:
          if (v->is_array() || v->is_object()) {
            for (const json& item : *v) next.push_back(&item);
          }
          break;
      }
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

JsonPathResult EvalJsonPath(std::string_view tmpl, const json& root) {
  JsonPathResult r;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      r.out.append(tmpl.substr(i));
      break;
    }
    r.out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) {
      // Text already copied is discarded, so an error never comes with partial output.
      r.out.clear();
      r.err = text::Errorf("error parsing jsonpath {}, unclosed action", tmpl);
      return r;
    }
    std::vector<Step> steps;
    std::string_view expr = tmpl.substr(open + 1, close - open - 1);
    if (text::Error e = ParseSteps(expr, steps)) {
      r.out.clear();
      r.err = text::Errorf("error parsing jsonpath {}, {}", tmpl, e);
      return r;
    }
    bool first = true;
    for (const json* v : Walk(root, steps)) {
      if (!first) r.out += ' ';
      first = false;
      // Strings go out without quotes, everything else as compact JSON. Several matches are
      // separated by one blank.
      r.out += v->is_string() ? v->get<std::string>() : v->dump();
    }
    i = close + 1;
  }
  return r;
}

}  // namespace sim
