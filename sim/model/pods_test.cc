/*
 * Checks the pods derived from a simulated cluster's Deployments and Jobs. Both fixtures seed a
 * cluster at a fixed time, feed it manifests, move its clock with Reconcile and compare the
 * derived JSON with pinned values. PodsOfACluster starts with a running operator and a
 * FeatureStore, while Workloads starts with an empty namespace and small hand-made manifests. One
 * test without a fixture feeds bare pod JSON to the status column's logic. Names, uids and
 * addresses depend on what was created before them, so the order of the setup calls matters to the
 * expected values.
 */
#include "sim/model/pods.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "sim/model/columns.h"
#include "sim/model/events.h"
#include "sim/model/manifest.h"

namespace sim {
namespace {

using nlohmann::json;

// Fixed instants in milliseconds instead of the real clock, so the runs repeat exactly. The
// FeatureStore is applied one second after the seed and the Job is made four seconds later, which
// lets a creation time show which step it came from.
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
    // Runs the model one millisecond after the apply: wexel-local exists from here on but is not
    // yet available. Its creation time still reads kApplied, as the timestamp checks below expect.
    c_.Reconcile(kApplied + 1);
  }

  std::vector<std::string> Names(std::string_view ns) const {
    std::vector<std::string> out;
    for (const Pod& p : Pods(c_, ns)) out.push_back(p.Name());
    return out;
  }

  // Returns the cluster's own object, not a copy. Tests keep the reference across Reconcile and
  // derive the pod again from it to see the new state.
  const Object& Owner(const char* type, const std::string& ns, const std::string& name) const {
    const Object* o = c_.Find(*FindByName(type), ns, name);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_NE(o, nullptr) << name;
    return *o;
  }

  Cluster c_;
};

TEST_F(PodsOfACluster, OnePodPerDeploymentAndJobSortedByNamespaceAndName) {
  // The CronJob shares the name wexel-local with the FeatureStore's Deployment; the Job gets its
  // own name, so the two pods in "a" are told apart by their prefixes.
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "run-once", kJobAt), CronJobRefusal::kNone);
  c_.Reconcile(kJobAt);
  // The Job is the newer object, yet its pod comes first: the order is by name, not by creation.
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"run-once-pmh52", "wexel-local-b559d9d4-r6mll"}));
  EXPECT_EQ(Names("wexel-operator-system"),
            std::vector<std::string>{"wexel-operator-controller-manager-699c4dc99c-x899k"});
  // An empty namespace asks for all of them. "a" sorts before "wexel-operator-system", so the
  // operator's pod comes last.
  EXPECT_EQ(Names(""),
            (std::vector<std::string>{"run-once-pmh52", "wexel-local-b559d9d4-r6mll",
                                      "wexel-operator-controller-manager-699c4dc99c-x899k"}));
  // An unknown namespace gives an empty list, not an error.
  EXPECT_TRUE(Pods(c_, "nowhere").empty());

  // Round trip: each name that Pods lists must be found by FindPod in its own namespace and must
  // not be found in the other one.
  for (const std::string& name : Names("")) {
    SCOPED_TRACE(name);
    // The full prefix "wexel-operator" is needed, since wexel-local also begins with "wexel-" but
    // lives in "a".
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
  // Compares addresses: the pod must point at the very object passed in, not at a copy of it.
  EXPECT_EQ(pod.owner, &d);
  EXPECT_EQ(pod.Namespace(), "a");
  const json& meta = pod.body["metadata"];
  // The hash label repeats the middle of the pod's name, wexel-local-b559d9d4-r6mll, and the end
  // of the ReplicaSet's name below. A change to the generated pod template changes all three.
  EXPECT_EQ(meta["labels"], json::parse(R"({"app.kubernetes.io/name":"local",
                                             "pod-template-hash":"b559d9d4"})"));
  // The direct owner is the ReplicaSet, although pod.owner points at the Deployment. The
  // ReplicaSet's uid and the pod's uid below differ in their first group and share the same tail.
  EXPECT_EQ(meta["ownerReferences"], json::parse(R"([{"apiVersion":"apps/v1",
      "kind":"ReplicaSet","name":"wexel-local-b559d9d4",
      "uid":"7e5e0000-0000-4000-8000-000000000010","controller":true,
      "blockOwnerDeletion":true}])"));
  EXPECT_EQ(meta["uid"], "90d50000-0000-4000-8000-000000000010");
  EXPECT_EQ(meta["creationTimestamp"], Rfc3339(kApplied));
  // Order counts here: Containers() keeps the order of the template, and the init container is
  // listed apart.
  EXPECT_EQ(pod.Containers(), (std::vector<std::string>{"online", "offline", "ui", "registry"}));
  EXPECT_EQ(pod.InitContainers(), std::vector<std::string>{"wexel-init"});
  // HasContainer looks through both lists, so the init container counts. "cronjob" is the
  // container of the Job's pod and must not turn up in this one.
  EXPECT_TRUE(pod.HasContainer("wexel-init"));
  EXPECT_FALSE(pod.HasContainer("cronjob"));
  EXPECT_EQ(pod.body["spec"]["restartPolicy"], "Always");
  EXPECT_EQ(pod.body["spec"]["serviceAccountName"], "wexel-local");
  Object o = pod.AsObject();
  // The type is compared by address, so PodType() has to hand out the same object on each call.
  EXPECT_EQ(o.type, &PodType());
  EXPECT_EQ(o.createdMs, kApplied);
}

