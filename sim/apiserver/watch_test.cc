// Watch events over a model cluster stepped by hand.
#include "sim/apiserver/watch.h"

#include <fmt/format.h>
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
  // No log is passed, so these stored objects go through the comparing path of WatchEvents,
  // against `seen`, rather than through a ChangeLog.
  Result<Watch> w = StartWatch(cluster_, req, ParseRoute(req.path));
  ASSERT_TRUE(w) << w.Error().message;
  // This empty poll matters: it marks the watch started. Without it the deployment below would
  // meet the first poll, where anything newer than `since` comes as MODIFIED, not ADDED.
  EXPECT_TRUE(WatchEvents(cluster_, *w).empty()) << "nothing happened after the version";
  Do("POST", "/apis/apps/v1/namespaces/a/deployments",
     R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"app":"d"}},"template":{
         "metadata":{"labels":{"app":"d"}},"spec":{"containers":[{"name":"a","image":"a"}]}}}})");
  auto types = [&] {
    std::vector<std::string> out;
    // Each call uses up the pending events, so call it once per step.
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
  // One version back, since a first poll tells only of deletions newer than `since`. The field
  // selector keeps other namespaces out, which is what lets the count below be exactly one.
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

// A watch over the change log, started at the cluster's version in namespace "a".
class LoggedWatch : public Api {
 protected:
  // Runs before a test makes its log, so these objects are part of the stock the first Record
  // takes and never show up as events.
  void SetUp() override {
    Deploy();
    Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  }
  // The watch keeps the log's address, so a test's log has to live as long as the watches it
  // starts.
  Result<Watch> Start(const ChangeLog& log, int64_t since) {
    Request req;
    req.method = "GET";
    req.path = "/api/v1/namespaces/a/configmaps";
    req.query = {{"watch", "true"}, {"resourceVersion", std::to_string(since)}};
    return StartWatch(cluster_, req, ParseRoute(req.path), &log);
  }
  // Each request is one transaction of the server: the log records after it.
  void Step(ChangeLog& log, const std::string& method, const std::string& target,
            const std::string& body = "") {
    Do(method, target, body);
    // Recording after each request keeps every step visible. One record over a creation and its
    // deletion would give the DELETED alone.
    log.Record(cluster_);
  }
  std::vector<json> Events(Watch& w) {
    std::vector<json> out;
    for (const std::string& e : WatchEvents(cluster_, w)) out.push_back(json::parse(e));
    return out;
  }
};

TEST_F(LoggedWatch, SeesEveryChangeBetweenTwoPollsInVersionOrder) {
  ChangeLog log;
  log.Record(cluster_);
  // The log's first record set its floor to this same version, so the watch can start here. It
  // needs no poll before the changes, because the log holds them until it asks.
  Result<Watch> w = Start(log, cluster_.Version());
  ASSERT_TRUE(w) << w.Error().message;
  const std::string cms = "/api/v1/namespaces/a/configmaps";
  // Names against version order, and two objects that come and go before the next poll.
  Step(log, "POST", cms, R"({"metadata":{"name":"b"}})");
  Step(log, "POST", cms, R"({"metadata":{"name":"a","labels":{"k":"v"}},"data":{"big":"x"}})");
  Step(log, "PUT", cms + "/b", R"({"metadata":{"name":"b"},"data":{"x":"1"}})");
  Step(log, "DELETE", cms + "/a");
  Step(log, "POST", cms, R"({"metadata":{"name":"c"}})");
  Step(log, "DELETE", cms + "/c");
  std::vector<json> events = Events(*w);
  std::vector<std::string> got;
  int64_t last = 0;
  for (const json& e : events) {
    got.push_back(e["type"].get<std::string>() + " " +
                  e["object"]["metadata"]["name"].get<std::string>());
    int64_t v = std::stoll(e["object"]["metadata"]["resourceVersion"].get<std::string>());
    // Strictly greater, so two events sharing a version fail as well. Deletions are held to it
    // too: their objects carry a resourceVersion of their own.
    EXPECT_GT(v, last) << got.back() << " out of version order";
    last = v;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ADDED b", "ADDED a", "MODIFIED b", "DELETED a",
                                           "ADDED c", "DELETED c"}));
  ASSERT_EQ(events.size(), 6u);
  // A deletion carries the object's identity and labels, not its body.
  EXPECT_EQ(events[3]["object"]["metadata"]["labels"], json({{"k", "v"}}));
  EXPECT_FALSE(events[3]["object"].contains("data"));
  EXPECT_TRUE(Events(*w).empty()) << "each change is sent once";

  // Another process's write: the log finds what changed by comparing versions.
  cluster_.Apply(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d"}})"),
                 "a", now_);
  // A single record covers both writes. The expected order follows their versions; by name, b
  // would come before d.
  cluster_.Delete(*FindByName("configmap"), "a", "b");
  log.Record(cluster_);
  got.clear();
  for (const json& e : Events(*w))
    got.push_back(e["type"].get<std::string>() + " " +
                  e["object"]["metadata"]["name"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"ADDED d", "DELETED b"}));

  // Gone and made again between two records: both, in that order.
  cluster_.Delete(*FindByName("configmap"), "a", "d");
  // The tombstone makes Since forget d, so the new stamp reads as ADDED. Compare would find d both
  // before and after and give one MODIFIED.
  cluster_.Apply(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d"}})"),
                 "a", now_);
  log.Record(cluster_);
  got.clear();
  for (const json& e : Events(*w))
    got.push_back(e["type"].get<std::string>() + " " +
                  e["object"]["metadata"]["name"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"DELETED d", "ADDED d"}));
}

