/*
 * Checks the operator's rules both against the simulated cluster's operator and against expected
 * values written by hand. The first test plays each case through a whole cluster, reads the rules'
 * inputs back from it and compares the two results with each other and with the table, so a
 * mistake that both sides share still shows. The other tests call the rules directly, on stores
 * with hand-set metadata or on faults parsed from a line of scenario text. A fault is a pointer
 * into its parsed scenario, so the scenario has to stay alive while the rules read it. Times are
 * plain numbers handed in, so no result depends on the clock.
 */
#include "sim/model/operator_rules.h"

#include <gtest/gtest.h>

#include "sim/model/cluster.h"
#include "sim/model/defaults.h"
#include "sim/model/manifest.h"
#include "sim/model/pods.h"

namespace sim {
namespace {

using nlohmann::json;

// Milliseconds since the epoch, a whole number of seconds, so the offsets used below stay easy to
// read in a failed timestamp comparison.
constexpr int64_t kT0 = 1'800'000'000'000;
constexpr const char* kOperatorImage = "localhost/wexel-operator:v0.0.1";
// Differs from kDefaultFeatureServerImage on purpose of the comparison: objects built with the
// default instead of the image given to DeployOperator would not match.
constexpr const char* kServerImage = "localhost/wexeldev/feature-server:dev";

// `services` is pasted directly under `spec`, so it has to be indented by two spaces and end its
// own lines. The parse check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value; at(0) then throws if nothing was parsed.
json Store(const std::string& ns, const std::string& name, const std::string& services) {
  auto m =
      ParseManifests("apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata:\n  name: " + name +
                     "\n  namespace: " + ns + "\nspec:\n  wexelProject: demo\n" + services);
  EXPECT_FALSE(m.err) << m.err.Message();
  return m.value.at(0);
}

const std::string kLocal = "";
const std::string kRemoteRef =  // namespace left out: the store's own
    "  services:\n    registry:\n      remote:\n        wexelRef:\n          name: served\n";
// A plain host name refers to no store, so RegistryReference gives none and the status is expected
// to repeat the host as written, port included.
const std::string kRemoteHost =
    "  services:\n    registry:\n      remote:\n        hostname: reg.example:80\n";
// The test gives "chained" a remote registry of its own, so this reference finds an existing store
// that RegistryUsable still has to refuse.
const std::string kRemoteRefToRemote =
    "  services:\n    registry:\n      remote:\n        wexelRef:\n          name: chained\n";
// "subject" is the name of the store under test, so the reference leads back to itself.
const std::string kSelfRef =
    "  services:\n    registry:\n      remote:\n        wexelRef:\n          name: subject\n";

// What the stored object carries beyond what the operator asked for: the fields
// the store stamps and the status its controllers write.
json AsAsked(json stored) {
  for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "generation"}) {
    stored["metadata"].erase(k);
  }
  stored.erase("status");
  // The deployment controller's note, not the operator's.
  if (stored["metadata"].contains("annotations")) {
    // Just this one key goes; another annotation on either side would still make the comparison
    // fail.
    stored["metadata"]["annotations"].erase(kRevisionAnnotation);
    // An empty annotations object is not equal to a missing one, so it goes too when the revision
    // was its sole entry.
    if (stored["metadata"]["annotations"].empty()) stored["metadata"].erase("annotations");
  }
  // Cluster addresses are allocated to a Service when it is stored, so the rules cannot know them.
  if (stored["kind"] == "Service") {
    stored["spec"].erase("clusterIP");
    stored["spec"].erase("clusterIPs");
  }
  return stored;
}

// One row of the table. A null registryHost means that the status names no registry host, and
// ownsObjects false means that not one of the desired objects may exist in the cluster.
struct Case {
  const char* name;
  std::string services;  // the subject store's registry
  std::string fault;     // a featureStores entry for the subject, or ""
  int64_t afterMs;       // when the cluster is read, after the subject was seen
  // Expected, independently of both implementations:
  const char* phase;  // "" for no phase
  const char* registryHost;
  bool ownsObjects;
  bool ownsRegistryService;
  bool statusFilled;
};