// A container's state as one word: the key of its "state" object.
std::vector<std::string> States(const json& statuses) {
  std::vector<std::string> out;
  for (const json& s : statuses) {
    // A state object holds a single key, so the first key is the state:
    // {"ready":true,"state":{"running":{}}} becomes "running+ready". The ready flag is read
    // without a default, so a status must carry it.
    out.push_back(s["state"].begin().key() + (s["ready"].get<bool>() ? "+ready" : ""));
  }
  return out;
}

TEST_F(PodsOfACluster, DeploymentPodWaitsInItsInitContainerUntilAvailable) {
  // Looked up once, before the loop. Reconcile changes the cluster under this reference, and PodOf
  // reads the state of that moment.
  const Object& d = Owner("deployment", "a", "wexel-local");
  struct Case {
    const char* name;
    int64_t at;
    const char* phase;
    std::vector<std::string> containers, inits;
    const char* readyCondition;
  };
  // Four entries, one for each of online, offline, ui and registry.
  std::vector<std::string> waiting(4, "waiting"), running(4, "running+ready");
  // The cases run in order of time on one cluster, so the second continues from the first. A
  // finished init container counts as ready ("terminated+ready"), unlike the finished container of
  // a Job, which the next test expects as plain "terminated".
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
    // The index pins the order of the conditions: Ready is the second one. The type is checked
    // first, so a reordering shows up as such and not as a wrong status.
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
  // PodName alone must give the same name as the full derivation, since callers may ask for it
  // without building the pod.
  EXPECT_EQ(pod.Name(), PodName(job));
  const json& meta = pod.body["metadata"];
  EXPECT_EQ(meta["labels"], JobPodLabels(job));
  EXPECT_EQ(meta["labels"]["job-name"], "run-once");
  EXPECT_EQ(meta["labels"]["controller-uid"], job.Uid());
  // json::array keeps the outer list an array with one element. The braces inside hold key and
  // value pairs, which become a single object.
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

  // Exactly jobCompleteMs after the Job's creation, so the boundary itself already counts as
  // complete.
  c_.Reconcile(kJobAt + Scenario{}.jobCompleteMs);
  // Derived anew, because a Pod is a snapshot: the earlier one still holds the running body, and
  // only its name is compared with this one.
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
    // AGE at index 4 goes before NAME at index 0. The other way round, AGE would have moved to
    // index 3 and RESTARTS is safe only in this order. Seven of the nine cells remain.
    out.erase(out.begin() + 4);
    out.erase(out.begin());
    return out;
  };
  using Row = std::vector<std::string>;
  const Object& d = Owner("deployment", "a", "wexel-local");
  // None of the four containers is ready, and none of the one init container has finished, hence
  // "0/4" and "Init:0/1" in place of the phase Pending.
  EXPECT_EQ(cells(d, kApplied + 1),
            (Row{"0/4", "Init:0/1", "0", "10.244.0.6", "kind-control-plane", "<none>", "<none>"}));
  EXPECT_EQ(cells(d, kApplied + Scenario{}.deploymentReadyMs),
            (Row{"4/4", "Running", "0", "10.244.0.6", "kind-control-plane", "<none>", "<none>"}));
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "run-once", kJobAt), CronJobRefusal::kNone);
  // Owner runs before the Reconcile inside the lambda, so the Job must be findable straight after
  // its creation. One minute later it has completed: STATUS shows the reason "Completed", not the
  // phase Succeeded, and READY drops to 0/1.
  EXPECT_EQ(cells(Owner("job", "a", "run-once"), kJobAt + 60'000),
            (Row{"0/1", "Completed", "0", "10.244.0.7", "kind-control-plane", "<none>", "<none>"}));
}

