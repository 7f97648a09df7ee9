// Writes beyond a plain PUT: JSON patches and server-side apply with its field
// managers, through the router as the real kubectl sends them.
#include "sim/apiserver/apply.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"
#include "sim/apiserver/json_patch.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

// Each case patches the same constant doc, so no case depends on another. Within one patch, each
// operation works on the result of the one before: in the list case 0 goes in front first, then
// "-" appends 4, which gives [0,1,2,3,4].
TEST(ApplyJsonPatch, AppliesEachOperationInOrder) {
  const json doc = json::parse(R"({"a":{"b":1,"c/d":2,"e~f":3},"l":[1,2,3]})");
  struct Case {
    const char* name;
    // Paths are JSON Pointers, where ~1 stands for "/" and ~0 for "~" inside a key: /a/c~1d
    // reaches the key "c/d" and /a/e~0f the key "e~f".
    const char* patch;
    const char* want;
  } cases[] = {
      {"add a key", R"([{"op":"add","path":"/a/x","value":{"y":true}}])",
       R"({"a":{"b":1,"c/d":2,"e~f":3,"x":{"y":true}},"l":[1,2,3]})"},
      {"add inside a list and at its end",
       R"([{"op":"add","path":"/l/0","value":0},{"op":"add","path":"/l/-","value":4}])",
       R"({"a":{"b":1,"c/d":2,"e~f":3},"l":[0,1,2,3,4]})"},
      {"escaped keys",
       R"([{"op":"remove","path":"/a/c~1d"},{"op":"replace","path":"/a/e~0f","value":9}])",
       R"({"a":{"b":1,"e~f":9},"l":[1,2,3]})"},
      {"remove from a list", R"([{"op":"remove","path":"/l/1"}])",
       R"({"a":{"b":1,"c/d":2,"e~f":3},"l":[1,3]})"},
      {"move and copy",
       R"([{"op":"move","from":"/a/b","path":"/m"},{"op":"copy","from":"/l","path":"/a/l"}])",
       R"({"a":{"c/d":2,"e~f":3,"l":[1,2,3]},"l":[1,2,3],"m":1})"},
      {"a test that holds",
       R"([{"op":"test","path":"/a/b","value":1},{"op":"remove","path":"/a"}])",
       R"({"l":[1,2,3]})"},
      {"no operations", "[]", R"({"a":{"b":1,"c/d":2,"e~f":3},"l":[1,2,3]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> out = ApplyJsonPatch(doc, json::parse(c.patch));
    // Ends the whole test on a refusal, because *out below needs a result to read.
    ASSERT_TRUE(out) << out.Error().message;
    // Compares parsed values, so key order and spacing in `want` don't matter.
    EXPECT_EQ(*out, json::parse(c.want));
  }
}

// A patch that is not a list is a malformed request (400), while a well-formed one that cannot be
// applied to doc gives 422. One failing operation refuses the whole patch, even when an earlier
// one such as the add of /z would have worked. The last two cases pin what is tolerated instead of
// refused.
TEST(ApplyJsonPatch, RefusesWhatDoesNotApplyAsARealServerDoes) {
  // The list holds one element, so /l/1 is the first index past its end.
  const json doc = json::parse(R"({"a":{"b":1},"l":[1]})");
  struct Case {
    const char* name;
    const char* patch;
    int code;  // 0: applies
  } cases[] = {
      {"not a list", R"({"op":"add"})", 400},
      {"unknown op", R"([{"op":"merge","path":"/a"}])", 422},
      {"remove of a missing key", R"([{"op":"remove","path":"/x"}])", 422},
      {"add under a missing parent", R"([{"op":"add","path":"/x/y","value":1}])", 422},
      {"index past the end", R"([{"op":"replace","path":"/l/1","value":2}])", 422},
      {"a failed test after a change",
       R"([{"op":"add","path":"/z","value":1},{"op":"test","path":"/a/b","value":2}])", 422},
      {"replace of a missing key adds it", R"([{"op":"replace","path":"/a/x","value":1}])", 0},
      {"add without a value adds null", R"([{"op":"add","path":"/a/x"}])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> out = ApplyJsonPatch(doc, json::parse(c.patch));
    // Success counts as 0, so one comparison checks both the cases that apply and those that are
    // refused.
    EXPECT_EQ(out ? 0 : out.Error().code, c.code);
    // The fixed message and empty details are expected of the 422 answers only; the 400 case is
    // checked by its code alone.
    if (!out && c.code == 422) {
      EXPECT_EQ(out.Error().message,
                "the server rejected our request due to an error in our request");
      EXPECT_EQ(out.Error().details, json::object());
    }
  }
}

// Each test starts with namespace "a" and no deployment in it, so the first successful apply of
// kWeb creates the object and later ones change it.
class Writes : public Api {
 protected:
  void SetUp() override { Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})"); }
  // The manager goes into the query unescaped, so pass only names that need no URL encoding.
  // Without `force` the parameter is left out altogether.
  Response ApplyAs(const std::string& manager, const std::string& yaml, bool force = false) {
    return Do("PATCH",
              std::string(kPath) + "?fieldManager=" + manager + (force ? "&force=true" : ""), yaml,
              "application/apply-patch+yaml");
  }
  json Stored() { return Body(Do("GET", kPath)); }
  // The managers of the stored object, by name and operation.
  std::vector<std::string> Managers() {
    std::vector<std::string> out;
    // value() returns a copy, which the loop keeps alive; a plain reference into the temporary
    // from Stored() would dangle. An object without managedFields gives an empty list.
    for (const json& m : Stored()["metadata"].value("managedFields", json::array())) {
      out.push_back(m["manager"].get<std::string>() + "/" + m["operation"].get<std::string>());
    }
    return out;
  }
  static constexpr const char* kPath = "/apis/apps/v1/namespaces/a/deployments/web";
  // Tests edit this text by searching for exact pieces such as "  replicas: 2\n" and "web:1". When
  // the wording or indentation here changes, find() returns npos and replace() throws, so change
  // both together.
  static constexpr const char* kWeb = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - {name: web, image: "web:1"}
)";
};