// The lazy operator in the model and the rules, read the way the controller
// process reads a cluster, give the same objects and status; and both match
// what a store of each kind should get.
TEST(OperatorRules, ModelAndRulesAgreeForEveryKindOfRegistryAndFault) {
  // Reading at 100 ms catches the store before its Deployment is available, and 5000 ms is late
  // enough for it to be. The condition that is false until 3 s is therefore over when it is read
  // at 5 s, and the phase is "Ready" again, while conditions withheld for 30 s still leave it
  // "Pending".
  const std::vector<Case> cases = {
      {"local, Deployment not available yet", kLocal, "", 100, "Pending",
       "wexel-subject-registry.a.svc.cluster.local:80", true, true, true},
      {"local, ready", kLocal, "", 5000, "Ready", "wexel-subject-registry.a.svc.cluster.local:80",
       true, true, true},
      {"remote store in the same namespace", kRemoteRef, "", 5000, "Ready",
       "wexel-served-registry.a.svc.cluster.local:80", true, false, true},
      {"remote host name", kRemoteHost, "", 5000, "Ready", "reg.example:80", true, false, true},
      {"remote store that has a remote registry itself", kRemoteRefToRemote, "", 5000, "Failed",
       nullptr, false, false, true},
      {"remote store naming itself", kSelfRef, "", 5000, "Failed", nullptr, false, false, true},
      {"condition false for good", kLocal, "falseCondition: OnlineStore", 5000, "Failed",
       "wexel-subject-registry.a.svc.cluster.local:80", true, true, true},
      {"condition false until 3 s, read later", kLocal,
       "falseCondition: OnlineStore, falseUntilSeconds: 3", 5000, "Ready",
       "wexel-subject-registry.a.svc.cluster.local:80", true, true, true},
      {"conditions not listed yet", kLocal, "conditionsAfterSeconds: 30", 5000, "Pending",
       "wexel-subject-registry.a.svc.cluster.local:80", true, true, true},
      {"phase never filled", kLocal, "phaseNeverFilled: true", 5000, "",
       "wexel-subject-registry.a.svc.cluster.local:80", true, true, true},
      {"status never filled", kLocal, "statusNeverFilled: true", 5000, "", nullptr, true, true,
       false},
  };
  // The moment all three stores are applied. It is also passed to the rules as seenMs, so both
  // sides count a fault's timeline from the same start.
  const int64_t seen = kT0 + 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault text is completed to an entry for the subject alone, as in "featureStores: [{name:
    // subject, falseCondition: OnlineStore}]"; the two helper stores play no fault.
    LoadedScenario sc = ParseScenario(
        c.fault.empty() ? "{}" : "featureStores: [{name: subject, " + c.fault + "}]\n");
    ASSERT_FALSE(sc.err) << sc.err.Message();
    Cluster cluster(sc.value);
    cluster.Seed(kT0);
    for (const char* image : {kOperatorImage, kServerImage}) {
      cluster.BuildImage(image);
      cluster.LoadImage(image);
    }
    cluster.DeployOperator(kOperatorImage, kServerImage, kT0);
    cluster.CreateNamespace("a", kT0);
    // The stores that a reference may name are applied first, so they exist by the time the
    // subject is reconciled.
    ASSERT_FALSE(cluster.Apply(Store("a", "served", kLocal), "a", seen).IsRefused());
    ASSERT_FALSE(cluster.Apply(Store("a", "chained", kRemoteHost), "a", seen).IsRefused());
    ASSERT_FALSE(cluster.Apply(Store("a", "subject", c.services), "a", seen).IsRefused());
    int64_t now = seen + c.afterMs;
    cluster.Reconcile(now);
    // The stored body serves twice: as the rules' input and, through its status, as the model's
    // answer to compare with. It is a reference into the cluster, which is only looked up in from
    // here on.
    const json& fs = cluster.Find(FeatureStoreType(), "a", "subject")->body;

    // The objects, from the rules, against what the model created.
    OwnedObjects owned = DesiredObjects(fs, kServerImage);
    bool hasRegistryService = false;
    for (const json& want : owned.desired) {
      std::string name = want["metadata"]["name"];
      SCOPED_TRACE(want["kind"].get<std::string>() + " " + name);
      const Object* got = cluster.Find(
          *FindByKind(want["apiVersion"].get<std::string>(), want["kind"].get<std::string>()), "a",
          name);
      // DesiredObjects sees the store and an image but not whether its registry is usable, so it
      // lists objects for a store with a bad reference as well. Holding them back is up to the
      // caller, and the model must have created none.
      if (!c.ownsObjects) {
        EXPECT_EQ(got, nullptr);
        continue;
      }
      ASSERT_NE(got, nullptr);
      // As asked, with what the server fills in on every write.
      json filled = want;
      // The stored object went through the same defaults, so the wanted one needs them before the
      // two can be equal. Its status is dropped because AsAsked drops the stored one's.
      ApplyDefaults(*got->type, filled);
      filled.erase("status");
      EXPECT_EQ(AsAsked(got->body), filled);
      hasRegistryService = hasRegistryService || name == "wexel-subject-registry";
    }
    // Cases that own no objects leave the loop body early, so the flag stays false for them, as
    // their rows expect.
    EXPECT_EQ(hasRegistryService, c.ownsRegistryService);
    for (const ObjectName& gone : owned.removed) {
      EXPECT_EQ(cluster.Find(*FindByKind(gone.apiVersion, gone.kind), "a", gone.name), nullptr);
    }

    // The status, from inputs read as a client of the API would read them.
    std::optional<StoreRef> ref = RegistryReference(fs);
    // A reference to a store that does not exist becomes a null candidate, which RegistryUsable
    // accepts as an argument. Without a reference there is nothing to be missing, so the registry
    // counts as usable.
    const Object* candidate = ref ? cluster.Find(FeatureStoreType(), ref->ns, ref->name) : nullptr;
    bool usable = !ref || RegistryUsable(fs, candidate == nullptr ? nullptr : &candidate->body);
    const Object* deployment = cluster.Find(*FindByName("deployment"), "a", "wexel-subject");
    // Stays false when there is no Deployment, as for a store whose registry reference is
    // unusable.
    bool available = false;
    if (deployment != nullptr) {
      for (const json& cond : deployment->body["status"]["conditions"]) {
        if (cond["type"] == "Available") available = cond["status"] == "True";
      }
    }
    // nowMs has to be the time given to Reconcile, or the two sides would stand at different
    // points of the fault's timeline.
    json status = DesiredStatus({.featureStore = fs,
                                 .deploymentAvailable = available,
                                 .registryMissing = !usable,
                                 .registryOwner = ref && usable ? ref : std::nullopt,
                                 .fault = sc.value.FeatureStore("a", "subject"),
                                 .seenMs = seen,
                                 .nowMs = now});
    // A store without a status reads as null here, which is what DesiredStatus returns when the
    // status is never filled.
    EXPECT_EQ(status, fs.value("status", json()));
    // The comparison above cannot tell a missing status from one stored as null; this one can.
    EXPECT_EQ(fs.contains("status"), c.statusFilled);
    if (!c.statusFilled) continue;
    EXPECT_EQ(status.value("phase", ""), c.phase);
    // A missing host reads as null. The null pointer is turned into a null value by hand because a
    // JSON string cannot be built from a null char pointer.
    EXPECT_EQ(status["serviceHostnames"].value("registry", json()),
              c.registryHost == nullptr ? json() : json(c.registryHost));
  }
}

