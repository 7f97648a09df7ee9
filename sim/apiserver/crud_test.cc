// The object handlers: the Status errors clients print, patches, deletion.
#include "sim/apiserver/crud.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

TEST_F(Api, ErrorsAreStatusObjectsInTheClientsWords) {
  ASSERT_EQ(Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})").status, 201);
  struct Case {
    const char* name;
    Response r;
    int code;
    const char* reason;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"exists", Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})"), 409,
       "AlreadyExists", "namespaces \"a\" already exists"},
      {"missing", Do("GET", "/apis/apps/v1/namespaces/a/deployments/web"), 404, "NotFound",
       "deployments.apps \"web\" not found"},
      {"missing namespace",
       Do("POST", "/api/v1/namespaces/nope/configmaps", R"({"metadata":{"name":"c"}})"), 404,
       "NotFound", "namespaces \"nope\" not found"},
      {"not json", Do("POST", "/api/v1/namespaces/a/configmaps", "{"), 400, "BadRequest",
       "the request body is not a JSON object"},
      {"custom type before its CRD", Do("GET", "/apis/wexel.dev/v1/namespaces/a/featurestores"),
       404, "NotFound", "the server could not find the requested resource"},
      {"bad selector", Do("GET", "/api/v1/namespaces/a/pods?labelSelector=a%20in%20(b"), 400,
       "BadRequest", "unable to parse requirement: invalid label selector \"a in (b\""},
      {"pods are read-only", Do("DELETE", "/api/v1/namespaces/a/pods/p"), 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
      {"json patch", Do("PATCH", "/api/v1/namespaces/a", "[]", "application/json-patch+json"), 415,
       "UnsupportedMediaType", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.status, c.code);
    json s = Body(c.r);
    EXPECT_EQ(s["kind"], "Status");
    EXPECT_EQ(s["status"], "Failure");
    EXPECT_EQ(s["reason"], c.reason);
    EXPECT_EQ(s["code"], c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(s["message"], c.message);
    }
  }
}

TEST_F(Api, PatchesMergeAndUpdateTheStoredObject) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/apis/apps/v1/namespaces/a/deployments",
     R"({"metadata":{"name":"d"},"spec":{"replicas":1,"template":{"spec":{"containers":[
        {"name":"a","image":"a:1"},{"name":"b","image":"b:1"}]}}}})");
  Response r = Do(
      "PATCH", "/apis/apps/v1/namespaces/a/deployments/d",
      R"({"spec":{"replicas":2,"template":{"spec":{"containers":[{"name":"b","image":"b:2"}]}}}})",
      "application/strategic-merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = Body(Do("GET", "/apis/apps/v1/namespaces/a/deployments/d"));
  EXPECT_EQ(d["spec"]["replicas"], 2);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "a:1") << "kept by name";
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][1]["image"], "b:2");
  EXPECT_EQ(d["metadata"]["generation"], 2);
  // A merge patch replaces lists whole and removes keys set to null.
  Do("PATCH", "/apis/apps/v1/namespaces/a/deployments/d",
     R"({"spec":{"replicas":null,"template":{"spec":{"containers":[{"name":"c","image":"c:1"}]}}}})",
     "application/merge-patch+json");
  d = Body(Do("GET", "/apis/apps/v1/namespaces/a/deployments/d"));
  EXPECT_FALSE(d["spec"].contains("replicas"));
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"].size(), 1u);
}

TEST_F(Api, DeletingANamespaceAnswersTerminatingAndRemovesIt) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  json ns = Body(Do("DELETE", "/api/v1/namespaces/a"));
  EXPECT_EQ(ns["status"]["phase"], "Terminating");
  EXPECT_TRUE(ns["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a").status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/configmaps/c").status, 404);
}

// The status subresource, as a controller writes it: only the status changes,
// and a write from a version that is no longer current is a 409 Conflict.
TEST_F(Api, StatusWritesReplaceOnlyTheStatusFromTheCurrentVersion) {
  cluster_.InstallCrds(now_);
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  const std::string path = "/apis/wexel.dev/v1/namespaces/a/featurestores/x";
  ASSERT_EQ(Do("POST", "/apis/wexel.dev/v1/namespaces/a/featurestores",
               R"({"apiVersion":"wexel.dev/v1","kind":"FeatureStore","metadata":{"name":"x"},
                   "spec":{"wexelProject":"p"}})")
                .status,
            201);
  json fs = Body(Do("GET", path));
  json write = fs;
  write["spec"]["wexelProject"] = "ignored";
  write["status"] = {{"phase", "Ready"}};
  Response ok = Do("PUT", path + "/status", write.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  json after = Body(Do("GET", path));
  EXPECT_EQ(after["status"], json({{"phase", "Ready"}}));
  EXPECT_EQ(after["spec"]["wexelProject"], "p") << "a status write leaves the spec";
  EXPECT_NE(after["metadata"]["resourceVersion"], fs["metadata"]["resourceVersion"]);

  write["status"] = {{"phase", "Failed"}};  // still from the first read
  Response stale = Do("PUT", path + "/status", write.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Body(stale)["reason"], "Conflict");
  EXPECT_EQ(Body(Do("GET", path))["status"]["phase"], "Ready");
  EXPECT_EQ(
      Do("PUT", "/apis/wexel.dev/v1/namespaces/a/featurestores/y/status", write.dump()).status,
      404);
}

}  // namespace
}  // namespace sim::api
