// Bodies read as a real server's decoder reads them: values of the wrong type,
// fields a kind lacks or gives twice, and what ?fieldValidation= makes of them.
#include "sim/apiserver/decode.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

// Drives the decoder through whole requests: the tests send bodies with Do and read status,
// warnings and JSON from the Response. They share namespace "a", which SetUp creates, and the
// collection paths below. The list counts the tests check (no Deployments, one ConfigMap) hold
// only while SetUp stores nothing else there.
class Decode : public Api {
 protected:
  // The CRDs go in first because kStores is the path of a custom resource, whose unknown fields
  // are judged by its schema. The namespace must exist before a test posts into it.
  void SetUp() override {
    cluster_.InstallCrds(now_);
    Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  }
  static constexpr const char* kDeployments = "/apis/apps/v1/namespaces/a/deployments";
  static constexpr const char* kConfigMaps = "/api/v1/namespaces/a/configmaps";
  static constexpr const char* kStores = "/apis/wexel.dev/v1/namespaces/a/featurestores";

  // A Deployment named `name` with `spec` merged into a valid one.
  static std::string Deployment(const std::string& name, const std::string& spec = "{}") {
    // The selector and the template labels agree on app=x, so a case that changes neither passes
    // the Deployment checks and fails only for the fault it adds itself.
    json d = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{
        "selector":{"matchLabels":{"app":"x"}},
        "template":{"metadata":{"labels":{"app":"x"}},
                    "spec":{"containers":[{"name":"app","image":"app:1"}]}}}})");
    d["metadata"]["name"] = name;
    // JSON merge patch rules apply: objects merge key by key, a null removes its key, and an array
    // replaces the old one whole. So {"selector":null} drops the selector, while a case that gives
    // "containers" must repeat the name and image it still needs. A `spec` that is not valid JSON
    // makes parse throw.
    d["spec"].merge_patch(json::parse(spec));
    return d.dump();
  }
};

// A wrong type is refused whatever the directive says, so each body is posted under both Strict
// and Ignore and must give the same 400 and the same message.
TEST_F(Decode, WrongTypesAreRefusedInTheDecodersWords) {
  const std::string bad = "json: cannot unmarshal ";
  struct Case {
    const char* name;
    std::string path, body, message;
  };
  // The field in a message is the innermost Go struct, then the JSON path from the top: replicas
  // is DeploymentSpec + spec.replicas. A wrong value in a map names the map and not the key, so
  // data.replicas is reported as ConfigMap.data. A number is quoted only when the target is
  // numeric but cannot hold it: 3000000000 exceeds the int32 maximum 2147483647, and 1.5 is no
  // integer, while 7 for a string image is just "number".
  const std::vector<Case> cases = {
      {"a number among strings", kConfigMaps,
       R"({"metadata":{"name":"counts"},"data":{"replicas":3}})",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: " + bad +
           "number into Go struct field ConfigMap.data of type string"},
      {"a string for an integer", kDeployments, Deployment("d", R"({"replicas":"2"})"),
       "Deployment in version \"v1\" cannot be handled as a Deployment: " + bad +
           "string into Go struct field DeploymentSpec.spec.replicas of type int32"},
      {"too big for int32", kDeployments, Deployment("d", R"({"replicas":3000000000})"),
       "Deployment in version \"v1\" cannot be handled as a Deployment: " + bad +
           "number 3000000000 into Go struct field DeploymentSpec.spec.replicas of type int32"},
      {"a fraction for an integer", kDeployments, Deployment("d", R"({"replicas":1.5})"),
       "Deployment in version \"v1\" cannot be handled as a Deployment: " + bad +
           "number 1.5 into Go struct field DeploymentSpec.spec.replicas of type int32"},
      // Inside a list the struct is the item's, the fields still count from the top.
      {"in a list item", kDeployments,
       Deployment("d", R"({"template":{"spec":{"containers":[{"name":"a","image":7}]}}})"),
       "Deployment in version \"v1\" cannot be handled as a Deployment: " + bad +
           "number into Go struct field Container.spec.template.spec.containers.image of type "
           "string"},
      {"an object for a list", kDeployments,
       Deployment("d", R"({"template":{"spec":{"containers":{"name":"a"}}}})"),
       "Deployment in version \"v1\" cannot be handled as a Deployment: " + bad +
           "object into Go struct field PodSpec.spec.template.spec.containers of type "
           "[]v1.Container"},
      {"metadata labels a string", "/api/v1/namespaces",
       R"({"metadata":{"name":"n","labels":"x"}})",
       "Namespace in version \"v1\" cannot be handled as a Namespace: " + bad +
           "string into Go struct field ObjectMeta.metadata.labels of type map[string]string"},
      // The wrong type wins over a strict error met before it.
      {"wrong type and unknown field", kConfigMaps,
       R"({"metadata":{"name":"c"},"aaa":1,"data":{"k":true}})",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: " + bad +
           "bool into Go struct field ConfigMap.data of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* directive : {"Strict", "Ignore"}) {
      Response r = Do("POST", c.path + "?fieldValidation=" + directive, c.body);
      // EXPECT and not ASSERT, so one wrong case does not hide the results of those after it.
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Body(r)["reason"], "BadRequest");
      EXPECT_EQ(Body(r)["message"], c.message);
    }
  }
  // Several cases above posted Deployments, some under Ignore; an empty list shows that a refused
  // body leaves no object behind, not even a partial one.
  EXPECT_EQ(Body(Do("GET", kDeployments))["items"].size(), 0u);
}