// The inputs are fragments, so PodStatusReason has to cope with missing spec, metadata, conditions
// and container lists. The cases pin what wins: a container's reason over the phase, an unfinished
// init container over the phase, a signal over the exit code (137 with signal 9 gives "Signal:9")
// and a deletion timestamp over Running. With two init containers, the first ended with 0 and the
// second running, one of two is done: "Init:1/2".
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

// The doubled braces are fmt's escapes for literal ones. The name fills the label and the selector
// as well, so two Deployments of one image still have different pod templates. The manifest names
// no namespace; Apply is given it.
json Deployment(const std::string& name, const std::string& image) {
  return json::parse(fmt::format(R"({{"apiVersion": "apps/v1", "kind": "Deployment",
      "metadata": {{"name": "{0}"}},
      "spec": {{"selector": {{"matchLabels": {{"app": "{0}"}}}},
                "template": {{"metadata": {{"labels": {{"app": "{0}"}}}},
                              "spec": {{"containers": [{{"name": "main", "image": "{1}"}}]}}}}}}}})",
                                 name, image));
}

class Workloads : public ::testing::Test {
 protected:
  Workloads() : c_(Scenario{}) {
    c_.Seed(kT0);
    c_.CreateNamespace("a", kT0);
  }
  // Tests call this again after an Apply or a Delete and so read the object as it stands then.
  const Object& Get(const char* type, const std::string& name) {
    const Object* o = c_.Find(*FindByName(type), "a", name);
    EXPECT_NE(o, nullptr) << name;
    return *o;
  }
  Cluster c_;
};

