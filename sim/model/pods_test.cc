#include "sim/model/pods.h"

#include <gtest/gtest.h>

#include "sim/model/columns.h"
#include "sim/model/manifest.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr int64_t kT0 = 1'800'000'000'000;
constexpr int64_t kApplied = kT0 + 1000;
constexpr int64_t kJobAt = kT0 + 5000;
constexpr const char* kOperatorImage = "localhost/wexel-operator:v0.0.1";
constexpr const char* kServerImage = "localhost/wexeldev/feature-server:dev";

// The deployed operator, a FeatureStore "local" in namespace "a" and a Job
// "run-once" made from its CronJob: the pods every front end shows. The names
// are pinned because clients address pods by them (and the API server's golden
// journal holds the same ones).
class PodsOfACluster : public ::testing::Test {
 protected:
  PodsOfACluster() : c_(Scenario{}) {
    c_.Seed(kT0);
    c_.BuildImage(kOperatorImage);
    c_.BuildImage(kServerImage);
    c_.LoadImage(kOperatorImage);
    c_.LoadImage(kServerImage);
    c_.DeployOperator(kOperatorImage, kServerImage, kT0);
    c_.CreateNamespace("a", kT0);
    auto [docs, err] = ParseManifests(
        "apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata:\n  name: local\n"
        "spec:\n  wexelProject: demo\n");
    EXPECT_FALSE(err);
    EXPECT_FALSE(c_.Apply(docs.at(0), "a", kApplied).IsRefused());
    c_.Reconcile(kApplied + 1);
  }

  std::vector<std::string> Names(std::string_view ns) const {
    std::vector<std::string> out;
    for (const Pod& p : Pods(c_, ns)) out.push_back(p.Name());
    return out;
  }

  const Object& Owner(const char* type, const std::string& ns, const std::string& name) const {
    const Object* o = c_.Find(*FindByName(type), ns, name);
    EXPECT_NE(o, nullptr) << name;
    return *o;
  }

  Cluster c_;
};

TEST_F(PodsOfACluster, OnePodPerDeploymentAndJobSortedByNamespaceAndName) {
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "run-once", kJobAt), CronJobRefusal::kNone);
  c_.Reconcile(kJobAt);
  EXPECT_EQ(Names("a"),
            (std::vector<std::string>{"run-once-pmh52", "wexel-local-5d8f7c9b4-00010"}));
  EXPECT_EQ(Names("wexel-operator-system"),
            std::vector<std::string>{"wexel-operator-controller-manager-5d8f7c9b4-00008"});
  EXPECT_EQ(Names(""),
            (std::vector<std::string>{"run-once-pmh52", "wexel-local-5d8f7c9b4-00010",
                                      "wexel-operator-controller-manager-5d8f7c9b4-00008"}));
  EXPECT_TRUE(Pods(c_, "nowhere").empty());

  for (const std::string& name : Names("")) {
    SCOPED_TRACE(name);
    std::string ns = name.starts_with("wexel-operator") ? "wexel-operator-system" : "a";
    std::optional<Pod> found = FindPod(c_, ns, name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Name(), name);
    EXPECT_FALSE(FindPod(c_, ns == "a" ? "wexel-operator-system" : "a", name).has_value())
        << "found in the wrong namespace";
  }
  EXPECT_FALSE(FindPod(c_, "a", "wexel-local").has_value()) << "a Deployment's name is no pod's";
}

