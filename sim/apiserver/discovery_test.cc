// Discovery and OpenAPI: what clients learn of the served types, and when.
#include "sim/apiserver/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace sim::api