// Strict turns each unknown or repeated field into a refusal. The whole message is compared, so
// the order of the errors counts too: metadata.colour comes before spec.foo.
TEST_F(Decode, StrictRefusesUnknownAndDuplicateFields) {
  const std::string deployment = "Deployment in version \"v1\" cannot be handled as a Deployment: ";
  struct Case {
    const char* name;
    std::string path, body, message;
  };
  // The bodies with a repeated key are written out as raw text. Deployment() parses and dumps its
  // JSON, which keeps one value per key, so a duplicate passed through it would be gone before the
  // request is sent.
  const std::vector<Case> cases = {
      {"misspelt", kDeployments, Deployment("d", R"({"replicass":1})"),
       deployment + "strict decoding error: unknown field \"spec.replicass\""},
      {"in a list item", kDeployments,
       Deployment("d", R"({"template":{"spec":{"containers":[{"name":"a","imagee":"x"}]}}})"),
       deployment + "strict decoding error: unknown field "
                    "\"spec.template.spec.containers[0].imagee\""},
      // What lies under an unknown field is not looked at.
      {"two, one with fields of its own", kDeployments, Deployment("d", R"({"a":{"x":1},"b":2})"),
       deployment + "strict decoding error: unknown field \"spec.a\", unknown field \"spec.b\""},
      {"wrong case", kConfigMaps, R"({"metadata":{"name":"c","Labels":{}}})",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: "
       "unknown field \"metadata.Labels\""},
      {"given twice", kConfigMaps, R"({"metadata":{"name":"c","name":"d"}})",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: "
       "duplicate field \"metadata.name\""},
      {"a label given twice", kConfigMaps,
       R"({"metadata":{"name":"c","labels":{"a":"1","a":"2"}}})",
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: "
       "duplicate field \"metadata.labels.a\""},
      {"custom resource, by its schema", kStores,
       R"({"metadata":{"name":"s","colour":"red"},"spec":{"wexelProject":"p","foo":1}})",
       "FeatureStore in version \"v1\" cannot be handled as a FeatureStore: strict decoding "
       "error: unknown field \"metadata.colour\", unknown field \"spec.foo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do("POST", c.path + "?fieldValidation=Strict", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r)["message"], c.message);
    // Under Strict the errors travel in the message alone; they are not repeated as warnings.
    EXPECT_TRUE(r.warnings.empty());
  }
  // Twice under a field the kind lacks: only that field is wrong.
  Response r = Do("POST", std::string(kConfigMaps) + "?fieldValidation=Strict",
                  R"({"metadata":{"name":"c"},"extra":{"k":1,"k":2}})");
  // "k" is given twice but is not reported, because everything below "extra" goes with it. An
  // added `duplicate field "extra.k"` would fail this comparison.
  EXPECT_EQ(Body(r)["message"],
            "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: "
            "unknown field \"extra\"");
  EXPECT_EQ(Body(Do("GET", kConfigMaps))["items"].size(), 1u);  // kube-root-ca.crt alone
}

// Warn (also a request that names no directive) and Ignore store the object
// without the fields its kind lacks; only Warn says so.
TEST_F(Decode, WarnAndIgnoreStoreWithoutTheUnknownFields) {
  struct Case {
    const char* query;
    std::vector<std::string> warnings;
  };
  // The order matters, since the vectors are compared element by element: spec.colour sorts before
  // spec.template. A list item is named by its index, here containers[0].
  const std::vector<std::string> both = {"unknown field \"spec.colour\"",
                                         "unknown field \"spec.template.spec.containers[0].x\""};
  const std::vector<Case> cases = {
      {"", both}, {"?fieldValidation=Warn", both}, {"?fieldValidation=Ignore", {}}};
  // Every case stores its object, so each needs a name of its own (d0, d1, d2); a second create
  // under the same name would be refused as already existing.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string name = "d" + std::to_string(n++);
    Response r = Do("POST", kDeployments + std::string(c.query),
                    Deployment(name, R"({"colour":"red","template":{"spec":{"containers":[
                        {"name":"app","image":"app:1","x":1}]}}})"));
    // ASSERT stops the test here, since the checks below read the stored object and mean nothing
    // if the create failed. The body is printed to show why it did.
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.warnings, c.warnings);
    // Reads the object back, so the checks cover what was stored and not just what the create
    // returned. The parentheses build a std::string first; without them two char pointers would be
    // added, which does not compile.
    json stored = Body(Do("GET", kDeployments + ("/" + name)));
    EXPECT_FALSE(stored["spec"].contains("colour"));
    EXPECT_FALSE(stored["spec"]["template"]["spec"]["containers"][0].contains("x"));
  }
  // An unknown directive is an invalid option of the create call, not a decoding error, hence 422
  // with CreateOptions as the kind. The body itself is fine, so the refusal can only come from the
  // query.
  Response r = Do("POST", std::string(kConfigMaps) + "?fieldValidation=Loud",
                  R"({"metadata":{"name":"c"}})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Body(r)["message"],
            "CreateOptions.meta.k8s.io \"\" is invalid: fieldValidation: Unsupported value: "
            "\"Loud\": supported values: \"\", \"Ignore\", \"Strict\", \"Warn\"");
}