TEST_F(PodsOfACluster, DeploymentPodCarriesTemplateLabelsAndItsReplicaSetAsOwner) {
  const Object& d = Owner("deployment", "a", "wexel-local");
  Pod pod = PodOf(c_, d);
  EXPECT_EQ(pod.owner, &d);
  EXPECT_EQ(pod.Namespace(), "a");
  const json& meta = pod.body["metadata"];
  EXPECT_EQ(meta["labels"], json::parse(R"({"app.kubernetes.io/name":"local",
                                             "pod-template-hash":"5d8f7c9b4"})"));
  EXPECT_EQ(meta["ownerReferences"], json::parse(R"([{"apiVersion":"apps/v1",
      "kind":"ReplicaSet","name":"wexel-local-5d8f7c9b4",
      "uid":"7e5e0000-0000-4000-8000-000000000010","controller":true,
      "blockOwnerDeletion":true}])"));
  EXPECT_EQ(meta["uid"], "90d50000-0000-4000-8000-000000000010");
  EXPECT_EQ(meta["creationTimestamp"], Rfc3339(kApplied));
  EXPECT_EQ(pod.Containers(), (std::vector<std::string>{"online", "offline", "ui", "registry"}));
  EXPECT_EQ(pod.InitContainers(), std::vector<std::string>{"wexel-init"});
  EXPECT_TRUE(pod.HasContainer("wexel-init"));
  EXPECT_FALSE(pod.HasContainer("cronjob"));
  EXPECT_EQ(pod.body["spec"]["restartPolicy"], "Always");
  EXPECT_EQ(pod.body["spec"]["serviceAccountName"], "wexel-local");
  Object o = pod.AsObject();
  EXPECT_EQ(o.type, &PodType());
  EXPECT_EQ(o.createdMs, kApplied);
}

// A container's state as one word: the key of its "state" object.
std::vector<std::string> States(const json& statuses) {
  std::vector<std::string> out;
  for (const json& s : statuses) {
    out.push_back(s["state"].begin().key() + (s["ready"].get<bool>() ? "+ready" : ""));
  }
  return out;
}

TEST_F(PodsOfACluster, DeploymentPodWaitsInItsInitContainerUntilAvailable) {
  const Object& d = Owner("deployment", "a", "wexel-local");
  struct Case {
    const char* name;
    int64_t at;
    const char* phase;
    std::vector<std::string> containers, inits;
    const char* readyCondition;
  };
  std::vector<std::string> waiting(4, "waiting"), running(4, "running+ready");
  const std::vector<Case> cases = {
      {"just created", kApplied + 1, "Pending", waiting, {"running"}, "False"},
      {"available",
       kApplied + Scenario{}.deploymentReadyMs,
       "Running",
       running,
       {"terminated+ready"},
       "True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c_.Reconcile(c.at);
    Pod pod = PodOf(c_, d);
    const json& status = pod.body["status"];
    EXPECT_EQ(pod.Phase(), c.phase);
    EXPECT_EQ(States(status["containerStatuses"]), c.containers);
    EXPECT_EQ(States(status["initContainerStatuses"]), c.inits);
    EXPECT_EQ(status["conditions"][1]["type"], "Ready");
    EXPECT_EQ(status["conditions"][1]["status"], c.readyCondition);
    for (const json& s : status["containerStatuses"]) EXPECT_EQ(s["restartCount"], 0);
  }
}

TEST_F(PodsOfACluster, JobPodCarriesTheJobControllersLabelsAndEndsSucceeded) {
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "run-once", kJobAt), CronJobRefusal::kNone);
  c_.Reconcile(kJobAt);
  const Object& job = Owner("job", "a", "run-once");
  Pod pod = PodOf(c_, job);
  EXPECT_EQ(pod.Name(), "run-once-pmh52");
  EXPECT_EQ(pod.Name(), PodName(job));
  const json& meta = pod.body["metadata"];
  EXPECT_EQ(meta["labels"], JobPodLabels(job));
  EXPECT_EQ(meta["labels"]["job-name"], "run-once");
  EXPECT_EQ(meta["labels"]["controller-uid"], job.Uid());
  EXPECT_EQ(meta["ownerReferences"], json::array({{{"apiVersion", "batch/v1"},
                                                   {"kind", "Job"},
                                                   {"name", "run-once"},
                                                   {"uid", job.Uid()},
                                                   {"controller", true},
                                                   {"blockOwnerDeletion", true}}}));
  EXPECT_EQ(pod.Containers(), std::vector<std::string>{"cronjob"});
  EXPECT_EQ(pod.body["spec"]["restartPolicy"], "Never");
  EXPECT_EQ(pod.Phase(), "Running");
  EXPECT_EQ(States(pod.body["status"]["containerStatuses"]),
            std::vector<std::string>{"running+ready"});

  c_.Reconcile(kJobAt + Scenario{}.jobCompleteMs);
  Pod done = PodOf(c_, job);
  EXPECT_EQ(done.Phase(), "Succeeded");
  EXPECT_EQ(States(done.body["status"]["containerStatuses"]),
            std::vector<std::string>{"terminated"});
  EXPECT_EQ(done.Name(), pod.Name()) << "a pod keeps its name";
}