// The names the controllers would give, in the letters diff_table.py and
// kubectl users see on a real cluster: a hash that follows the pod template
// alone, and a suffix that follows the pod.
TEST_F(Workloads, ReplicaSetHashFollowsThePodTemplateAndPodNamesAreGenerated) {
  c_.Apply(Deployment("web", "nginx:1"), "a", kT0);
  std::string hash = TemplateHash(Get("deployment", "web"));
  // The alphabet has ten characters, one for each decimal digit, and the largest 32-bit number,
  // 4294967295, has ten digits, which sets the upper length.
  EXPECT_TRUE(std::regex_match(hash, std::regex("[bcdf456789]{6,10}"))) << hash;
  std::string pod = PodName(Get("deployment", "web"));
  // The pattern is built from the hash just read, so the pod's name must contain the same one. The
  // suffix draws on a wider alphabet of 27 characters without vowels or 0, 1 and 3.
  EXPECT_TRUE(
      std::regex_match(pod, std::regex("web-" + hash + "-[bcdfghjklmnpqrstvwxz2456789]{5}")))
      << pod;

  struct Case {
    const char* name;
    // Edits a fresh copy of the base manifest in place; newTemplate says whether the edit must
    // change the hash.
    std::function<void(json&)> change;
    bool newTemplate;
  };
  const std::vector<Case> cases = {
      {"replicas", [](json& d) { d["spec"]["replicas"] = 3; }, false},
      {"the Deployment's own labels",
       [](json& d) {
         // The double braces make an object with the key "x". Single braces would make an array of
         // two strings.
         d["metadata"]["labels"] = {{"x", "y"}};
       },
       false},
      {"the image",
       [](json& d) { d["spec"]["template"]["spec"]["containers"][0]["image"] = "x:2"; }, true},
      {"a template annotation",
       [](json& d) {
         d["spec"]["template"]["metadata"]["annotations"] = {{"restartedAt", "now"}};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json d = Deployment("web", "nginx:1");
    c.change(d);
    c_.Apply(d, "a", kT0);
    // One comparison covers both directions: the hash must differ when the template changed and
    // stay equal when it did not.
    EXPECT_EQ(TemplateHash(Get("deployment", "web")) != hash, c.newTemplate);
    // Puts the first manifest back, so the cases do not build on each other. That the old hash
    // returns also shows that it does not depend on the object's history.
    c_.Apply(Deployment("web", "nginx:1"), "a", kT0);
    EXPECT_EQ(TemplateHash(Get("deployment", "web")), hash) << "the same template, the same hash";
  }

  // Two Deployments of one image still differ by their labels; one made again
  // keeps its ReplicaSet's name and runs a pod of a new name.
  c_.Apply(Deployment("api", "nginx:1"), "a", kT0);
  EXPECT_NE(TemplateHash(Get("deployment", "api")), hash);
  ASSERT_TRUE(c_.Delete(*FindByName("deployment"), "a", "web"));
  // Made again with the same template, so the ReplicaSet's name is the same; the new object has a
  // new uid, and that alone changes the five letters of the pod's name.
  c_.Apply(Deployment("web", "nginx:1"), "a", kT0 + 1);
  EXPECT_EQ(TemplateHash(Get("deployment", "web")), hash);
  EXPECT_NE(PodName(Get("deployment", "web")), pod);
}

TEST_F(Workloads, EachPodHasItsOwnAddressForItsLifetime) {
  // Derives the pod anew on each call. The address is there right after Apply, with no Reconcile
  // in between.
  auto ip = [&](const char* type, const std::string& name) {
    return PodOf(c_, Get(type, name)).body["status"]["podIP"].get<std::string>();
  };
  c_.Apply(Deployment("one", "nginx:1"), "a", kT0);
  c_.Apply(Deployment("two", "nginx:1"), "a", kT0);
  EXPECT_EQ(ip("deployment", "one"), "10.244.0.5");
  EXPECT_EQ(ip("deployment", "two"), "10.244.0.6");
  c_.Reconcile(kT0 + 60'000);
  // Loads the saved state into a second cluster. FromJson returns an error, so ASSERT_FALSE means
  // that it succeeded.
  Cluster loaded{Scenario{}};
  ASSERT_FALSE(Cluster::FromJson(c_.ToJson(), loaded));
  EXPECT_EQ(PodOf(loaded, *loaded.Find(DeploymentType(), "a", "two")).body["status"]["podIP"],
            "10.244.0.6")
      << "kept across a save";
  // Round robin: a freed address comes back only after the others, and one
  // still held is skipped when the count comes round to it.
  ASSERT_TRUE(c_.Delete(DeploymentType(), "a", "one"));
  // "one" has just freed .5, but the count goes on from .6, so the new pod gets .7.
  c_.Apply(Deployment("three", "nginx:1"), "a", kT0);
  EXPECT_EQ(ip("deployment", "three"), "10.244.0.7");
  // d0 takes .8 and each later one the next address, up to d246 at 8 + 246 = .254, the end of the
  // range. d247 wraps round to .5, free since "one" was deleted. All addresses from .5 to .254 are
  // then held.
  for (int i = 0; i < 248; ++i) c_.Apply(Deployment(fmt::format("d{}", i), "nginx:1"), "a", kT0);
  EXPECT_EQ(ip("deployment", "d247"), "10.244.0.5") << "the first address again, once free";
  // Frees .8 as the only gap. The count stands just past .5, so the search meets "two" at .6 and
  // "three" at .7 before it gets there.
  ASSERT_TRUE(c_.Delete(DeploymentType(), "a", "d0"));
  c_.Apply(Deployment("last", "nginx:1"), "a", kT0);
  EXPECT_EQ(ip("deployment", "last"), "10.244.0.8") << "past .6 and .7, both held";
}

TEST_F(Workloads, RevisionCountsThePodTemplatesOnDeploymentAndReplicaSet) {
  // Reconciles, then reads both annotations as strings. A missing revision reads as "" and so
  // fails the comparison.
  auto revisions = [&] {
    c_.Reconcile(kT0 + 60'000);
    const Object& d = Get("deployment", "web");
    return std::pair(
        d.body["metadata"]["annotations"].value(kRevisionAnnotation, ""),
        ReplicaSetOf(c_, d).body["metadata"]["annotations"].value(kRevisionAnnotation, ""));
  };
  c_.Apply(Deployment("web", "nginx:1"), "a", kT0);
  EXPECT_EQ(revisions(), (std::pair<std::string, std::string>("1", "1")));
  json scaled = Deployment("web", "nginx:1");
  // The replica count lies outside the pod template, so it must leave the revision at 1.
  scaled["spec"]["replicas"] = 2;
  c_.Apply(scaled, "a", kT0);
  EXPECT_EQ(revisions(), (std::pair<std::string, std::string>("1", "1")))
      << "scaling is no revision";
  // A new image is a new template, so the count goes to 2. This manifest also drops the replica
  // count of 2 set before.
  c_.Apply(Deployment("web", "nginx:2"), "a", kT0);
  EXPECT_EQ(revisions(), (std::pair<std::string, std::string>("2", "2")));
  // Only the present ReplicaSet has a scaling event. Neither the one for nginx:1 nor the earlier
  // scaling to 2 leaves a message.
  std::vector<std::string> scaling;
  for (const Object& e : Events(c_, "a")) {
    if (e.body["reason"] == "ScalingReplicaSet") scaling.push_back(e.body["message"]);
  }
  EXPECT_EQ(scaling,
            std::vector<std::string>{"Scaled up replica set " +
                                     ReplicaSetName(Get("deployment", "web")) + " from 0 to 1"});
}

// What the API server's admission adds to every pod: the service account and
// its token where clients look for it, unless the pod declines it.
TEST_F(Workloads, PodsGetTheServiceAccountItsTokenAndTheAdmissionDefaults) {
  json sa = Deployment("sa", "nginx:1");
  // A reference into the manifest, so the edits below land in "sa" and have to come before its
  // Apply.
  json& spec = sa["spec"]["template"]["spec"];
  spec["serviceAccountName"] = "robot";
  // Three levels of braces: a list with one object made of key and value pairs.
  spec["initContainers"] = {{{"name", "init"}, {"image", "busybox"}}};
  spec["containers"][0]["volumeMounts"] = {{{"name", "data"}, {"mountPath", "/data"}}};
  spec["volumes"] = {{{"name", "data"}, {"emptyDir", json::object()}}};
  json declines = Deployment("declines", "nginx:1");
  declines["spec"]["template"]["spec"]["automountServiceAccountToken"] = false;
  c_.Apply(sa, "a", kT0);
  c_.Apply(declines, "a", kT0);
  c_.Apply(Deployment("plain", "nginx:1"), "a", kT0);

  EXPECT_EQ(Get("deployment", "sa").body["spec"]["template"]["spec"]["serviceAccount"], "robot")
      << "the template's deprecated field mirrors the name";
  // The default account is filled in on the pod only, as the checks on "plain" below show; the
  // stored template stays without it.
  EXPECT_FALSE(
      Get("deployment", "plain").body["spec"]["template"]["spec"].contains("serviceAccount"));

  json pod = PodOf(c_, Get("deployment", "sa")).body;
  EXPECT_EQ(pod["metadata"]["generateName"], ReplicaSetName(Get("deployment", "sa")) + "-");
  EXPECT_EQ(pod["spec"]["serviceAccountName"], "robot");
  EXPECT_EQ(pod["spec"]["priority"], 0);
  EXPECT_EQ(pod["spec"]["tolerations"].size(), 2u);
  // The template's own volume keeps index 0 and the token volume is appended at index 1.
  ASSERT_EQ(pod["spec"]["volumes"].size(), 2u);
  std::string token = pod["spec"]["volumes"][1]["name"];
  EXPECT_TRUE(
      std::regex_match(token, std::regex("kube-api-access-[bcdfghjklmnpqrstvwxz2456789]{5}")))
      << token;
  // The init container has no mounts of its own and the main one has "data", so both the empty and
  // the filled list are covered. The token's mount is last in either, under the volume's generated
  // name.
  for (const char* list : {"initContainers", "containers"}) {
    SCOPED_TRACE(list);
    const json& mounts = pod["spec"][list][0]["volumeMounts"];
    ASSERT_FALSE(mounts.empty());
    EXPECT_EQ(mounts.back()["name"], token);
    EXPECT_EQ(mounts.back()["mountPath"], "/var/run/secrets/kubernetes.io/serviceaccount");
  }
  EXPECT_EQ(pod["spec"]["containers"][0]["volumeMounts"][0]["name"], "data") << "its own first";

  json plain = PodOf(c_, Get("deployment", "plain")).body;
  EXPECT_EQ(plain["spec"]["serviceAccountName"], "default");
  EXPECT_EQ(plain["spec"]["serviceAccount"], "default");
  json none = PodOf(c_, Get("deployment", "declines")).body;
  // True for an absent list as well as for an empty one, because null JSON also counts as empty.
  EXPECT_TRUE(none["spec"]["volumes"].empty());
  EXPECT_FALSE(none["spec"]["containers"][0].contains("volumeMounts"));
}

// The Job's template and selector carry the Job's uid and name, so its pods
// are found by either, as with the real Job strategy; a manual selector is left alone.
TEST_F(Workloads, JobsSelectTheirPodsByUidUnlessTheyChooseThemselves) {
  json job = json::parse(R"({"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "once"},
      "spec": {"template": {"spec": {"restartPolicy": "Never",
                                     "containers": [{"name": "main", "image": "busybox"}]}}}})");
  json manual = job;
  manual["metadata"]["name"] = "manual";
  manual["metadata"]["labels"] = {{"team", "x"}};
  // A manual selector has to match labels the manifest itself sets, hence the same team label in
  // the selector and in the template.
  manual["spec"]["manualSelector"] = true;
  manual["spec"]["selector"] = {{"matchLabels", {{"team", "x"}}}};
  manual["spec"]["template"]["metadata"]["labels"] = {{"team", "x"}};
  c_.Apply(job, "a", kT0);
  c_.Apply(manual, "a", kT0);

  const Object& once = Get("job", "once");
  // A copy of the labels, taken before the Job is applied again, so the later check compares with
  // the first uid.
  json want = JobPodLabels(once);
  EXPECT_EQ(once.body["spec"]["template"]["metadata"]["labels"], want);
  EXPECT_EQ(once.body["metadata"]["labels"], want) << "a Job without labels shows its template's";
  // The selector holds the uid label alone, though the template carries the others too.
  EXPECT_EQ(once.body["spec"]["selector"]["matchLabels"],
            json({{"batch.kubernetes.io/controller-uid", once.Uid()}}));
  // The manifest still has no labels. Applying it must not strip the generated ones or make them
  // anew from another uid.
  job["spec"]["parallelism"] = 1;
  c_.Apply(job, "a", kT0 + 1);
  EXPECT_EQ(Get("job", "once").body["spec"]["template"]["metadata"]["labels"], want)
      << "kept when the Job is applied again";

  const Object& m = Get("job", "manual");
  EXPECT_EQ(m.body["spec"]["template"]["metadata"]["labels"], json({{"team", "x"}}));
  EXPECT_EQ(m.body["metadata"]["labels"], json({{"team", "x"}}));
}

}  // namespace
}  // namespace sim