// A patch is checked on the object it makes: Strict refuses with 422 and the
// patch as the server prints it, Warn patches and warns.
TEST_F(Decode, PatchesAreCheckedOnTheirResult) {
  // The patches below need a stored object to work on, so a failed create ends the test.
  ASSERT_EQ(Do("POST", kDeployments, Deployment("d")).status, 201);
  const std::string d = std::string(kDeployments) + "/d";
  // "paused" is a real field and appears only in the printed patch, not among the errors. The
  // printed map has its keys sorted (paused, replicass, template), unlike the order sent, and the
  // null comes out as <nil>. The list under the unknown "x" is not looked into.
  Response smp = Do("PATCH", d + "?fieldValidation=Strict",
                    R"({"spec":{"replicass":2,"paused":true,"template":{"x":[1.5,null,"s"]}}})",
                    "application/strategic-merge-patch+json");
  EXPECT_EQ(smp.status, 422);
  EXPECT_EQ(Body(smp)["message"],
            " \"\" is invalid: patch: Invalid value: \"map[spec:map[paused:true replicass:2 "
            "template:map[x:[1.5 <nil> s]]]]\": strict decoding error: unknown field "
            "\"spec.replicass\", unknown field \"spec.template.x\"");
  // The cause blames the patch as a whole; the paths of the unknown fields stand only in the
  // message.
  EXPECT_EQ(Body(smp)["details"]["causes"][0]["field"], "patch");

  // No directive is given, yet the wrong type still refuses the patch. A create with the same spec
  // gets 400, but a patch gets 422, because here the object made by the patch is what fails to
  // decode. Only the decoder's part of the message is searched for.
  Response typed = Do("PATCH", d, R"({"spec":{"replicas":"2"}})", "application/merge-patch+json");
  EXPECT_EQ(typed.status, 422);
  EXPECT_NE(Body(typed)["message"].get<std::string>().find(
                "json: cannot unmarshal string into Go struct field DeploymentSpec.spec.replicas "
                "of type int32"),
            std::string::npos);

  // The same misspelt field that Strict refused now passes: the patch succeeds, the field is
  // dropped from the result, and one warning names it.
  Response warned = Do("PATCH", d + "?fieldValidation=Warn", R"({"spec":{"replicass":2}})",
                       "application/merge-patch+json");
  ASSERT_EQ(warned.status, 200);
  EXPECT_EQ(warned.warnings, std::vector<std::string>{"unknown field \"spec.replicass\""});
  EXPECT_FALSE(Body(warned)["spec"].contains("replicass"));

  // Server-side apply types the configuration first.
  Response apply = Do("PATCH", d + "?fieldManager=m",
                      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},
                          "spec":{"replicass":2}})",
                      "application/apply-patch+yaml");
  // No ?fieldValidation= is sent, and the unknown field is still an error and not a warning. The
  // status is 500, and the body carries no reason.
  EXPECT_EQ(apply.status, 500);
  EXPECT_EQ(Body(apply)["message"],
            "failed to create typed patch object (a/d; apps/v1, Kind=Deployment): "
            ".spec.replicass: field not declared in schema");
  EXPECT_FALSE(Body(apply).contains("reason"));
  // Two errors change the layout: after "errors:" each stands on its own indented line, where a
  // single one follows the colon directly. Apply names a list item by its key, [name="app"], not
  // by its index, and the dot inside the key "x.y" is printed as it is.
  apply = Do("PATCH", d + "?fieldManager=m",
             R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},
                 "spec":{"template":{"spec":{"containers":[{"name":"app","x.y":1}]}}},"z":2})",
             "application/apply-patch+yaml");
  EXPECT_EQ(Body(apply)["message"],
            "failed to create typed patch object (a/d; apps/v1, Kind=Deployment): errors:\n"
            "  .spec.template.spec.containers[name=\"app\"].x.y: field not declared in schema\n"
            "  .z: field not declared in schema");
}

