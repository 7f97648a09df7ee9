// Both front ends over one model: the kubectl imitation and the API server
// (which the real kubectl reads) show the same pods, field for field and cell
// for cell, while the cluster moves.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "sim/apiserver/router.h"
#include "sim/frontend.h"
#include "sim/model/manifest.h"

namespace sim::api {
namespace {

using nlohmann::json;

constexpr int64_t kT0 = 1'800'000'000'000;

class FrontEnds : public ::testing::Test {
 protected:
  FrontEnds() {
    cluster_.Seed(kT0);
    for (const char* image : {"localhost/op:v1", "localhost/fs:v1"}) {
      cluster_.BuildImage(image);
      cluster_.LoadImage(image);
    }
    cluster_.DeployOperator("localhost/op:v1", "localhost/fs:v1", kT0);
    cluster_.CreateNamespace("a", kT0);
    Manifests m = ParseManifests(R"(apiVersion: wexel.dev/v1
kind: FeatureStore
metadata:
  name: local
spec:
  wexelProject: demo
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: postgres
spec:
  selector:
    matchLabels: {app: pg}
  template:
    metadata:
      labels: {app: pg}
    spec:
      containers: [{name: postgres, image: postgres:16}]
)");
    EXPECT_FALSE(m.err);
    for (const json& doc : m.docs) EXPECT_FALSE(cluster_.Apply(doc, "a", kT0 + 1000).err);
    cluster_.Reconcile(kT0 + 1001);
    EXPECT_FALSE(cluster_.CreateJobFromCronJob("a", "wexel-local", "once", kT0 + 1001));
  }

  Reply Imitation(std::vector<std::string> args, int64_t nowMs) {
    return Kubectl(cluster_, Context{nowMs, nowMs, {}}, args);
  }

  Response Server(const std::string& path, int64_t nowMs, const std::string& accept = "") {
    Request req;
    req.method = "GET";
    req.path = path;
    req.accept = accept;
    cluster_.Reconcile(nowMs);
    return Handle(cluster_, req, nowMs);
  }

  Cluster cluster_{Scenario{}};
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST_F(FrontEnds, ImitationAndServerShowTheSamePods) {
  struct Moment {
    const char* name;
    int64_t at;
    std::multiset<std::string> phases;
  };
  const std::vector<Moment> moments = {
      {"pods starting, job running", kT0 + 1002, {"Running", "Running", "Pending", "Pending"}},
      {"pods running, job done", kT0 + 60'000, {"Running", "Running", "Running", "Succeeded"}},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    Response listed = Server("/api/v1/pods", m.at);
    ASSERT_EQ(listed.status, 200) << listed.body;
    json served = json::parse(listed.body)["items"];
    Reply got = Imitation({"get", "pods", "-A", "-o", "json"}, m.at);
    ASSERT_EQ(got.code, 0) << got.err;
    json shown = json::parse(got.out)["items"];
    ASSERT_EQ(shown.size(), 4u) << "manager, feature server, postgres, job";
    for (json& item : shown) {
      // A list from the server leaves out each item's own kind and version.
      item.erase("apiVersion");
      item.erase("kind");
    }
    EXPECT_EQ(shown, served);
    std::multiset<std::string> phases;
    for (const json& item : served) phases.insert(item["status"]["phase"].get<std::string>());
    EXPECT_EQ(phases, m.phases);

    // The table the real kubectl prints is the server's cells.
    json table = json::parse(
        Server("/api/v1/pods", m.at, "application/json;as=Table;v=v1;g=meta.k8s.io").body);
    Reply rows = Imitation({"get", "pods", "-A", "--no-headers"}, m.at);
    ASSERT_EQ(table["rows"].size(), shown.size());
    std::istringstream lines(rows.out);
    for (const json& row : table["rows"]) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      std::vector<std::string> cells = {row["object"]["metadata"]["namespace"]};
      for (const json& c : row["cells"]) cells.push_back(c);
      EXPECT_EQ(Words(line), cells);
    }
  }
}

}  // namespace
}  // namespace sim::api
