/*
 * Drives the simulated cluster through time and checks what it stores. No test waits on a real
 * clock: each passes its moments in as kT0 plus an offset in milliseconds, makes a change, calls
 * Reconcile with a chosen moment, then looks the objects up and reads their body or sim data.
 * Tests on the fixture start with a deployed operator and the namespaces a and b, while the plain
 * ones build up from a bare cluster to show what is missing or refused. Pairs of readings just
 * before and exactly at a moment pin down when a change happens.
 */
#include "sim/model/cluster.h"

#include <gtest/gtest.h>

#include "sim/model/events.h"
#include "sim/model/manifest.h"
#include "sim/model/workload.h"
#include "sim/refusals.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr int64_t kT0 = 1'800'000'000'000;  // an arbitrary wall-clock start
constexpr const char* kOperatorImage = "localhost/wexel-operator:v0.0.1";
constexpr const char* kServerImage = "localhost/wexeldev/feature-server:dev";

// Returns the first document only. EXPECT_FALSE records a parse error without stopping, so when
// nothing was parsed it is the checked at(0) that throws.
json Doc(const std::string& yaml) {
  auto [docs, err] = ParseManifests(yaml);
  EXPECT_FALSE(err) << err.Message();
  return docs.at(0);
}

// The registry text is pasted in as raw YAML under spec, so it must bring its own indentation and
// line ends. The manifest names no namespace, which leaves the choice to the Apply call.
json FeatureStore(const std::string& name, const std::string& registry = "") {
  return Doc("apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata:\n  name: " + name +
             "\nspec:\n  wexelProject: demo\n" + registry);
}

// Starts at two spaces so that it lands under spec when FeatureStore appends it. It refers to the
// store "local" in namespace a, and the tests apply it in b, so the reference has to cross
// namespaces.
const std::string kRemoteRef =
    "  services:\n    registry:\n      remote:\n        wexelRef:\n          name: local\n"
    "          namespace: a\n";

// A cluster whose operator runs: images built and loaded, CRD installed, manager deployed.
class OperatorCluster : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees objects or image changes left
  // by another.
  OperatorCluster() : c_(Scenario{}) { Prepare(c_); }

  // Static and given its cluster as an argument, so tests that need a scenario of their own can
  // bring a separate Cluster to the same starting point as c_.
  static void Prepare(Cluster& c, bool loadOperator = true) {
    c.Seed(kT0);
    c.BuildImage(kOperatorImage);
    c.BuildImage(kServerImage);
    if (loadOperator) c.LoadImage(kOperatorImage);
    c.LoadImage(kServerImage);
    c.DeployOperator(kOperatorImage, kServerImage, kT0);
    c.CreateNamespace("a", kT0);
    c.CreateNamespace("b", kT0);
  }

  // The type must be a name or short alias that FindByName knows, since its result is dereferenced
  // unchecked. A missing object comes back as nullptr, which several tests use to prove absence.
  const Object* Get(const char* type, const std::string& ns, const std::string& name) {
    return c_.Find(*FindByName(type), ns, name);
  }

  Cluster c_;
};