TEST_F(LoggedWatch, KeepsTheLastChangesAndAnOlderStartIsExpired) {
  // Room for two, so the third of the creations below pushes out the first.
  ChangeLog log(2);
  log.Record(cluster_);
  int64_t start = cluster_.Version();
  for (const char* name : {"a", "b", "c"}) {
    Step(log, "POST", "/api/v1/namespaces/a/configmaps",
         fmt::format(R"({{"metadata":{{"name":"{}"}}}})", name));
  }
  ASSERT_EQ(log.Changes().size(), 2u);
  // From start s the creations take s+1, s+2 and s+3. Dropping s+1 makes it the floor, and the
  // oldest change left is s+2.
  EXPECT_EQ(log.Floor(), log.Changes().front().version - 1) << "the first change fell off";

  struct Case {
    int64_t since;
    std::vector<std::string> types;
  };
  // The floor itself is a good start, since both held changes come after it; one version lower is
  // already too old, and the newest leaves nothing to send.
  for (const Case& c : {Case{start, {"ERROR"}}, Case{log.Floor() - 1, {"ERROR"}},
                        Case{log.Floor(), {"ADDED", "ADDED"}}, Case{log.Newest(), {}}}) {
    Result<Watch> w = Start(log, c.since);
    // Starting succeeds even for a version too old: the expiry is told by the first poll, as an
    // event.
    ASSERT_TRUE(w) << w.Error().message;
    std::vector<json> events = Events(*w);
    std::vector<std::string> types;
    for (const json& e : events) types.push_back(e["type"]);
    EXPECT_EQ(types, c.types) << "from " << c.since;
    if (types == std::vector<std::string>{"ERROR"}) {
      const json& status = events[0]["object"];
      EXPECT_EQ(status["code"], 410);
      EXPECT_EQ(status["reason"], "Expired");
      EXPECT_EQ(status["message"],
                fmt::format("too old resource version: {} ({})", c.since, log.Floor()));
    }
  }
  Result<Watch> expired = Start(log, start);
  ASSERT_TRUE(expired);
  ASSERT_EQ(Events(*expired).size(), 1u);
  Step(log, "POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"late"}})");
  EXPECT_TRUE(Events(*expired).empty()) << "an expired watch says nothing more";

  // A watch that falls behind what the log holds is expired too, never skipped ahead.
  Result<Watch> slow = Start(log, log.Newest());
  ASSERT_TRUE(slow);
  EXPECT_TRUE(Events(*slow).empty());
  // Three is the fewest that leaves the watch behind. With its cursor at n, two changes put the
  // floor at n, which still serves; the third moves it to n+1.
  for (const char* name : {"x", "y", "z"}) {
    Step(log, "POST", "/api/v1/namespaces/a/configmaps",
         fmt::format(R"({{"metadata":{{"name":"{}"}}}})", name));
  }
  std::vector<json> behind = Events(*slow);
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0]["type"], "ERROR");
  EXPECT_EQ(behind[0]["object"]["code"], 410);
}

}  // namespace
}  // namespace sim::api