TEST(GoPrinted, PrintsAsGoFormatsInterfaceValues) {
  struct Case {
    const char* json;
    const char* printed;
  };
  // The numbers sit on both sides of the points where the format changes to an exponent: 123456.5
  // (exponent 5) stays plain and 1234567.5 (exponent 6) does not; 0.0001 (exponent -4) stays plain
  // and 0.00001 (exponent -5) does not. The exponent has a sign and at least two digits. The first
  // case sends its keys unsorted to show that each map is sorted, nested ones too.
  const std::vector<Case> cases = {
      {R"({"b":{"y":1,"x":"s"},"a":[true,null]})", "map[a:[true <nil>] b:map[x:s y:1]]"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {"0.5", "0.5"},
      {"1e6", "1e+06"},
      {"123456.5", "123456.5"},
      {"1234567.5", "1.2345675e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-2", "-2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GoPrinted(json::parse(c.json)), c.printed) << c.json;
  }
}

// What the Deployments' and namespaces' own checks refuse, in the real words.
TEST_F(Decode, DeploymentSelectorsAndNamespaceNames) {
  const std::string noMatch = "`selector` does not match template `labels`";
  struct Case {
    const char* name;
    std::string path, body, message;
  };
  // In the NotIn case the base's matchLabels app=x survives the merge and matches, so the
  // expression alone causes the refusal: all requirements must hold. Without a selector there are
  // two errors, which are joined with a comma inside brackets; a single error has no brackets.
  const std::vector<Case> cases = {
      {"selector does not match", kDeployments,
       Deployment("d", R"({"selector":{"matchLabels":{"app":"one"}},
                           "template":{"metadata":{"labels":{"app":"other","b":"2"}}}})"),
       "Deployment.apps \"d\" is invalid: spec.template.metadata.labels: Invalid value: "
       "map[string]string{\"app\":\"other\", \"b\":\"2\"}: " +
           noMatch},
      {"an expression that does not match", kDeployments,
       Deployment("d", R"({"selector":{"matchExpressions":[
                            {"key":"app","operator":"NotIn","values":["x"]}]}})"),
       "Deployment.apps \"d\" is invalid: spec.template.metadata.labels: Invalid value: "
       "map[string]string{\"app\":\"x\"}: " +
           noMatch},
      {"empty selector", kDeployments,
       [] {
         // Set directly and not through the `spec` argument: merging {"matchLabels":{}} would
         // leave the base's app=x in place, and the selector would not be empty.
         json d = json::parse(Deployment("d"));
         d["spec"]["selector"] = {{"matchLabels", json::object()}};
         return d.dump();
       }(),
       "Deployment.apps \"d\" is invalid: spec.selector: Invalid value: "
       "v1.LabelSelector{MatchLabels:map[string]string{}, "
       "MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: empty selector is invalid for "
       "deployment"},
      {"no selector", kDeployments, Deployment("d", R"({"selector":null})"),
       "Deployment.apps \"d\" is invalid: [spec.selector: Required value, "
       "spec.template.metadata.labels: Invalid value: map[string]string{\"app\":\"x\"}: " +
           noMatch + "]"},
      {"dotted namespace", "/api/v1/namespaces", R"({"metadata":{"name":"bad.name"}})",
       "Namespace \"bad.name\" is invalid: metadata.name: Invalid value: \"bad.name\": must not "
       "contain dots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(Body(r)["reason"], "Invalid");
    EXPECT_EQ(Body(r)["message"], c.message);
  }
  // The accepted counterpart: app=x is among the In values, the template has no "tier" label, and
  // the base's matchLabels still hold, so all three requirements are met.
  EXPECT_EQ(Do("POST", kDeployments, Deployment("ok", R"({"selector":{"matchExpressions":[
                   {"key":"app","operator":"In","values":["x","y"]},
                   {"key":"tier","operator":"DoesNotExist"}]}})"))
                .status,
            201);
}

}  // namespace
}  // namespace sim::api
