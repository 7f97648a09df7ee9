// A small cluster for in-process tests of the model and its front ends: the
// operator deployed, and in namespace "a" a FeatureStore "local" (an init
// container and four containers), a one-container Deployment "postgres" and a
// Job "once" from the store's CronJob. Two moments matter to most rules:
// kStarting (the Deployments' pods still Pending, the Job running) and
// kRunning (every pod running, the Job done).
//
// Example:
//   sim::Cluster c = sim::testing::SmallCluster();
//   c.Reconcile(sim::testing::kRunning);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/model/cluster.h"
#include "sim/model/manifest.h"
#include "sim/model/pods.h"

namespace sim::testing {

inline constexpr int64_t kT0 = 1'800'000'000'000;
inline constexpr int64_t kStarting = kT0 + 1010;
inline constexpr int64_t kRunning = kT0 + 60'000;

inline Cluster SmallCluster(Scenario scenario = {}) {
  Cluster c(std::move(scenario));
  c.Seed(kT0);
  for (const char* image : {"localhost/op:v1", "localhost/fs:v1"}) {
    c.BuildImage(image);
    c.LoadImage(image);
  }
  c.DeployOperator("localhost/op:v1", "localhost/fs:v1", kT0);
  c.CreateNamespace("a", kT0);
  auto [docs, err] = ParseManifests(R"(apiVersion: wexel.dev/v1
kind: FeatureStore
metadata: {name: local}
spec: {wexelProject: demo}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: postgres}
spec:
  selector: {matchLabels: {app: pg}}
  template:
    metadata: {labels: {app: pg}}
    spec: {containers: [{name: postgres, image: postgres:16}]}
)");
  EXPECT_FALSE(err);
  for (const nlohmann::json& doc : docs) EXPECT_FALSE(c.Apply(doc, "a", kT0 + 1000).IsRefused());
  c.Reconcile(kT0 + 1001);
  EXPECT_EQ(c.CreateJobFromCronJob("a", "wexel-local", "once", kT0 + 1001), CronJobRefusal::kNone);
  return c;
}

// The pod of a Deployment or Job of namespace "a".
inline Pod PodIn(const Cluster& c, const char* type, const char* name) {
  const Object* owner = c.Find(*FindByName(type), "a", name);
  EXPECT_NE(owner, nullptr) << name;
  return PodOf(c, *owner);
}

}  // namespace sim::testing
