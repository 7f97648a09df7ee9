// Discovery and OpenAPI: what clients learn of the served types, and when.
#include "sim/apiserver/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "api/v1/crd.h"
#include "sim/apiserver/api_fixture.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

TEST_F(Api, TheCustomResourceIsServedOnlyOnceItsCrdIs) {
  auto groups = [&] {
    std::vector<std::string> names;
    json list = Body(Do("GET", "/apis"));
    for (const json& g : list["groups"]) names.push_back(g["name"]);
    return names;
  };
  std::vector<std::string> before = groups();
  EXPECT_EQ(std::count(before.begin(), before.end(), "wexel.dev"), 0);
  cluster_.InstallCrds(now_);
  std::vector<std::string> after = groups();
  EXPECT_EQ(std::count(after.begin(), after.end(), "wexel.dev"), 1);
  json list = Body(Do("GET", "/apis/wexel.dev/v1"));
  EXPECT_EQ(list["resources"][0]["name"], "featurestores");
  EXPECT_EQ(list["resources"][0]["shortNames"], json::array({"wexel"}));
  // The aggregated form, as newer clients ask for it first.
  Response agg = Do("GET", "/apis", "", "",
                    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
                    "application/json");
  EXPECT_EQ(agg.contentType,
            "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  EXPECT_NE(agg.body.find("\"featurestores\""), std::string::npos);
  // OpenAPI tells clients the server validates fields of the custom kind too.
  json root = Body(Do("GET", "/openapi/v3"));
  ASSERT_TRUE(root["paths"].contains("apis/wexel.dev/v1"));
  json doc = Body(Do("GET", "/openapi/v3/apis/wexel.dev/v1"));
  json patch =
      doc["paths"]["/apis/wexel.dev/v1/namespaces/{namespace}/featurestores/{name}"]["patch"];
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"]["kind"], "FeatureStore");
  EXPECT_EQ(patch["parameters"][0]["name"], "fieldValidation");
}

// An installed CRD reads as the API server's controllers leave it, and its
// schema is what OpenAPI publishes for the kind, so `kubectl explain` finds
// nested fields.
TEST_F(Api, AnInstalledCrdIsEstablishedAndPublishesItsSchema) {
  const std::string path =
      "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/featurestores.wexel.dev";
  cluster_.InstallCrds(now_);
  json crd = Body(Do("GET", path));
  json status = crd["status"];
  EXPECT_EQ(status["acceptedNames"], json::parse(R"({"kind":"FeatureStore",
      "listKind":"FeatureStoreList","plural":"featurestores","singular":"featurestore",
      "shortNames":["wexel"]})"));
  EXPECT_EQ(status["storedVersions"], json::array({"v1"}));
  ASSERT_EQ(status["conditions"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(status["conditions"][i]["type"], i == 0 ? "NamesAccepted" : "Established");
    EXPECT_EQ(status["conditions"][i]["status"], "True");
  }
  // A changed CRD gets its new names accepted; the conditions keep their dates.
  now_ += 60'000;
  crd["spec"]["names"]["shortNames"] = {"wexel", "fs"};
  ASSERT_EQ(Do("PUT", path, crd.dump()).status, 200);
  json after = Body(Do("GET", path))["status"];
  EXPECT_EQ(after["acceptedNames"]["shortNames"], json::array({"wexel", "fs"}));
  EXPECT_EQ(after["conditions"], status["conditions"]);

  json doc = Body(Do("GET", "/openapi/v3/apis/wexel.dev/v1"));
  json schema = doc["components"]["schemas"]["wexel.dev.v1.FeatureStore"];
  EXPECT_EQ(schema["x-kubernetes-group-version-kind"],
            json::parse(R"([{"group":"wexel.dev","version":"v1","kind":"FeatureStore"}])"));
  EXPECT_EQ(schema["properties"]["spec"], json(v1::FeatureStoreSchema()["properties"]["spec"]));
  EXPECT_TRUE(schema["properties"]["spec"]["properties"].contains("services"));
  // Built-in kinds keep open schemas.
  json core = Body(Do("GET", "/openapi/v3/api/v1"))["components"]["schemas"]["core.v1.ConfigMap"];
  EXPECT_EQ(core["x-kubernetes-preserve-unknown-fields"], true);
}

// What the cluster derives, and the namespace policies it holds none of, are
// listed and read but never written; v1 Endpoints answer with the warning a
// 1.33 server gives for the deprecated kind, on failures too.
TEST_F(Api, ServesEndpointsAndEmptyQuotasAndLimitRangesReadOnly) {
  struct Case {
    const char* resource;
    const char* kind;
    const char* shortName;
    bool warned;
  } cases[] = {{"endpoints", "Endpoints", "ep", true},
               {"resourcequotas", "ResourceQuota", "quota", false},
               {"limitranges", "LimitRange", "limits", false},
               {"configmaps", "ConfigMap", "cm", false}};
  json resources = Body(Do("GET", "/api/v1"))["resources"];
  const std::string warning =
      "v1 Endpoints is deprecated in v1.33+; use discovery.k8s.io/v1 EndpointSlice";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    auto r = std::find_if(resources.begin(), resources.end(),
                          [&](const json& r) { return r["name"] == c.resource; });
    ASSERT_NE(r, resources.end());
    EXPECT_EQ((*r)["kind"], c.kind);
    EXPECT_EQ((*r)["shortNames"], json::array({c.shortName}));
    std::string base = std::string("/api/v1/namespaces/default/") + c.resource;
    Response list = Do("GET", base);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(Body(list)["kind"], std::string(c.kind) + "List");
    Response missing = Do("GET", base + "/nothing");
    EXPECT_EQ(missing.status, 404);
    std::vector<std::string> warned = c.warned ? std::vector{warning} : std::vector<std::string>{};
    EXPECT_EQ(list.warnings, warned);
    EXPECT_EQ(missing.warnings, warned);
    if (std::string(c.kind) == "ConfigMap") continue;
    EXPECT_EQ((*r)["verbs"], json::array({"get", "list", "watch"}));
    if (std::string(c.kind) != "Endpoints") {
      EXPECT_EQ(Body(list)["items"], json::array());
    }
    EXPECT_EQ(Do("POST", base, R"({"metadata":{"name":"x"}})").status, 405);
  }
  // kubectl 1.33's describe service finds the slices by their Service's name.
  const std::string slices = "/apis/discovery.k8s.io/v1/namespaces/default/endpointslices";
  json found = Body(Do("GET", slices + "?labelSelector=kubernetes.io%2Fservice-name%3Dkubernetes"));
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["endpoints"][0]["addresses"], json::array({"172.18.0.2"}));
  EXPECT_EQ(
      Body(Do("GET", slices + "?labelSelector=kubernetes.io%2Fservice-name%3Dother"))["items"],
      json::array());
  EXPECT_EQ(Do("POST", slices, R"({"metadata":{"name":"x"}})").status, 405);
  // The table kubectl prints: the API server's own Endpoints.
  json table = Body(Do("GET", "/api/v1/namespaces/default/endpoints", "", "",
                       "application/json;as=Table;v=v1;g=meta.k8s.io"));
  std::vector<std::string> columns;
  for (const json& c : table["columnDefinitions"]) columns.push_back(c["name"]);
  EXPECT_EQ(columns, (std::vector<std::string>{"NAME", "ENDPOINTS", "AGE"}));
  ASSERT_EQ(table["rows"].size(), 1u);
  EXPECT_EQ(table["rows"][0]["cells"][1], "172.18.0.2:6443");
}

