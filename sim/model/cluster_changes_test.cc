// The cluster's bookkeeping for a server that keeps it in memory: the index
// behind Find and List, the revision that says whether anything is left to
// save, the saved text kept per object, and the moment the controllers next
// move by themselves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/model/cluster.h"
#include "sim/model/manifest.h"
#include "sim/model/testing/small_cluster.h"

namespace sim {
namespace {

using nlohmann::json;
using testing::kT0;

json Doc(const std::string& yaml) {
  auto [docs, err] = ParseManifests(yaml);
  EXPECT_FALSE(err) << err.Message();
  return docs.at(0);
}

json ConfigMap(const std::string& name, const std::string& ns = "") {
  json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) cm["metadata"]["namespace"] = ns;
  return cm;
}

Scenario Faults(const std::string& yaml) {
  LoadedScenario sc = ParseScenario(yaml);
  EXPECT_FALSE(sc.err) << sc.err.Message();
  return sc.value;
}

// The objects as Dump would write them, made from the objects themselves.
json FreshObjects(const Cluster& c) {
  json out = json::array();
  for (const Object& o : c.Objects()) {
    out.push_back({{"createdMs", o.createdMs}, {"sim", o.sim}, {"object", o.body}});
  }
  return out;
}

// Every change a file would show moves the revision, and the text kept for an
// object is never older than the object: the server saves exactly when it must.
TEST(ClusterChanges, EveryChangeTheFileShowsMovesTheRevisionAndNoSavedTextIsStale) {
  Cluster c = testing::SmallCluster(
      Faults("featureStores: [{name: local, falseCondition: UI, falseFromSeconds: 2}]\n"));
  const ResourceType& cm = *FindByName("configmap");
  struct Step {
    const char* what;
    std::function<void(Cluster&)> act;
  };
  int64_t t = testing::kStarting;
  const std::vector<Step> steps = {
      {"the kubelet and the job controller move on", [&](Cluster& c) { c.Reconcile(t); }},
      {"a fault sets in (an event, a log line)", [&](Cluster& c) { c.Reconcile(kT0 + 4000); }},
      {"everything runs", [](Cluster& c) { c.Reconcile(testing::kRunning); }},
      {"an image built", [](Cluster& c) { c.BuildImage("img:2"); }},
      {"an image tagged", [](Cluster& c) { c.TagImage("img:2", "img:3"); }},
      {"an image loaded", [](Cluster& c) { c.LoadImage("img:3"); }},
      {"a query counted", [](Cluster& c) { c.CountQuery("featurestore", "a", "local"); }},
      {"an object created", [](Cluster& c) { c.Apply(ConfigMap("x"), "a", kT0 + 70'000); }},
      {"an object changed",
       [](Cluster& c) {
         json changed = ConfigMap("x");
         changed["data"] = {{"k", "v"}};
         c.Apply(changed, "a", kT0 + 71'000);
       }},
      {"a status set",
       [&](Cluster& c) {
         c.SetStatus(*c.Find(cm, "a", "x"), {{"seen", 1}});
       }},
      {"the store's spec changed (a new generation)",
       [](Cluster& c) {
         json fs = c.Find(FeatureStoreType(), "a", "local")->body;
         fs["spec"]["wexelProject"] = "other";
         c.Apply(fs, "a", kT0 + 72'000);
         c.Reconcile(kT0 + 80'000);
       }},
      {"a job made from the CronJob and done",
       [](Cluster& c) {
         (void)c.CreateJobFromCronJob("a", "wexel-local", "twice", kT0 + 80'000);
         c.Reconcile(kT0 + 90'000);
       }},
      {"an object deleted", [&](Cluster& c) { c.Delete(cm, "a", "x"); }},
      {"a namespace seeded", [](Cluster& c) { c.Seed(kT0 + 90'000); }},
  };
  json before = json::parse(c.Dump());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    uint64_t revision = c.Revision();
    s.act(c);
    json now = json::parse(c.Dump());
    EXPECT_EQ(now["objects"], FreshObjects(c)) << "a kept text is stale";
    if (now != before) {
      EXPECT_NE(c.Revision(), revision) << "changed without a new revision";
    }
    before = now;
  }
  // Looking again changes nothing: no revision, nothing to save.
  uint64_t settled = c.Revision();
  c.Reconcile(kT0 + 95'000);
  c.Seed(kT0 + 95'000);
  EXPECT_EQ(c.Revision(), settled);
}

TEST(ClusterChanges, FindAndListFollowCreationsAndDeletions) {
  Cluster c{Scenario{}};
  c.Seed(kT0);
  for (const char* ns : {"a", "b", "c"}) c.CreateNamespace(ns, kT0);
  for (const char* ns : {"a", "b", "c"}) {
    for (const char* name : {"two", "one"}) c.Apply(ConfigMap(name), ns, kT0);
  }
  const ResourceType& cm = *FindByName("configmap");
  const ResourceType& nsType = *FindByName("namespace");
  ASSERT_TRUE(c.Delete(nsType, "", "b"));
  ASSERT_TRUE(c.Delete(cm, "c", "two"));
  c.Apply(ConfigMap("two"), "c", kT0 + 1);  // made again, after the others
  auto names = [](const std::vector<const Object*>& objects) {
    std::vector<std::string> out;
    for (const Object* o : objects) out.push_back(o->Namespace() + "/" + o->Name());
    return out;
  };
  EXPECT_EQ(names(c.List(cm, "")), (std::vector<std::string>{"a/one", "a/two", "c/one", "c/two"}));
  EXPECT_EQ(names(c.List(cm, "c")), (std::vector<std::string>{"c/one", "c/two"}));
  EXPECT_TRUE(c.List(cm, "b").empty());
  EXPECT_TRUE(c.List(cm, "nowhere").empty());
  // A cluster-scoped kind ignores the namespace asked for.
  EXPECT_EQ(c.List(nsType, "a").size(), c.List(nsType, "").size());
  EXPECT_NE(c.Find(nsType, "anything", "a"), nullptr);
  EXPECT_EQ(c.Find(nsType, "", "b"), nullptr);
  struct Case {
    const char* ns;
    const char* name;
    bool found;
  };
  for (const Case& k : {Case{"a", "one", true}, Case{"b", "one", false}, Case{"c", "two", true},
                        Case{"", "one", false}, Case{"c", "three", false}}) {
    const Object* o = c.Find(cm, k.ns, k.name);
    EXPECT_EQ(o != nullptr, k.found) << k.ns << "/" << k.name;
    if (o != nullptr) {
      EXPECT_EQ(o->Namespace() + "/" + o->Name(), std::string(k.ns) + "/" + k.name);
    }
  }
  // The same after a round trip through the file.
  Cluster loaded{Scenario{}};
  ASSERT_FALSE(Cluster::FromJson(c.ToJson(), loaded));
  EXPECT_EQ(names(loaded.List(cm, "")), names(c.List(cm, "")));
  EXPECT_NE(loaded.Find(cm, "c", "two"), nullptr);
}

// NextChangeMs names the moment at which Reconcile first changes something by
// itself: a millisecond before it nothing moves, at it something does.
TEST(ClusterChanges, NextChangeIsWhenTheControllersFirstMoveByThemselves) {
  const json deployment = Doc(R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec: {template: {spec: {containers: [{name: web, image: "nginx:1"}]}}}
)");
  struct Case {
    const char* what;
    const char* faults;
    std::function<void(Cluster&)> make;  // at kT0 + 100'000, in namespace "a"
    int64_t from;                        // the moment asked at, reconciled to
    std::optional<int64_t> next;
  };
  const int64_t at = kT0 + 100'000;
  auto store = [&](Cluster& c) {
    json fs = c.Find(FeatureStoreType(), "a", "local")->body;
    fs["metadata"] = {{"name", "late"}};
    c.Apply(fs, "a", at);
  };
  const std::vector<Case> cases = {
      {"nothing pending", "{}", [](Cluster&) {}, at, std::nullopt},
      {"a Deployment becomes available", "deploymentReadyMs: 700",
       [&](Cluster& c) { c.Apply(deployment, "a", at); }, at, at + 700},
      {"a Deployment never does", "deployments: [{namespace: a, name: web, neverAvailable: true}]",
       [&](Cluster& c) { c.Apply(deployment, "a", at); }, at, at + Scenario{}.deploymentReadyMs},
      {"a Job completes", "jobCompleteMs: 300",
       [&](Cluster& c) { (void)c.CreateJobFromCronJob("a", "wexel-local", "j", at); }, at,
       at + 300},
      {"a Job never does", "jobsNeverComplete: [{namespace: a, name: j}]",
       [&](Cluster& c) { (void)c.CreateJobFromCronJob("a", "wexel-local", "j", at); }, at,
       std::nullopt},
      // Asked once the store's own Deployment is up.
      {"a condition turns False",
       "featureStores: [{namespace: a, name: late, falseCondition: UI, falseFromSeconds: 5}]",
       store, at + 2000, at + 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Cluster c = testing::SmallCluster(Faults(k.faults));
    c.Reconcile(at);
    k.make(c);
    c.Reconcile(k.from);
    std::optional<int64_t> next = c.NextChangeMs(k.from);
    EXPECT_EQ(next, k.next);
    if (!next) continue;
    uint64_t revision = c.Revision();
    c.Reconcile(*next - 1);
    EXPECT_EQ(c.Revision(), revision) << "moved before its moment";
    c.Reconcile(*next);
    EXPECT_NE(c.Revision(), revision) << "did not move at its moment";
    EXPECT_GT(c.NextChangeMs(*next).value_or(*next + 1), *next);
  }
}

}  // namespace
}  // namespace sim
