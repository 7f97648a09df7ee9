/*
 * Words the decoder's errors and puts the key path in front of them. The path is a chain of Path
 * steps linked from the innermost value up to the root, which Render turns into text.
 */
#include "pkg/jsonform/jsonform.h"

#include <fmt/format.h>

namespace jsonform::internal {

namespace {

// "a.b[2].c: <message>", or the bare message at the document's root.
text::Error At(const Path& path, std::string message) {
  std::string where = Render(path);
  if (where.empty()) return text::Error::New(std::move(message));
  return text::Errorf("{}: {}", where, message);
}

}  // namespace

std::string Render(const Path& path) {
  // Parent links run from leaf to root, so the steps are collected first and written in reverse:
  // root, a, b, index 2, c gives "a.b[2].c".
  std::vector<const Path*> steps;
  for (const Path* p = &path; p != nullptr; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path& step = **it;
    if (step.isIndex) {
      // The root has neither key nor parent and adds nothing, which is how At recognizes a
      // root-level error.
      out += fmt::format("[{}]", step.index);
    } else if (!step.key.empty() || step.parent != nullptr) {
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

text::Error TypeError(const Path& path, std::string_view want, const nlohmann::json& got) {
  return At(path, fmt::format("expected {}, got {}", want, got.type_name()));
}

text::Error RangeError(const Path& path, const nlohmann::json& got, int bits) {
  return At(path, fmt::format("value {} out of range for {}-bit integer", got.dump(), bits));
}

text::Error FractionError(const Path& path, double got) {
  return At(path, fmt::format("expected integer, got fractional number {}", got));
}

text::Error InexactError(const Path& path, double got) {
  return At(path, fmt::format("expected integer, got inexact number {}", got));
}

}  // namespace jsonform::internal