// The cells `kubectl get pods -o wide` prints, as the server's table gives them:
// STATUS is the reason that holds the pod up, as kubectl derives it.
TEST_F(PodsOfACluster, WideCellsShowWhatHoldsEachPod) {
  EXPECT_EQ(Columns(PodType(), true),
            (std::vector<std::string>{"NAME", "READY", "STATUS", "RESTARTS", "AGE", "IP", "NODE",
                                      "NOMINATED NODE", "READINESS GATES"}));
  // All but NAME and AGE, at each moment.
  auto cells = [&](const Object& owner, int64_t at) {
    c_.Reconcile(at);
    std::vector<std::string> out = Cells(PodOf(c_, owner).AsObject(), at, true);
    EXPECT_EQ(out.size(), 9u);
    out.erase(out.begin() + 4);
    out.erase(out.begin());
    return out;
  };
  using Row = std::vector<std::string>;
  const Object& d = Owner("deployment", "a", "wexel-local");
  EXPECT_EQ(cells(d, kApplied + 1),
            (Row{"0/4", "Init:0/1", "0", "10.244.0.10", "kind-control-plane", "<none>", "<none>"}));
  EXPECT_EQ(cells(d, kApplied + Scenario{}.deploymentReadyMs),
            (Row{"4/4", "Running", "0", "10.244.0.10", "kind-control-plane", "<none>", "<none>"}));
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "run-once", kJobAt), CronJobRefusal::kNone);
  EXPECT_EQ(
      cells(Owner("job", "a", "run-once"), kJobAt + 60'000),
      (Row{"0/1", "Completed", "0", "10.244.0.10", "kind-control-plane", "<none>", "<none>"}));
}

TEST(PodStatusReason, FollowsTheContainersAsKubectlDoes) {
  struct Case {
    const char* name;
    const char* pod;
    const char* want;
  } cases[] = {
      {"phase alone", R"({"status":{"phase":"Pending"}})", "Pending"},
      {"waiting container", R"({"status":{"phase":"Pending","containerStatuses":[
          {"state":{"waiting":{"reason":"ImagePullBackOff"}}}]}})",
       "ImagePullBackOff"},
      {"second init container running", R"({"spec":{"initContainers":[{},{}]},
          "status":{"phase":"Pending","initContainerStatuses":[
          {"state":{"terminated":{"exitCode":0}}},{"state":{"running":{}}}]}})",
       "Init:1/2"},
      {"init container failed", R"({"spec":{"initContainers":[{}]},"status":{"phase":"Pending",
          "initContainerStatuses":[{"state":{"terminated":{"exitCode":2}}}]}})",
       "Init:ExitCode:2"},
      {"init container crashing", R"({"spec":{"initContainers":[{}]},"status":{"phase":"Pending",
          "initContainerStatuses":[{"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})",
       "Init:CrashLoopBackOff"},
      {"killed", R"({"status":{"phase":"Failed","containerStatuses":[
          {"state":{"terminated":{"exitCode":137,"signal":9}}}]}})",
       "Signal:9"},
      {"completed beside one running", R"({"status":{"phase":"Running","conditions":[
          {"type":"Ready","status":"True"}],"containerStatuses":[
          {"ready":true,"state":{"running":{}}},
          {"state":{"terminated":{"exitCode":0,"reason":"Completed"}}}]}})",
       "Running"},
      {"being deleted", R"({"metadata":{"deletionTimestamp":"2026-01-01T00:00:00Z"},
          "status":{"phase":"Running"}})",
       "Terminating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PodStatusReason(json::parse(c.pod)), c.want);
  }
}

}  // namespace
}  // namespace sim
