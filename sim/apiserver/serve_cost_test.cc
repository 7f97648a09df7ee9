// What `wexel-sim serve` costs, as a process: a GET does not grow with the
// state, idle watches take no CPU, a read is answered beside a crowd of
// writers, and no answered write is lost, from the file or from a watch. And
// what wakes a waiting stream: another process's save, the model's own clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/apiserver/testing/serve_process.h"
#include "sim/model/clock.h"
#include "sim/model/cluster.h"
#include "sim/model/state.h"
#include "sim/model/store.h"

namespace sim::api {
namespace {

using nlohmann::json;
using testing::HttpsClient;
using testing::ServeProcess;
using testing::StreamReader;
using Clock = std::chrono::steady_clock;

// A directory for the test's state homes, removed after it.
class ServeCost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/serve-cost-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A state home with namespace "bench" holding `n` objects, a quarter each
  // Deployments, Jobs, ConfigMaps and Services, made a minute ago: the
  // controllers are done with them, as in a cluster that has run a while.
  std::string Home(const std::string& name, int n) {
    std::string home = dir_ + "/" + name;
    Store store(home);
    EXPECT_FALSE(store.Open());
    Cluster c{Scenario{}};
    int64_t then = WallMs() - 60'000;
    c.Seed(then);
    c.CreateNamespace("bench", then);
    json pod = {{"containers", {{{"name", "main"}, {"image", "busybox:1"}}}}};
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(i);
      json labels = {{"app", "bench-" + id}};
      std::vector<json> kinds = {
          {{"apiVersion", "apps/v1"},
           {"kind", "Deployment"},
           {"metadata", {{"name", "d-" + id}, {"labels", labels}}},
           {"spec",
            {{"replicas", 1},
             {"selector", {{"matchLabels", labels}}},
             {"template", {{"metadata", {{"labels", labels}}}, {"spec", pod}}}}}},
          {{"apiVersion", "batch/v1"},
           {"kind", "Job"},
           {"metadata", {{"name", "j-" + id}}},
           {"spec", {{"template", {{"spec", pod}}}}}},
          {{"apiVersion", "v1"},
           {"kind", "ConfigMap"},
           {"metadata", {{"name", "c-" + id}, {"labels", labels}}},
           {"data", {{"payload", std::string(256, 'x')}}}},
          {{"apiVersion", "v1"},
           {"kind", "Service"},
           {"metadata", {{"name", "s-" + id}}},
           {"spec", {{"selector", labels}, {"ports", {{{"port", 80}}}}}}}};
      EXPECT_FALSE(c.Apply(kinds[i % 4], "bench", then).IsRefused());
    }
    c.Reconcile(WallMs());
    EXPECT_FALSE(store.SaveText(c.Dump()));
    return home;
  }

  std::string dir_;
};