TEST(OperatorRules, ObjectsAreLabelledAndOwnedByTheirStore) {
  json fs = Store("a", "demo", kLocal);
  // A parsed manifest has no uid, and the owner references need one.
  fs["metadata"]["uid"] = "uid-1";
  OwnedObjects owned = DesiredObjects(fs, "img:1");
  // Fatal on a wrong size, because an element is picked by its index below.
  ASSERT_EQ(owned.desired.size(), 8u);
  for (const json& o : owned.desired) {
    SCOPED_TRACE(o.dump());
    EXPECT_EQ(o["metadata"]["namespace"], "a");
    EXPECT_EQ(o["metadata"]["labels"][std::string(kManagedByLabel)], "wexel-operator");
    EXPECT_EQ(o["metadata"]["ownerReferences"],
              json::parse(R"([{"apiVersion":"wexel.dev/v1","kind":"FeatureStore","name":"demo",
                               "uid":"uid-1","controller":true,"blockOwnerDeletion":true}])"));
  }
  // Pins the position of the Deployment in the list as well as the image passed through to its
  // container.
  EXPECT_EQ(owned.desired[5]["spec"]["template"]["spec"]["containers"][0]["image"], "img:1");
  // A local registry needs its Service, so there is nothing to remove.
  EXPECT_TRUE(owned.removed.empty());
}