TEST_F(OperatorCluster, FeatureStoreBecomesItsObjectsAndAReadyStatus) {
  ASSERT_FALSE(c_.Apply(FeatureStore("local"), "a", kT0 + 1000).IsRefused());
  // One millisecond later than the Apply, so the createdMs check below can tell the moment of the
  // Apply from the moment of this Reconcile.
  c_.Reconcile(kT0 + 1001);
  for (const auto& [type, name] :
       std::vector<std::pair<const char*, const char*>>{{"deployment", "wexel-local"},
                                                        {"sa", "wexel-local"},
                                                        {"cm", "wexel-local-client"},
                                                        {"svc", "wexel-local-online"},
                                                        {"svc", "wexel-local-offline"},
                                                        {"svc", "wexel-local-ui"},
                                                        {"svc", "wexel-local-registry"},
                                                        {"cronjob", "wexel-local"}}) {
    SCOPED_TRACE(name);
    const Object* o = Get(type, "a", name);
    // Must be an ASSERT, because the next line dereferences the pointer and a mere EXPECT would
    // run on into a null access.
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->createdMs, kT0 + 1000) << "dated when the operator saw the resource";
  }
  const json& status = Get("wexel", "a", "local")->body["status"];
  // The manifest asked for no registry, so this value is a default that the operator filled in and
  // reported under applied.
  EXPECT_EQ(status["applied"]["services"]["registry"],
            json::parse(R"({"local":{"persistence":{"file":{"path":"registry.db"}}}})"));
  EXPECT_EQ(status["phase"], "Pending") << "the Deployment is not available yet";

  // The delay counts from kT0 + 1000, when the Deployment was created, and not from the Reconcile
  // at kT0 + 1001. This is therefore the first millisecond at which the store can be Ready.
  c_.Reconcile(kT0 + 1000 + Scenario{}.deploymentReadyMs);
  const json& ready = Get("wexel", "a", "local")->body["status"];
  EXPECT_EQ(ready["phase"], "Ready");
  // Without this check an empty list would let the loop below pass without having looked at a
  // single condition.
  ASSERT_FALSE(ready["conditions"].empty());
  for (const json& cond : ready["conditions"]) EXPECT_EQ(cond["status"], "True") << cond.dump();
  EXPECT_EQ(ready["serviceHostnames"]["registry"], "wexel-local-registry.a.svc.cluster.local:80");
  // The date substitution stays in the status as literal text; nothing expands it here.
  EXPECT_EQ(ready["applied"]["cronJob"]["containerConfigs"]["commands"][1],
            "wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')");
}

TEST_F(OperatorCluster, DeploymentBecomesAvailableOnlyAfterTheDelay) {
  ASSERT_FALSE(c_.Apply(Doc(R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: redis}
spec:
  template:
    spec:
      containers: [{name: redis, image: "redis:7"}]
)"),
                        "a", kT0)
                   .IsRefused());
  // The fixture's cluster is built from a default Scenario too, so this is the very delay that c_
  // uses.
  int64_t delay = Scenario{}.deploymentReadyMs;
  ASSERT_LT(delay, 2000) << "the suite's first availability check comes after 2 s";
  // The last millisecond at which the Deployment may still be unavailable. Together with the
  // reading at kT0 + delay it fixes the boundary as inclusive.
  c_.Reconcile(kT0 + delay - 1);
  EXPECT_FALSE(c_.Available(*Get("deployment", "a", "redis")));
  EXPECT_EQ(Get("deployment", "a", "redis")->body["status"]["conditions"][0]["status"], "False");
  c_.Reconcile(kT0 + delay);
  EXPECT_TRUE(c_.Available(*Get("deployment", "a", "redis")));
  // Compares the whole condition, so an extra or missing field fails as well. Both times must be
  // the moment of availability, not that of creation.
  EXPECT_EQ(Get("deployment", "a", "redis")->body["status"]["conditions"][0],
            (json{{"type", "Available"},
                  {"status", "True"},
                  {"reason", "MinimumReplicasAvailable"},
                  {"message", "Deployment has minimum availability."},
                  {"lastUpdateTime", Rfc3339(kT0 + delay)},
                  {"lastTransitionTime", Rfc3339(kT0 + delay)}}));
}

TEST_F(OperatorCluster, RemoteRegistryUsesTheReferencedStoresRegistry) {
  ASSERT_FALSE(c_.Apply(FeatureStore("local"), "a", kT0).IsRefused());
  ASSERT_FALSE(c_.Apply(FeatureStore("remote", kRemoteRef), "b", kT0 + 10).IsRefused());
  // A single Reconcile has to carry both stores to Ready, including the remote one that relies on
  // the other's registry.
  c_.Reconcile(kT0 + 5000);
  EXPECT_EQ(Get("svc", "b", "wexel-remote-registry"), nullptr) << "no registry of its own";
  EXPECT_NE(Get("svc", "b", "wexel-remote-online"), nullptr);
  const json& status = Get("wexel", "b", "remote")->body["status"];
  EXPECT_EQ(status["phase"], "Ready");
  EXPECT_EQ(status["applied"]["services"]["registry"]["remote"]["wexelRef"]["name"], "local");
  // The hostname is that of the Service in namespace a, although the status belongs to a store in
  // b.
  EXPECT_EQ(status["serviceHostnames"]["registry"], "wexel-local-registry.a.svc.cluster.local:80");
  for (const json& cond : status["conditions"]) EXPECT_NE(cond["type"], "Registry");
}

