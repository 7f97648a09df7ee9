// Watch events over a model cluster stepped by hand.
#include "sim/apiserver/watch.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

TEST_F(Api, WatchReportsAddsChangesAndDeletionsAfterItsVersion) {
  Deploy();
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Request req;
  req.method = "GET";
  req.path = "/apis/apps/v1/namespaces/a/deployments";
  req.query = {{"watch", "true"}, {"resourceVersion", std::to_string(cluster_.Version())}};
  Result<Watch> w = StartWatch(cluster_, req, ParseRoute(req.path));
  ASSERT_TRUE(w) << w.Error().message;
  EXPECT_TRUE(WatchEvents(cluster_, *w).empty()) << "nothing happened after the version";
  Do("POST", "/apis/apps/v1/namespaces/a/deployments",
     R"({"metadata":{"name":"d"},"spec":{"template":{"spec":{"containers":[{"name":"a","image":"a"}]}}}})");
  auto types = [&] {
    std::vector<std::string> out;
    for (const std::string& e : WatchEvents(cluster_, *w)) out.push_back(json::parse(e)["type"]);
    return out;
  };
  EXPECT_EQ(types(), std::vector<std::string>{"ADDED"});
  now_ += 5000;  // the kubelet makes it Available: a new version
  cluster_.Reconcile(now_);
  EXPECT_EQ(types(), std::vector<std::string>{"MODIFIED"});
  Do("DELETE", "/api/v1/namespaces/a");
  EXPECT_EQ(types(), std::vector<std::string>{"DELETED"}) << "gone with its namespace";

  // A watch that starts after a deletion still hears of it.
  req.path = "/api/v1/namespaces";
  req.query = {{"watch", "1"},
               {"resourceVersion", std::to_string(cluster_.Version() - 1)},
               {"fieldSelector", "metadata.name=a"}};
  Result<Watch> late = StartWatch(cluster_, req, ParseRoute(req.path));
  ASSERT_TRUE(late) << late.Error().message;
  std::vector<std::string> events = WatchEvents(cluster_, *late);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["type"], "DELETED");
  req.query = {{"watch", "1"}, {"resourceVersion", "x1"}};
  Result<Watch> bad = StartWatch(cluster_, req, ParseRoute(req.path));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Error().code, 400);
}

}  // namespace
}  // namespace sim::api