// The moments a fault's timeline changes the status, so a controller can wake
// then: "" for none.
TEST(OperatorRules, NextStatusChangeFollowsTheFaultsTimeline) {
  struct Case {
    const char* fault;
    int64_t elapsedMs;
    std::optional<int64_t> want;
  };
  // A change at exactly elapsedMs has already happened: at 2000 the next one is the end at 5000,
  // and at 5000 there is none left. With several still ahead the earliest wins, so 1500 comes
  // before 4000.
  const std::vector<Case> cases = {
      {nullptr, 0, std::nullopt},
      {"falseCondition: UI", 0, std::nullopt},  // false from 0 on, for good
      {"falseCondition: UI, falseFromSeconds: 2", 0, 2000},
      {"falseCondition: UI, falseFromSeconds: 2, falseUntilSeconds: 5", 2000, 5000},
      {"falseCondition: UI, falseFromSeconds: 2, falseUntilSeconds: 5", 5000, std::nullopt},
      {"conditionsAfterSeconds: 1.5, falseCondition: UI, falseFromSeconds: 4", 100, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault == nullptr ? "no fault" : c.fault);
    SCOPED_TRACE(c.elapsedMs);
    if (c.fault == nullptr) {
      EXPECT_EQ(NextStatusChangeMs(nullptr, c.elapsedMs), c.want);
      continue;
    }
    LoadedScenario sc = ParseScenario(std::string("featureStores: [{name: x, ") + c.fault + "}]");
    ASSERT_FALSE(sc.err) << sc.err.Message();
    // The entry gives no namespace and is looked up with an empty one.
    EXPECT_EQ(NextStatusChangeMs(sc.value.FeatureStore("", "x"), c.elapsedMs), c.want);
  }
}

// Which faults the operator reports, when each sets in and in what words:
// the one definition both the model and the controller process record.
TEST(OperatorRules, FaultReportsFollowTheFaultsTimeline) {
  const std::string failedUi = "UI installation failed: Error: simulated failure";
  struct Case {
    const char* fault;  // nullptr: no fault
    int64_t elapsedMs;
    std::vector<FaultReport> want;
  };
  // Here the boundary is inclusive: a fault from 2 s is absent at 1999 and reported at 2000. A
  // controller that wakes at the time NextStatusChangeMs gave therefore finds the new report
  // waiting.
  const std::vector<Case> cases = {
      {nullptr, 5000, {}},
      {"falseCondition: OnlineStore",
       0,
       {{0, "OnlineStoreFailed", "Online Store installation failed: Error: simulated failure"}}},
      {"falseCondition: UI, falseFromSeconds: 2", 1999, {}},
      {"falseCondition: UI, falseFromSeconds: 2", 2000, {{2000, "UIFailed", failedUi}}},
      // Turning "True" again is no new fault: the list stays as it was.
      {"falseCondition: UI, falseFromSeconds: 2, falseUntilSeconds: 5",
       9000,
       {{2000, "UIFailed", failedUi}}},
      {"conditionsAfterSeconds: 1.5",
       0,
       {{0, "ConditionsWithheld",
         "Status conditions withheld for 1.5s after the FeatureStore was seen"}}},
      {"phaseNeverFilled: true, falseCondition: Registry, falseFromSeconds: 4",
       5000,
       {{0, "PhaseNotSet", "Status written without a phase"},
        {4000, "RegistryFailed", "Registry installation failed: Error: simulated failure"}}},
      // Without a status nothing else shows, so nothing else is reported.
      {"statusNeverFilled: true, falseCondition: UI",
       5000,
       {{0, "StatusNotWritten", "Not writing the status of this FeatureStore"}}},
      // The kubectl imitation plays this one on reads; the operator does nothing wrong.
      {"emptyRegistryQueries: 2", 5000, {}},
  };
  // FaultReport has no equality operator, so both lists are compared as text, one line for each
  // report, which also makes a failure readable.
  auto shown = [](const std::vector<FaultReport>& reports) {
    std::string out;
    for (const FaultReport& r : reports) {
      out += std::to_string(r.atMs) + " " + r.reason + ": " + r.message + "\n";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault == nullptr ? "no fault" : c.fault);
    SCOPED_TRACE(c.elapsedMs);
    const FeatureStoreFault* fault = nullptr;
    LoadedScenario sc = ParseScenario(
        c.fault == nullptr ? "{}" : std::string("featureStores: [{name: x, ") + c.fault + "}]");
    ASSERT_FALSE(sc.err) << sc.err.Message();
    // Points into `sc`, which lives until the end of this round of the loop.
    if (c.fault != nullptr) fault = sc.value.FeatureStore("", "x");
    EXPECT_EQ(shown(FaultReports(fault, c.elapsedMs)), shown(c.want));
  }
}