TEST_F(OperatorCluster, RemoteRegistryNamingAMissingStoreNeverBecomesReady) {
  ASSERT_FALSE(c_.Apply(FeatureStore("remote", kRemoteRef), "b", kT0).IsRefused());
  // Ten minutes, far beyond the readiness delay asserted above to be under 2 s, so a store that is
  // merely slow cannot be mistaken for one that is stuck.
  c_.Reconcile(kT0 + 600'000);
  EXPECT_EQ(Get("deployment", "b", "wexel-remote"), nullptr);
  const json& status = Get("wexel", "b", "remote")->body["status"];
  EXPECT_EQ(status["phase"], "Failed");
  EXPECT_EQ(status["conditions"][0]["status"], "False");
  EXPECT_TRUE(status["applied"]["services"]["registry"].contains("remote"))
      << "the applied registry is filled all the same, so the suite can tell it is remote";

  // Once the referenced store exists, the operator carries on.
  ASSERT_FALSE(c_.Apply(FeatureStore("local"), "a", kT0 + 600'000).IsRefused());
  c_.Reconcile(kT0 + 610'000);
  EXPECT_EQ(Get("wexel", "b", "remote")->body["status"]["phase"], "Ready");
}

// Timed faults of the status conditions, read at moments after the operator saw
// the store: "<Registry status or none>/<phase>".
TEST_F(OperatorCluster, TimedConditionFaultsFollowTheClock) {
  // The readings of a timeline must be in ascending order, because one cluster is reconciled from
  // each to the next. Each case gets a cluster of its own, so faults do not mix.
  struct Case {
    const char* fault;
    std::vector<std::pair<double, const char*>> timeline;  // seconds after seen, reading
  };
  // The fault's interval includes its start and excludes its end: with falseUntilSeconds 40 the
  // condition is False at 39.999 and True at 40, and with falseFromSeconds 20 it is already False
  // at 20.
  const std::vector<Case> cases = {
      {"falseCondition: Registry", {{5, "False/Failed"}, {3600, "False/Failed"}}},
      {"falseCondition: Registry, falseUntilSeconds: 40",
       {{5, "False/Failed"}, {39.999, "False/Failed"}, {40, "True/Ready"}}},
      {"falseCondition: Registry, falseFromSeconds: 20",
       {{5, "True/Ready"}, {20, "False/Failed"}, {3600, "False/Failed"}}},
      {"falseCondition: Registry, falseFromSeconds: 10, falseUntilSeconds: 20",
       {{5, "True/Ready"}, {15, "False/Failed"}, {25, "True/Ready"}}},
      {"conditionsAfterSeconds: 30",
       {{5, "none/Pending"}, {29.999, "none/Pending"}, {30, "True/Ready"}}},
  };
  // The seconds in the faults count from here and not from kT0, so a fault until second 40 ends at
  // kT0 + 41'000.
  const int64_t seen = kT0 + 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LoadedScenario sc =
        ParseScenario(std::string("featureStores: [{name: local, ") + c.fault + "}]\n");
    ASSERT_FALSE(sc.err) << sc.err.Message();
    Cluster cluster(sc.value);
    Prepare(cluster);
    ASSERT_FALSE(cluster.Apply(FeatureStore("local"), "a", seen).IsRefused());
    for (const auto& [seconds, want] : c.timeline) {
      // The cast drops any fraction. Should rounding put 39.999 * 1000 slightly under 39'999, the
      // result is one millisecond early and still on the same side of the 40'000 boundary.
      int64_t now = seen + static_cast<int64_t>(seconds * 1000);
      cluster.Reconcile(now);
      const json& status = cluster.Find(FeatureStoreType(), "a", "local")->body["status"];
      // Stays "none" both when the status has no conditions yet and when it has some but no
      // Registry among them.
      std::string registry = "none";
      for (const json& cond : status.value("conditions", json::array())) {
        if (cond["type"] == "Registry") registry = cond["status"];
      }
      EXPECT_EQ(registry + "/" + status["phase"].get<std::string>(), want) << "at " << seconds;
    }
  }

  // A condition that changed is dated at the change.
  LoadedScenario late =
      ParseScenario("featureStores: [{name: local, falseCondition: UI, falseUntilSeconds: 40}]");
  ASSERT_FALSE(late.err);
  Cluster cluster(late.value);
  Prepare(cluster);
  ASSERT_FALSE(cluster.Apply(FeatureStore("local"), "a", seen).IsRefused());
  // The only Reconcile in this part, ten seconds after the fault ended. The dates checked below
  // must therefore come from the fault's schedule, since no call was made at the change itself.
  cluster.Reconcile(seen + 50'000);
  for (const json& cond :
       cluster.Find(FeatureStoreType(), "a", "local")->body["status"]["conditions"]) {
    // UI turned True at seen + 40'000 and carries that time. The other conditions never changed
    // and keep the time at which the store was first seen.
    EXPECT_EQ(cond["lastTransitionTime"], Rfc3339(cond["type"] == "UI" ? seen + 40'000 : seen))
        << cond.dump();
  }
}

// The operator reports a fault once, when it sets in, however often it
// reconciles; the same fault again (a new generation plays its faults anew)
// counts on the same Warning event, as Kubernetes folds repeats, and logs a
// line each time.
TEST_F(OperatorCluster, AFaultIsReportedOnceEachTimeItSetsIn) {
  LoadedScenario sc =
      ParseScenario("featureStores: [{name: local, falseCondition: UI, falseFromSeconds: 2}]\n");
  ASSERT_FALSE(sc.err) << sc.err.Message();
  Cluster cluster(sc.value);
  Prepare(cluster);
  // Reads the events anew on each call, since it holds the cluster by reference, but returns
  // copies of the bodies. That lets the result in once be compared after later Reconcile and
  // Delete calls.
  auto warnings = [&cluster] {
    std::vector<json> out;
    for (const Object& e : Events(cluster, "a")) {
      if (e.body["type"] == "Warning") out.push_back(e.body);
    }
    return out;
  };
  const int64_t seen = kT0 + 1000;
  ASSERT_FALSE(cluster.Apply(FeatureStore("local"), "a", seen).IsRefused());
  cluster.Reconcile(seen + 1999);
  EXPECT_TRUE(warnings().empty()) << "not set in yet";
  // The fault sets in at the first of these moments and persists through the other two, which must
  // neither raise the count nor move lastTimestamp.
  for (int64_t ms : {2000, 2500, 9000}) cluster.Reconcile(seen + ms);
  std::vector<json> once = warnings();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0]["reason"], "UIFailed");
  EXPECT_EQ(once[0]["involvedObject"]["name"], "local");
  EXPECT_EQ(once[0]["count"], 1);
  EXPECT_EQ(once[0]["firstTimestamp"], Rfc3339(seen + 2000)) << "dated when it set in";
  EXPECT_EQ(once[0]["lastTimestamp"], Rfc3339(seen + 2000));

  json changed = FeatureStore("local");
  // The project name has nothing to do with the UI, yet any such edit of the spec is enough to
  // start the fault's clock again.
  changed["spec"]["wexelProject"] = "renamed";
  const int64_t second = kT0 + 20'000;
  ASSERT_EQ(cluster.Apply(changed, "a", second).outcome, ApplyOutcome::kConfigured);
  // The second run counts from the new Apply, so the fault sets in at kT0 + 22'000. The step at
  // 1000 comes before that moment and the one at 3000 after it.
  for (int64_t ms : {1000, 2000, 3000}) cluster.Reconcile(second + ms);
  std::vector<json> twice = warnings();
  ASSERT_EQ(twice.size(), 1u) << "one event that counts";
  // An equal name shows that the stored event was updated and not replaced by a new one. Its
  // firstTimestamp stays with the first run, and only the count and lastTimestamp move.
  EXPECT_EQ(twice[0]["metadata"]["name"], once[0]["metadata"]["name"]);
  EXPECT_EQ(twice[0]["count"], 2);
  EXPECT_EQ(twice[0]["firstTimestamp"], Rfc3339(seen + 2000));
  EXPECT_EQ(twice[0]["lastTimestamp"], Rfc3339(second + 2000));

  const Object* manager =
      cluster.Find(*FindByName("deployment"), kManagerNamespace, kManagerDeployment);
  ASSERT_NE(manager, nullptr);
  const std::string line =
      "warning on FeatureStore a/local: UIFailed: UI installation failed: Error: simulated "
      "failure\n";
  EXPECT_EQ(ContainerLog(cluster, *manager, "manager"),
            "wexel-operator-controller-manager is ready to accept connections\n" + line + line);

  // Stored, not derived: the event survives the state's round trip, outlives
  // its store and goes with its namespace.
  Cluster back(sc.value);
  // FromJson returns an error that tests true on failure, hence ASSERT_FALSE. The target is built
  // from the same scenario before the state is read into it.
  ASSERT_FALSE(Cluster::FromJson(cluster.ToJson(), back));
  EXPECT_EQ(back.ToJson(), cluster.ToJson());
  ASSERT_TRUE(cluster.Delete(FeatureStoreType(), "a", "local"));
  EXPECT_EQ(warnings().size(), 1u);
  ASSERT_TRUE(cluster.Delete(*FindByName("ns"), "", "a"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(OperatorCluster, DeletingAFeatureStoreRemovesWhatItOwns) {
  ASSERT_FALSE(c_.Apply(FeatureStore("local"), "a", kT0).IsRefused());
  c_.Reconcile(kT0 + 5000);
  // Must succeed before the deletion is tested, or the later check that run-once is gone would
  // hold for a Job that never existed.
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "run-once", kT0 + 5000),
            CronJobRefusal::kNone);
  EXPECT_TRUE(c_.Delete(FeatureStoreType(), "a", "local"));
  EXPECT_EQ(Get("deployment", "a", "wexel-local"), nullptr);
  EXPECT_EQ(Get("svc", "a", "wexel-local-ui"), nullptr);
  EXPECT_EQ(Get("job", "a", "run-once"), nullptr) << "owned through the CronJob";
  // The second Delete finds nothing to remove and says so by returning false.
  EXPECT_FALSE(c_.Delete(FeatureStoreType(), "a", "local"));
}

TEST_F(OperatorCluster, DeletingANamespaceRemovesEverythingInIt) {
  ASSERT_FALSE(c_.Apply(FeatureStore("local"), "a", kT0).IsRefused());
  ASSERT_FALSE(c_.Apply(FeatureStore("other"), "b", kT0).IsRefused());
  c_.Reconcile(kT0 + 5000);
  // Namespaces are cluster-scoped, so the namespace argument is empty and "a" is passed as the
  // object's name.
  EXPECT_TRUE(c_.Delete(*FindByName("ns"), "", "a"));
  EXPECT_TRUE(c_.List(*FindByName("deployment"), "a").empty());
  EXPECT_NE(Get("deployment", "b", "wexel-other"), nullptr);
}

TEST_F(OperatorCluster, CompletedJobAppliesTheDefinitionsToTheRegistry) {
  ASSERT_FALSE(c_.Apply(FeatureStore("local"), "a", kT0).IsRefused());
  c_.Reconcile(kT0 + 5000);
  EXPECT_EQ(c_.CreateJobFromCronJob("a", "missing", "j", kT0), CronJobRefusal::kNoCronJob);
  EXPECT_EQ(CronJobRefusalCause(CronJobRefusal::kNoCronJob, "missing", "j"),
            "from must be an existing cronjob: cronjobs.batch \"missing\" not found");
  ASSERT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "j", kT0 + 5000), CronJobRefusal::kNone);
  EXPECT_EQ(c_.CreateJobFromCronJob("a", "wexel-local", "j", kT0 + 5000),
            CronJobRefusal::kJobExists);
  EXPECT_EQ(CronJobRefusalCause(CronJobRefusal::kJobExists, "wexel-local", "j"),
            "failed to create job: jobs.batch \"j\" already exists");
  // One millisecond after the Job was created it is still running, so the store must not yet be
  // marked. The flag may be absent at this point, which value reads as false.
  c_.Reconcile(kT0 + 5001);
  EXPECT_FALSE(Get("wexel", "a", "local")->sim.value("definitionsApplied", false));
  // Completion is counted from the Job's creation at kT0 + 5000. The mark on the store is kept in
  // sim, beside the Kubernetes body, so it is not part of the object's manifest.
  c_.Reconcile(kT0 + 5000 + Scenario{}.jobCompleteMs);
  EXPECT_EQ(Get("job", "a", "j")->body["status"]["conditions"][1]["type"], "Complete");
  EXPECT_TRUE(Get("wexel", "a", "local")->sim.value("definitionsApplied", false));
}

TEST(Cluster, FeatureStoresNeedTheCrdAndARunningOperator) {
  // Seeding alone does not bring the CRD, so the kind itself is unknown and Apply refuses the
  // store before any operator could matter.
  Cluster c(Scenario{});
  c.Seed(kT0);
  ApplyResult r = c.Apply(FeatureStore("x"), "default", kT0);
  EXPECT_EQ(ApplyRefusalCause(r),
            "no matches for kind \"FeatureStore\" in version \"wexel.dev/v1\"");

  // The manager's image was never loaded into kind: its pod cannot start.
  Cluster unloaded(Scenario{});
  unloaded.Seed(kT0);
  unloaded.BuildImage(kOperatorImage);
  // Deploying installs the CRD even though the manager cannot start. The Apply below is therefore
  // accepted, and the store just stays without a status.
  unloaded.DeployOperator(kOperatorImage, kServerImage, kT0);
  ASSERT_FALSE(unloaded.Apply(FeatureStore("x"), "default", kT0).IsRefused());
  unloaded.Reconcile(kT0 + 600'000);
  EXPECT_FALSE(unloaded.Available(
      *unloaded.Find(*FindByName("deployment"), kManagerNamespace, kManagerDeployment)));
  EXPECT_FALSE(unloaded.Find(FeatureStoreType(), "default", "x")->body.contains("status"));

  // Loading it late brings the manager up then, not back in time.
  unloaded.LoadImage(kOperatorImage);
  // LoadImage takes no time, so the manager becomes available at the moment of this Reconcile. The
  // same call already lets it handle the waiting store, which is why wexel-x exists right after.
  unloaded.Reconcile(kT0 + 700'000);
  const Object* m = unloaded.Find(*FindByName("deployment"), kManagerNamespace, kManagerDeployment);
  EXPECT_EQ(m->sim["availableMs"], kT0 + 700'000);
  EXPECT_NE(unloaded.Find(*FindByName("deployment"), "default", "wexel-x"), nullptr);
}

TEST(Cluster, ApplyReportsCreatedUnchangedConfiguredAndNamespaceErrors) {
  Cluster c(Scenario{});
  c.Seed(kT0);
  json cm = Doc("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {k: v}\n");
  // An empty namespace argument with none in the manifest puts the object into default.
  EXPECT_EQ(c.Apply(cm, "", kT0).outcome, ApplyOutcome::kCreated);
  EXPECT_EQ(c.Find(*FindByName("cm"), "default", "c")->Namespace(), "default");
  EXPECT_EQ(c.Apply(cm, "", kT0).outcome, ApplyOutcome::kUnchanged);
  cm["data"]["k"] = "w";
  EXPECT_EQ(c.Apply(cm, "", kT0).outcome, ApplyOutcome::kConfigured);

  // The refusal carries the namespace that was asked for, from which ApplyRefusalCause builds its
  // text.
  ApplyResult missing = c.Apply(cm, "nowhere", kT0);
  EXPECT_EQ(missing.refusal, ApplyRefusal::kNamespaceMissing);
  EXPECT_EQ(missing.objectNamespace, "nowhere");
  EXPECT_EQ(ApplyRefusalCause(missing), "namespaces \"nowhere\" not found");

  // From here the manifest names a namespace itself. Apply refuses when that differs from a
  // non-empty argument, and does not let either one win.
  cm["metadata"]["namespace"] = "default";
  EXPECT_EQ(ApplyRefusalCause(c.Apply(cm, "kube-system", kT0)),
            "the namespace from the provided object \"default\" does not match the namespace "
            "\"kube-system\". You must pass '--namespace=default' to perform this operation.");
}

// As a real server stores a Secret: stringData folded into data as base64
// (winning over data's own key) and dropped.
TEST(Cluster, SecretsFoldStringDataIntoBase64Data) {
  Cluster c(Scenario{});
  c.Seed(kT0);
  // The three keys cover the three cases: password is only in stringData, key only in data, and
  // token in both, where the stringData value has to win.
  ASSERT_FALSE(c.Apply(Doc("apiVersion: v1\nkind: Secret\nmetadata: {name: s}\n"
                           "stringData: {password: hunter2, token: new}\n"
                           "data: {token: c2VjcmV0, key: a2V5}\n"),
                       "", kT0)
                   .IsRefused());
  const json& body = c.Find(*FindByName("secret"), "default", "s")->body;
  EXPECT_EQ(body["data"], (json{{"password", "aHVudGVyMg=="}, {"token", "bmV3"}, {"key", "a2V5"}}));
  EXPECT_FALSE(body.contains("stringData"));
  // The manifest gives no type, so this is the default filled in on Apply.
  EXPECT_EQ(body["type"], "Opaque");
}

// What the control plane keeps in each namespace comes with it, takes no uid
// from the counter the cluster's own objects number from (pod names hold
// them), and is made again when deleted.
TEST(Cluster, EveryNamespaceGetsItsSystemObjects) {
  Cluster c(Scenario{});
  c.Seed(kT0);
  c.Reconcile(kT0);
  const ResourceType& sa = *FindByName("sa");
  const ResourceType& cm = *FindByName("cm");
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    SCOPED_TRACE(ns);
    EXPECT_NE(c.Find(sa, ns, "default"), nullptr);
    EXPECT_NE(c.Find(cm, ns, "kube-root-ca.crt"), nullptr);
  }
  const Object* svc = c.Find(*FindByName("svc"), "default", "kubernetes");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->body["spec"]["clusterIP"], "10.96.0.1");
  EXPECT_EQ(c.Find(*FindByName("svc"), "kube-system", "kubernetes"), nullptr);

  ASSERT_TRUE(c.CreateNamespace("a", kT0 + 5000));
  c.Reconcile(kT0 + 5000);
  const Object* made = c.Find(sa, "a", "default");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->createdMs, kT0 + 5000);
  // A uid has 36 characters in groups of 8-4-4-4-12, so the last group starts at index 24. That
  // group holds the number which the following checks compare.
  std::string nsUid = c.Find(*FindByName("ns"), "", "a")->Uid();
  EXPECT_EQ(made->Uid().substr(24), nsUid.substr(24)) << "numbered after its namespace";
  ASSERT_FALSE(
      c.Apply(Doc("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: mine}\n"), "a", kT0 + 6000)
          .IsRefused());
  std::string next = c.Find(cm, "a", "mine")->Uid();
  // The digits are hexadecimal, hence base 16. If the namespace ends in 0a, this ConfigMap must
  // end in 0b; had the ServiceAccount and the root certificate map drawn numbers too, the gap
  // would be larger.
  EXPECT_EQ(std::stoll(next.substr(24), nullptr, 16), std::stoll(nsUid.substr(24), nullptr, 16) + 1)
      << "the namespace's own objects took no number";

  ASSERT_TRUE(c.Delete(cm, "a", "kube-root-ca.crt"));
  // The new copy is dated by this Reconcile at 9000 and not by the namespace's creation at 5000,
  // which shows that it really was made again.
  c.Reconcile(kT0 + 9000);
  ASSERT_NE(c.Find(cm, "a", "kube-root-ca.crt"), nullptr);
  EXPECT_EQ(c.Find(cm, "a", "kube-root-ca.crt")->createdMs, kT0 + 9000);
}

TEST(Cluster, StateSurvivesARoundTrip) {
  Cluster c(Scenario{});
  c.Seed(kT0);
  c.BuildImage("app");
  c.LoadImage("app");
  c.CountQuery("deployment", "a", "x");
  Cluster back(Scenario{});
  ASSERT_FALSE(Cluster::FromJson(c.ToJson(), back));
  EXPECT_EQ(back.ToJson(), c.ToJson());
  EXPECT_TRUE(back.ImageLoaded("app:latest")) << "a missing tag means latest";

  Cluster broken(Scenario{});
  // Here objects is a number and not a list, so FromJson must report an error.
  EXPECT_TRUE(Cluster::FromJson(json{{"objects", 3}}, broken));
}

TEST(Cluster, ScenarioSeedsExistingNamespacesOnce) {
  Scenario sc;
  sc.existingNamespaces = {"left-over"};
  Cluster c(sc);
  c.Seed(kT0);
  ASSERT_TRUE(c.Delete(*FindByName("ns"), "", "left-over"));
  // Seed may run again on a cluster that already has state, so it must remember having made the
  // scenario's namespaces and cannot just create whichever are absent.
  c.Seed(kT0 + 1);
  EXPECT_EQ(c.Find(*FindByName("ns"), "", "left-over"), nullptr)
      << "a namespace the suite deleted stays deleted";
}

}  // namespace
}  // namespace sim