TEST_F(Writes, JsonPatchChangesTheStoredObject) {
  ApplyAs("kubectl", kWeb);
  Response r = Do("PATCH", kPath,
                  R"([{"op":"replace","path":"/spec/replicas","value":5},
                      {"op":"add","path":"/metadata/labels","value":{"tier":"front"}}])",
                  "application/json-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  // Taken after the good patch and before the bad one, so its resourceVersion is the one the
  // refused patch must leave in place.
  json d = Stored();
  EXPECT_EQ(d["spec"]["replicas"], 5);
  EXPECT_EQ(d["metadata"]["labels"]["tier"], "front");
  Response bad = Do("PATCH", kPath, R"([{"op":"remove","path":"/spec/nothing"}])",
                    "application/json-patch+json");
  EXPECT_EQ(bad.status, 422);
  // An unchanged resourceVersion shows that the refused patch stored nothing.
  EXPECT_EQ(Stored()["metadata"]["resourceVersion"], d["metadata"]["resourceVersion"]);
}

TEST_F(Writes, ServerSideApplyCreatesMergesAndTracksItsManager) {
  Response created = ApplyAs("kubectl", kWeb);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Managers(), std::vector<std::string>{"kubectl/Apply"});
  // Entry 0 is kubectl's, the only manager after the create.
  json fields = Stored()["metadata"]["managedFields"][0]["fieldsV1"];
  EXPECT_TRUE(fields["f:spec"].contains("f:replicas")) << fields.dump();
  // List items are tracked by their merge key and not by position: the container appears as
  // k:{"name":"web"}, so ownership would survive a reordering.
  EXPECT_TRUE(
      fields["f:spec"]["f:template"]["f:spec"]["f:containers"].contains(R"(k:{"name":"web"})"))
      << fields.dump();

  // Applied again without replicas and with an image: replicas goes back to its
  // default, since no one else owns it; the image changes.
  std::string next = kWeb;
  // 14 is the length of "  replicas: 2\n", newline included, so the whole line goes and the YAML
  // stays valid.
  next.replace(next.find("  replicas: 2\n"), 14, "");
  next.replace(next.find("web:1"), 5, "web:2");
  ASSERT_EQ(ApplyAs("kubectl", next).status, 200);
  json d = Stored();
  EXPECT_EQ(d["spec"]["replicas"], 1);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "web:2");
  // Dropping replicas and changing the image happen in one write, so the generation rises once,
  // from 1 to 2.
  EXPECT_EQ(d["metadata"]["generation"], 2);
}