// `kubectl get all` finds its types by the category, in both forms of discovery.
TEST_F(Api, DiscoveryPutsTheWorkloadsAndServicesInCategoryAll) {
  std::map<std::string, bool> want = {
      {"pods", true},    {"services", true},   {"deployments", true}, {"replicasets", true},
      {"jobs", true},    {"cronjobs", true},   {"configmaps", false}, {"nodes", false},
      {"events", false}, {"namespaces", false}};
  std::map<std::string, bool> legacy, aggregated;
  for (const char* path : {"/api/v1", "/apis/apps/v1", "/apis/batch/v1"}) {
    const json list = Body(Do("GET", path));
    for (const json& r : list["resources"]) {
      legacy[r["name"].get<std::string>()] =
          r.value("categories", json::array()) == json::array({"all"});
    }
  }
  const std::string accept = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";
  for (const char* path : {"/api", "/apis"}) {
    const json list = Body(Do("GET", path, "", "", accept));
    for (const json& g : list["items"]) {
      for (const json& r : g["versions"][0]["resources"]) {
        aggregated[r["resource"].get<std::string>()] =
            r.value("categories", json::array()) == json::array({"all"});
      }
    }
  }
  for (const auto& [resource, all] : want) {
    SCOPED_TRACE(resource);
    ASSERT_TRUE(legacy.count(resource));
    EXPECT_EQ(legacy[resource], all);
    EXPECT_EQ(aggregated[resource], all);
  }
}

// The legacy root, a group version's resources and the version refuse writes
// with 405 MethodNotAllowed; the group lists, OpenAPI and health answer any
// method as a GET, as kube-apiserver v1.33 does.
TEST_F(Api, DiscoveryRefusesWritesWhereARealServerDoes) {
  struct Case {
    const char* path;
    bool getOnly;
  } cases[] = {{"/api", true},         {"/api/v1", true},      {"/apis/apps/v1", true},
               {"/version", true},     {"/apis", false},       {"/apis/apps", false},
               {"/openapi/v2", false}, {"/openapi/v3", false}, {"/openapi/v3/api/v1", false},
               {"/healthz", false}};
  for (const Case& c : cases) {
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + c.path);
      Response r = Do(method, c.path, "{}");
      EXPECT_EQ(r.status, c.getOnly ? 405 : 200);
      if (c.getOnly) {
        EXPECT_EQ(Body(r)["reason"], "MethodNotAllowed");
      }
    }
    EXPECT_EQ(Do("GET", c.path).status, 200) << c.path;
  }
}

TEST_F(Api, HealthEndpointsAnswerOk) {
  struct Case {
    const char* target;
    int code;
    const char* body;  // null: checked by its last line only
  } cases[] = {
      {"/healthz", 200, "ok"},
      {"/livez", 200, "ok"},
      {"/readyz", 200, "ok"},
      {"/livez/ping", 200, "ok"},
      {"/readyz/poststarthook/bootstrap-controller", 200, "ok"},
      {"/livez/nothing", 404, nullptr},
      {"/readyz?verbose", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.code);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    }
  }
  std::string verbose = Do("GET", "/livez?verbose&exclude=etcd").body;
  EXPECT_EQ(verbose.rfind("[+]ping ok\n", 0), 0u) << verbose;
  EXPECT_NE(verbose.find("[+]etcd excluded: ok\n"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.substr(verbose.size() - 19), "livez check passed\n");
}

}  // namespace
}  // namespace sim::api
