/*
 * Checks that DecodeDeployment picks the status conditions out of kubectl-style JSON, empties them
 * when the input has none, and reports bad input without touching the target. The last two tests
 * fill the Deployment beforehand, since a fresh one could not show whether old data was replaced
 * or kept.
 */
#include "pkg/k8s/deployment.h"

#include <gtest/gtest.h>

namespace k8s {
namespace {

TEST(DecodeDeployment, ReadsConditionsAndSkipsTheRest) {
  const char* kubectlOutput = R"({
    "apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "wexel-operator-controller-manager", "labels": {"a": "b"}},
    "spec": {"replicas": 1, "template": {"spec": {"containers": [{"name": "manager"}]}}},
    "status": {"availableReplicas": 1, "conditions": [
      {"type": "Available", "status": "True", "reason": "MinimumReplicasAvailable",
       "lastUpdateTime": "2026-12-15T03:00:00Z"},
      {"type": "Progressing", "status": "True", "message": "ReplicaSet has successfully progressed."}
    ]}
  })";
  Deployment d;
  ASSERT_FALSE(DecodeDeployment(kubectlOutput, &d));
  // ASSERT stops the test on a wrong size, before the lines below index into the vector.
  ASSERT_EQ(d.Status.Conditions.size(), 2u);
  EXPECT_EQ(d.Status.Conditions[0].Type, "Available");
  EXPECT_EQ(d.Status.Conditions[0].Status, "True");
  EXPECT_EQ(d.Status.Conditions[1].Type, "Progressing");
}

TEST(DecodeDeployment, NoStatusMeansNoConditions) {
  Deployment d;
  d.Status.Conditions.push_back({"Available", "True", "", ""});
  ASSERT_FALSE(DecodeDeployment(R"({"kind":"Deployment","status":{}})", &d));
  EXPECT_TRUE(d.Status.Conditions.empty());
  ASSERT_FALSE(DecodeDeployment(R"({"kind":"Deployment"})", &d));
  EXPECT_TRUE(d.Status.Conditions.empty());
}

TEST(DecodeDeployment, ReportsBadInput) {
  struct Case {
    const char* json;
    const char* wantPrefix;
  };
  // The first two rows are not JSON at all, as when kubectl prints an error; matching by prefix
  // leaves the parser's own wording out of the test.
  const Case cases[] = {
      {"", "invalid JSON: "},
      {"Error from server (NotFound)", "invalid JSON: "},
      {R"({"status":{"conditions":{"type":"Available"}}})",
       "status.conditions: expected array, got object"},
      {R"({"status":{"conditions":[{"type":"Available","status":1}]}})",
       "status.conditions[0].status: expected string, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Deployment d;
    d.Status.Conditions.push_back({"kept", "", "", ""});
    text::Error err = DecodeDeployment(c.json, &d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
    // at() throws if the vector was emptied, so the test fails instead of reading past the end.
    EXPECT_EQ(d.Status.Conditions.at(0).Type, "kept");
  }
}

}  // namespace
}  // namespace k8s
