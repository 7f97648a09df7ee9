/*
 * Pins the template printer to exact output strings. The first test runs a table of templates
 * against one shared object holding maps, lists, a number and a boolean, and wants no error from
 * any of them. The second feeds malformed templates to an empty object and wants an error with no
 * partial output.
 */
#include "sim/kubectl/jsonpath.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using nlohmann::json;

TEST(EvalJsonPath, PrintsLikeKubectl) {
  // The js delimiter is needed because the second command contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  json obj = json::parse(R"js({
    "metadata": {"name": "fs", "labels": {"app": "x"}},
    "status": {"phase": "Ready", "replicas": 2, "ok": true,
               "applied": {"services": {"registry": {"local": {"path": "r.db"}}}},
               "conditions": [{"type": "A", "status": "True"}, {"type": "B", "status": "False"}],
               "commands": ["wexel apply", "wexel materialize-incremental $(date -u +'%Y')"]}})js");
  struct Case {
    const char* name;
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"plain field", "{.status.phase}", "Ready"},
      {"literal text outside braces is kept", "'{.status.phase}'", "'Ready'"},
      {"map as compact JSON", "'{.status.applied.services.registry}'",
       R"('{"local":{"path":"r.db"}}')"},
      {"list as compact JSON", "{.status.commands}",
       R"js(["wexel apply","wexel materialize-incremental $(date -u +'%Y')"])js"},
      {"number and boolean", "{.status.replicas} {.status.ok}", "2 true"},
      {"index", "{.status.conditions[1].type}", "B"},
      {"negative index", "{.status.conditions[-1].status}", "False"},
      {"wildcard joins with blanks", "{.status.conditions[*].type}", "A B"},
      {"quoted key", "{.metadata.labels['app']}", "x"},
      {"missing key prints nothing", "[{.status.nothing.here}]", "[]"},
      {"index out of range prints nothing", "{.status.conditions[5].type}", ""},
      {"no braces at all", "plain", "plain"},
      {"two expressions", "{.metadata.name}/{.status.phase}", "fs/Ready"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since every row fails at the same two lines.
    SCOPED_TRACE(c.name);
    JsonPathResult r = EvalJsonPath(c.tmpl, obj);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.want);
  }
}

// The object is empty, yet a missing key is no error, so each refusal has to come from the
// template itself.
TEST(EvalJsonPath, RejectsWhatItCannotParse) {
  for (const char* tmpl : {"{.status.phase", "{status}", "{..name}", "{.items[x]}", "{}"}) {
    SCOPED_TRACE(tmpl);
    JsonPathResult r = EvalJsonPath(tmpl, json::object());
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.Message().starts_with("error parsing jsonpath ")) << r.err.Message();
  }
}

}  // namespace
}  // namespace sim