double MedianMs(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The resourceVersion a list of `collection` is at.
std::string ListVersion(HttpsClient& client, const std::string& collection) {
  HttpsClient::Answer a = client.Do("GET", collection);
  if (a.status != 200) return "";
  return json::parse(a.body)["metadata"].value("resourceVersion", "");
}

TEST_F(ServeCost, AGetCostsNoMoreWithAThousandObjectsStoredThanWithTen) {
  ServeProcess small(WEXEL_SIM_SERVE, Home("small", 10));
  ServeProcess large(WEXEL_SIM_SERVE, Home("large", 1000));
  ASSERT_FALSE(small.Url().empty());
  ASSERT_FALSE(large.Url().empty());
  HttpsClient toSmall(small.Port(), small.Token());
  HttpsClient toLarge(large.Port(), large.Token());
  const std::string target = "/apis/apps/v1/namespaces/bench/deployments/d-0";
  auto timed = [&](HttpsClient& client) {
    auto t0 = Clock::now();
    HttpsClient::Answer a = client.Do("GET", target);
    EXPECT_EQ(a.status, 200) << a.body;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 50; ++i) timed(toSmall), timed(toLarge);  // warm: TLS, first reconcile
  // Turn about, so that whatever else the machine does weighs on both alike.
  std::vector<double> smallMs, largeMs;
  for (int i = 0; i < 400; ++i) {
    smallMs.push_back(timed(toSmall));
    largeMs.push_back(timed(toLarge));
  }
  double s = MedianMs(smallMs), l = MedianMs(largeMs);
  RecordProperty("median_ms_10", std::to_string(s));
  RecordProperty("median_ms_1000", std::to_string(l));
  EXPECT_LT(l, 2 * s) << "median GET: " << s << " ms with 10 objects, " << l << " ms with 1000";
}

TEST_F(ServeCost, TenIdleWatchesTakeNoCpu) {
  ServeProcess server(WEXEL_SIM_SERVE, Home("idle", 1000));
  ASSERT_FALSE(server.Url().empty());
  HttpsClient client(server.Port(), server.Token());
  // Stored and derived kinds, in a namespace and across all, as clients watch them.
  std::vector<std::string> collections = {"/api/v1/namespaces/bench/configmaps",
                                          "/apis/apps/v1/namespaces/bench/deployments",
                                          "/apis/batch/v1/namespaces/bench/jobs",
                                          "/api/v1/namespaces/bench/services",
                                          "/api/v1/namespaces",
                                          "/api/v1/namespaces/bench/pods",
                                          "/api/v1/namespaces/bench/events",
                                          "/api/v1/configmaps",
                                          "/apis/apps/v1/deployments",
                                          "/api/v1/pods"};
  std::vector<std::unique_ptr<StreamReader>> watches;
  for (const std::string& c : collections) {
    std::string rv = ListVersion(client, c);
    ASSERT_FALSE(rv.empty()) << c;
    watches.push_back(std::make_unique<StreamReader>(server.Port(), server.Token(),
                                                     c + "?watch=true&resourceVersion=" + rv));
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < watches.size(); ++i) {
    while (watches[i]->Status() == 0 && !watches[i]->Ended() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(watches[i]->Status(), 200) << collections[i];
  }
  // The starts' own work (a derived kind's watch lists it all at first) done:
  // a slow build on a busy machine takes more than a moment for it. Work that
  // goes on by itself never settles, and the measure below finds it.
  for (auto settle = Clock::now() + std::chrono::seconds(30); Clock::now() < settle;) {
    double at = server.CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (server.CpuSeconds() - at < 0.02) break;
  }
  double before = server.CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double used = server.CpuSeconds() - before;
  RecordProperty("cpu_seconds_3s", std::to_string(used));
  EXPECT_LT(used, 0.15) << "CPU seconds of ten idle watches over 3 s";
  for (size_t i = 0; i < watches.size(); ++i) {
    EXPECT_FALSE(watches[i]->Ended()) << collections[i] << " ended: the watches were not idle";
  }
}

// 32 writers create and update ConfigMaps; a reader lists namespaces all the
// while; a watch follows the writers' namespace. The reads are answered
// within a second, the watch hears every answered write once and in order,
// and a kill -9 after the last answer leaves every write in the file.
TEST_F(ServeCost, ReadsAreAnsweredBesideManyWritersAndNoAnsweredWriteIsLost) {
  constexpr int kWriters = 32;
  constexpr int kEach = 10;
  std::string home = Home("writers", 1000);
  ServeProcess server(WEXEL_SIM_SERVE, home);
  ASSERT_FALSE(server.Url().empty());
  HttpsClient client(server.Port(), server.Token());
  ASSERT_EQ(client.Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"load"}})").status, 201);
  const std::string cms = "/api/v1/namespaces/load/configmaps";
  std::string rv = ListVersion(client, cms);
  ASSERT_FALSE(rv.empty());
  StreamReader watch(server.Port(), server.Token(), cms + "?watch=true&resourceVersion=" + rv);

  struct Written {
    int64_t version;
    std::string type, name;
    auto operator<=>(const Written&) const = default;
  };
  std::mutex mutex;
  std::set<Written> answered;
  std::vector<std::string> failures;
  auto write = [&](HttpsClient& c, const char* method, const std::string& target,
                   const std::string& name, const std::string& data, int want) {
    json body = {{"metadata", {{"name", name}}}, {"data", {{"n", data}}}};
    HttpsClient::Answer a = c.Do(method, target, body.dump());
    std::lock_guard<std::mutex> lock(mutex);
    if (a.status != want) {
      failures.push_back(std::string(method) + " " + name + ": " + std::to_string(a.status));
      return;
    }
    std::string version = json::parse(a.body)["metadata"]["resourceVersion"];
    answered.insert({std::stoll(version), want == 201 ? "ADDED" : "MODIFIED", name});
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      HttpsClient mine(server.Port(), server.Token());
      for (int j = 0; j < kEach; ++j) {
        std::string name = "w" + std::to_string(i) + "-" + std::to_string(j);
        write(mine, "POST", cms, name, "1", 201);
        write(mine, "PUT", cms + "/" + name, name, "2", 200);
      }
    });
  }
  std::atomic<bool> writing{true};
  std::vector<double> readMs;
  std::thread reader([&] {
    HttpsClient mine(server.Port(), server.Token());
    while (writing) {
      auto t0 = Clock::now();
      EXPECT_EQ(mine.Do("GET", "/api/v1/namespaces").status, 200);
      readMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (std::thread& t : writers) t.join();
  writing = false;
  reader.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, first: " << failures[0];
  ASSERT_FALSE(readMs.empty());
  double slowest = *std::max_element(readMs.begin(), readMs.end());
  RecordProperty("slowest_read_ms", std::to_string(slowest));
  EXPECT_LT(slowest, 1000) << "slowest of " << readMs.size() << " reads beside the writers";

  // The watch: every answered write, each once, in version order.
  ASSERT_TRUE(watch.WaitForLines(answered.size(), 60))
      << watch.Lines().size() << " events of " << answered.size();
  std::set<Written> heard;
  int64_t last = 0;
  for (const std::string& line : watch.Lines()) {
    json e = json::parse(line);
    int64_t v = std::stoll(e["object"]["metadata"]["resourceVersion"].get<std::string>());
    EXPECT_GT(v, last) << "out of order or twice: " << line.substr(0, 200);
    last = v;
    heard.insert({v, e["type"], e["object"]["metadata"]["name"]});
  }
  EXPECT_EQ(heard.size(), answered.size());
  EXPECT_TRUE(heard == answered) << "the watch and the answers differ";

  // Killed at once after the last answer: the file has every write.
  server.Kill(SIGKILL);
  Store store(home);
  ASSERT_FALSE(store.Open());
  Cluster saved{Scenario{}};
  ASSERT_FALSE(LoadCluster(store, Scenario{}, saved));
  std::map<std::string, int64_t> newest;
  for (const Written& w : answered) newest[w.name] = std::max(newest[w.name], w.version);
  for (const auto& [name, version] : newest) {
    const Object* o = saved.Find(*FindByName("configmap"), "load", name);
    ASSERT_NE(o, nullptr) << name << " is not in the file";
    EXPECT_EQ(o->body["metadata"]["resourceVersion"], std::to_string(version)) << name;
  }
  EXPECT_EQ(newest.size(), size_t{kWriters * kEach});
}

// A waiting stream hears of a change that no request of the server made: a
// save by another process (the kubectl imitation, make), and the model's own
// clock (a Deployment becoming Available, a Job completing, which ends a log
// that was followed).
TEST_F(ServeCost, WaitingStreamsWakeForOtherProcessesAndTheClock) {
  std::string home = Home("wake", 0);
  std::string scenario = dir_ + "/scenario.yaml";
  std::ofstream(scenario) << "jobCompleteMs: 1500\n";
  ServeProcess server(WEXEL_SIM_SERVE, home, scenario);
  ASSERT_FALSE(server.Url().empty());
  HttpsClient client(server.Port(), server.Token());
  const std::string cms = "/api/v1/namespaces/bench/configmaps";
  StreamReader cmWatch(server.Port(), server.Token(),
                       cms + "?watch=true&resourceVersion=" + ListVersion(client, cms));
  const std::string deploys = "/apis/apps/v1/namespaces/bench/deployments";
  StreamReader deployWatch(server.Port(), server.Token(),
                           deploys + "?watch=true&resourceVersion=" + ListVersion(client, deploys));

  // Another process saves under the lock, as every front end does.
  {
    Store other(home);
    ASSERT_FALSE(other.Open());
    ASSERT_FALSE(other.Lock());
    Cluster c{Scenario{}};
    ASSERT_FALSE(LoadCluster(other, Scenario{}, c));
    json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "outside"}}}};
    ASSERT_FALSE(c.Apply(cm, "bench", WallMs()).IsRefused());
    ASSERT_FALSE(other.SaveText(c.Dump()));
    other.Unlock();
  }
  ASSERT_TRUE(cmWatch.WaitForLines(1, 20)) << "another process's save never reached the watch";
  EXPECT_EQ(json::parse(cmWatch.Lines()[0])["object"]["metadata"]["name"], "outside");

  // The kubelet's moment: ADDED at once, MODIFIED when it becomes Available.
  json d = {{"metadata", {{"name", "later"}}},
            {"spec",
             {{"selector", {{"matchLabels", {{"app", "later"}}}}},
              {"template",
               {{"metadata", {{"labels", {{"app", "later"}}}}},
                {"spec", {{"containers", {{{"name", "main"}, {"image", "busybox:1"}}}}}}}}}}};
  ASSERT_EQ(client.Do("POST", deploys, d.dump()).status, 201);
  ASSERT_TRUE(deployWatch.WaitForLines(2, 20)) << "the Deployment's availability never came";
  json available = json::parse(deployWatch.Lines()[1]);
  EXPECT_EQ(available["type"], "MODIFIED");
  EXPECT_EQ(available["object"]["status"].value("availableReplicas", 0), 1);

  // A followed log of a running Job ends when the Job completes, 1.5 s on.
  json job = {
      {"metadata", {{"name", "once"}}},
      {"spec",
       {{"template", {{"spec", {{"containers", {{{"name", "main"}, {"image", "busybox:1"}}}}}}}}}}};
  ASSERT_EQ(client.Do("POST", "/apis/batch/v1/namespaces/bench/jobs", job.dump()).status, 201);
  json pods = json::parse(
      client.Do("GET", "/api/v1/namespaces/bench/pods?labelSelector=job-name%3Donce").body);
  ASSERT_EQ(pods["items"].size(), 1u);
  std::string pod = pods["items"][0]["metadata"]["name"];
  StreamReader log(server.Port(), server.Token(),
                   "/api/v1/namespaces/bench/pods/" + pod + "/log?follow=true");
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!log.Ended() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.Ended()) << "the follow never ended with its Job";
  EXPECT_EQ(log.Status(), 200);
}

}  // namespace
}  // namespace sim::api