// A Warning event names its store and is named after the store's uid and the
// fault, so the same fault on the same store finds the same event again.
TEST(OperatorRules, WarningEventsAreNamedAfterTheStoreAndTheFault) {
  json fs = Store("a", "demo", kLocal);
  fs["metadata"]["uid"] = "uid-1";
  fs["metadata"]["resourceVersion"] = "7";
  const FaultReport report{2000, "UIFailed", "UI installation failed: Error: simulated failure"};
  json event = WarningEvent(fs, report, kT0);
  EXPECT_EQ(event["involvedObject"], json::parse(R"({"apiVersion":"wexel.dev/v1",
      "kind":"FeatureStore","name":"demo","namespace":"a","uid":"uid-1","resourceVersion":"7"})"));
  EXPECT_EQ(event["metadata"]["namespace"], "a");
  // rfind with position 0 tests for a prefix: the name starts with the store's name and a dot.
  EXPECT_EQ(event["metadata"]["name"].get<std::string>().rfind("demo.", 0), 0u);
  EXPECT_EQ(event["type"], "Warning");
  EXPECT_EQ(event["reason"], "UIFailed");
  EXPECT_EQ(event["message"], report.message);
  EXPECT_EQ(event["source"]["component"], "wexel-operator");
  EXPECT_EQ(event["count"], 1);
  EXPECT_EQ(event["firstTimestamp"], Rfc3339(kT0));
  EXPECT_EQ(event["lastTimestamp"], Rfc3339(kT0));

  // Comparing the whole metadata shows that nothing in it depends on the time, not just that the
  // names are equal.
  EXPECT_EQ(WarningEvent(fs, report, kT0 + 9000)["metadata"], event["metadata"])
      << "the same fault later: the same event";
  FaultReport other = report;
  other.reason = "OnlineStoreFailed";
  EXPECT_NE(WarningEvent(fs, other, kT0)["metadata"]["name"], event["metadata"]["name"]);
  json recreated = fs;
  recreated["metadata"]["uid"] = "uid-2";
  EXPECT_NE(WarningEvent(recreated, report, kT0)["metadata"]["name"], event["metadata"]["name"])
      << "a store made anew is another object";

  // RepeatedEvent works on its own copy, so `event` keeps its count of 1. The two calls take the
  // count to 2 and then 3, and the later time is the one that remains as lastTimestamp.
  json again = RepeatedEvent(RepeatedEvent(event, kT0 + 5000), kT0 + 9000);
  EXPECT_EQ(again["count"], 3);
  EXPECT_EQ(again["firstTimestamp"], Rfc3339(kT0));
  EXPECT_EQ(again["lastTimestamp"], Rfc3339(kT0 + 9000));
  EXPECT_EQ(FaultLogLine(fs, report),
            "warning on FeatureStore a/demo: UIFailed: UI installation failed: Error: simulated "
            "failure");
}

}  // namespace
}  // namespace sim