TEST_F(Writes, ServerSideApplyConflictsWithAnotherManagersFieldsUnlessForced) {
  ASSERT_EQ(ApplyAs("kubectl", kWeb).status, 201);
  // Another writer takes the replicas with an ordinary patch.
  ASSERT_EQ(Do("PATCH", std::string(kPath) + "?fieldManager=kubectl-scale",
               R"({"spec":{"replicas":3}})", "application/merge-patch+json")
                .status,
            200);
  // Only replicas changed hands; kubectl stays listed because it still owns the rest of kWeb.
  EXPECT_EQ(Managers(), (std::vector<std::string>{"kubectl/Apply", "kubectl-scale/Update"}));

  Response refused = ApplyAs("kubectl", kWeb);
  EXPECT_EQ(refused.status, 409);
  json s = Body(refused);
  EXPECT_EQ(s["reason"], "Conflict");
  // With one conflict the message stays on one line; the two-conflict case further down lists the
  // fields as bullets.
  EXPECT_EQ(s["message"],
            "Apply failed with 1 conflict: conflict with \"kubectl-scale\" using apps/v1: "
            ".spec.replicas");
  EXPECT_EQ(s["details"]["causes"][0]["field"], ".spec.replicas");
  // The refused apply asked for 2, and the scaled value 3 is still stored.
  EXPECT_EQ(Stored()["spec"]["replicas"], 3);

  // The same value is no conflict: both own it.
  Response same = ApplyAs("other",
                          "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web}\n"
                          "spec: {replicas: 3}\n");
  EXPECT_EQ(same.status, 200) << same.body;

  // At this point kubectl-scale and "other" both own replicas at 3. Forcing takes it from both,
  // which is why the next conflict names kubectl alone.
  Response forced = ApplyAs("kubectl", kWeb, true);
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(Stored()["spec"]["replicas"], 2);
  // Two managers applying different values conflict, naming both fields.
  std::string two = kWeb;
  two.replace(two.find("replicas: 2"), 11, "replicas: 4");
  two.replace(two.find("web:1"), 5, "web:9");
  // "third" gives all of kWeb but differs in two values only, replicas 4 against 2 and image web:9
  // against web:1. The fields with equal values raise no conflict, so exactly two are reported.
  Response both = ApplyAs("third", two);
  EXPECT_EQ(Body(both)["message"],
            "Apply failed with 2 conflicts: conflicts with \"kubectl\":\n- .spec.replicas\n"
            "- .spec.template.spec.containers[name=\"web\"].image");
}

TEST_F(Writes, ApplyNeedsAFieldManagerAndOneObject) {
  // Sent without ?fieldManager=, which an apply has to give.
  EXPECT_EQ(Do("PATCH", kPath, kWeb, "application/apply-patch+yaml").status, 400);
  // The unclosed bracket makes the body invalid YAML.
  EXPECT_EQ(ApplyAs("kubectl", "a: [").status, 400);
  EXPECT_EQ(Do("GET", kPath).status, 404) << "nothing was made";
}

// kubectl hands a client-side apply's fields to server-side apply by writing
// managedFields itself: the server takes them as written.
TEST_F(Writes, ManagedFieldsAWriterSetsAreKept) {
  ASSERT_EQ(
      Do("POST", "/apis/apps/v1/namespaces/a/deployments?fieldManager=kubectl-client-side-apply",
         json::parse(R"({"metadata":{"name":"web"},"spec":{"replicas":2,
             "selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":
             {"app":"web"}},"spec":{"containers":[{"name":"web","image":"web:1"}]}}}})")
             .dump())
          .status,
      201);
  EXPECT_EQ(Managers(), std::vector<std::string>{"kubectl-client-side-apply/Update"});
  // Keeps the recorded fieldsV1 and relabels only the manager and operation, so the same set of
  // fields passes to kubectl.
  json moved = Stored()["metadata"]["managedFields"];
  moved[0]["manager"] = "kubectl";
  moved[0]["operation"] = "Apply";
  // The outer braces make a one-element array and the pairs inside become an object, since
  // nlohmann::json reads a list of string-keyed pairs as an object. A JSON patch must be such an
  // array.
  json patch = {{{"op", "replace"}, {"path", "/metadata/managedFields"}, {"value", moved}}};
  ASSERT_EQ(Do("PATCH", kPath, patch.dump(), "application/json-patch+json").status, 200);
  // The patch that rewrote the list adds no entry for its own writer.
  EXPECT_EQ(Managers(), std::vector<std::string>{"kubectl/Apply"});
  EXPECT_EQ(ApplyAs("kubectl", kWeb).status, 200) << "its own fields: no conflict";
}

}  // namespace
}  // namespace sim::api
