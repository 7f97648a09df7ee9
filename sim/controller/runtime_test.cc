// The containers of a real cluster's pods answered by the model's container
// rules over a snapshot of the server: what the snapshot derives from status
// and owner references, and what exec and logs then give.
#include "sim/controller/runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/controller/snapshot.h"
#include "sim/model/containers.h"
#include "sim/model/pods.h"

namespace sim::controller {
namespace {

using nlohmann::json;

// A read-only server: objects by path; a GET of a collection path (all
// namespaces) lists the objects of that kind.
class Objects : public Caller {
 public:
  // Adding a path again replaces the object stored there.
  void Add(const std::string& path, json o) { objects_[path] = std::move(o); }

  // An exact path match wins. Any other GET is taken for a collection, so a path that holds
  // nothing is answered with status 200 and an empty list, not with a 404.
  HttpResult Call(std::string_view method, const std::string& target, const std::string&,
                  std::chrono::seconds) override {
    if (method != "GET") return {405, "{}", {}};
    if (auto it = objects_.find(target); it != objects_.end()) return {200, it->second.dump(), {}};
    // "/apis/apps/v1/deployments" lists ".../v1/namespaces/*/deployments/*".
    std::string plural = target.substr(target.rfind('/') + 1);
    // The prefix carries the API group and version, here "/apis/apps/v1/namespaces/", so kinds of
    // another group cannot match.
    std::string prefix = target.substr(0, target.rfind('/')) + "/namespaces/";
    json list = {{"items", json::array()}, {"metadata", {{"resourceVersion", "9"}}}};
    for (const auto& [path, o] : objects_) {
      // In ".../namespaces/n/replicasets/postgres-abc", `last` is the slash before the name and
      // `before` the one ahead of "replicasets". The text between them is the kind's plural, which
      // keeps ReplicaSets out of a list of Deployments in the same group.
      size_t last = path.rfind('/');
      size_t before = path.rfind('/', last - 1);
      if (path.rfind(prefix, 0) == 0 && path.substr(before + 1, last - before - 1) == plural) {
        list["items"].push_back(o);
      }
    }
    return {200, list.dump(), {}};
  }

 private:
  std::map<std::string, json> objects_;
};

// The uid is built from the name by the same formula as in Owner, so an owner reference carries
// the uid of the object it names. A null `owner` leaves the ownerReferences key out altogether.
json Meta(const std::string& name, json owner = nullptr) {
  json m = {{"name", name},
            {"namespace", "n"},
            {"uid", "uid-" + name},
            {"creationTimestamp", "2026-12-15T10:00:00Z"}};
  if (!owner.is_null()) m["ownerReferences"] = {owner};
  return m;
}

json Owner(const std::string& kind, const std::string& name) {
  return {{"kind", kind}, {"name", name}, {"uid", "uid-" + name}};
}

// A whole status object holding one condition. Its transition time is 30 seconds after the
// creation time in Meta, so a test can tell which of the two a note was taken from.
json Condition(const std::string& type, const std::string& status) {
  return {{"conditions",
           {{{"type", type}, {"status", status}, {"lastTransitionTime", "2026-12-15T10:00:30Z"}}}}};
}

// The "initContainers" key appears only when `inits` has entries: the first push_back turns the
// missing key into an array. "containers" is an array from the start, even if empty.
json PodOf(const std::string& name, const json& owner, const std::string& phase,
           std::vector<std::string> containers, std::vector<std::string> inits = {}) {
  json spec = {{"containers", json::array()}};
  for (const std::string& c : containers) spec["containers"].push_back({{"name", c}});
  for (const std::string& c : inits) spec["initContainers"].push_back({{"name", c}});
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", Meta(name, owner)},
          {"spec", spec},
          {"status", {{"phase", phase}}}};
}

// A store with its registry in SQL, its Deployment and CronJob, a Job made
// from the CronJob, and a postgres Deployment beside it.
class Snapshotted : public ::testing::Test {
 protected:
  // Reads available_ when it runs, so a test that wants another state sets the field and calls
  // this again.
  void SetUp() override {
    json applied = {
        {"wexelProject", "credit"},
        {"services",
         {{"registry", {{"local", {{"persistence", {{"store", {{"type", "sql"}}}}}}}}}}}};
    api_.Add("/apis/wexel.dev/v1/namespaces/n/featurestores/demo",
             {{"metadata", Meta("demo")},
              {"spec", {{"wexelProject", "credit"}}},
              {"status", {{"applied", applied}}}});
    api_.Add("/apis/apps/v1/namespaces/n/deployments/wexel-demo",
             {{"metadata", Meta("wexel-demo", Owner("FeatureStore", "demo"))},
              {"status", Condition("Available", available_)}});
    // It has no owner reference, so no store is noted on it, and it stays available whatever
    // available_ says.
    api_.Add("/apis/apps/v1/namespaces/n/deployments/postgres",
             {{"metadata", Meta("postgres")}, {"status", Condition("Available", "True")}});
    // The snapshot does not list ReplicaSets. PodOwner fetches these two by path, to get from a
    // pod to its Deployment.
    api_.Add("/apis/apps/v1/namespaces/n/replicasets/wexel-demo-abc",
             {{"metadata", Meta("wexel-demo-abc", Owner("Deployment", "wexel-demo"))}});
    api_.Add("/apis/apps/v1/namespaces/n/replicasets/postgres-abc",
             {{"metadata", Meta("postgres-abc", Owner("Deployment", "postgres"))}});
    api_.Add("/apis/batch/v1/namespaces/n/cronjobs/wexel-demo",
             {{"metadata", Meta("wexel-demo", Owner("FeatureStore", "demo"))}});
  }

  // The Job names the CronJob as its owner and not the store, so its store can be found only by
  // way of the CronJob. A `complete` of "False" gives a Job that exists but has no completion
  // time.
  void AddJob(const std::string& complete) {
    api_.Add("/apis/batch/v1/namespaces/n/jobs/apply",
             {{"metadata", Meta("apply", Owner("CronJob", "wexel-demo"))},
              {"status", Condition("Complete", complete)}});
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void; a failed snapshot
  // is reported and the test goes on.
  Cluster Take() {
    Cluster c{Scenario{}};
    text::Error err = Snapshot(api_, c);
    EXPECT_FALSE(err) << err.Message();
    return c;
  }

  ContainerRun Exec(const Cluster& c, const json& pod, const std::string& container,
                    std::vector<std::string> command) {
    // The owner is looked up as it is for a real pod. Without one the helper reports a failure and
    // returns an empty run, so that ExecIn is not handed a null owner.
    Pod p{PodOwner(api_, c, pod), pod};
    EXPECT_NE(p.owner, nullptr);
    if (p.owner == nullptr) return {};
    ExecAnswer a = ExecIn(c, p, container, command);
    EXPECT_EQ(a.refusal, ExecRefusal::kNone);
    return a.run;
  }

  Objects api_;
  std::string available_ = "True";
  json storePod_ = PodOf("wexel-demo-abc-x", Owner("ReplicaSet", "wexel-demo-abc"), "Running",
                         {"online"}, {"wexel-init"});
  json postgresPod_ =
      PodOf("postgres-abc-y", Owner("ReplicaSet", "postgres-abc"), "Running", {"postgres"});
};

TEST_F(Snapshotted, NotesComeFromStatusAndOwners) {
  AddJob("True");
  Cluster c = Take();
  const Object* d = c.Find(*FindByName("deployment"), "n", "wexel-demo");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sim.value("featureStore", ""), "n/demo");
  // The value is the condition's transition time, 10:00:30, not the creation time; -1 stands for a
  // missing note.
  EXPECT_EQ(d->sim.value("availableMs", int64_t{-1}), EpochMs("2026-12-15T10:00:30Z"));
  const Object* job = c.Find(*FindByName("job"), "n", "apply");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->sim.value("featureStore", ""), "n/demo") << "through its CronJob";
  EXPECT_TRUE(job->sim.contains("completeMs"));
  EXPECT_TRUE(c.Find(FeatureStoreType(), "n", "demo")->sim.value("definitionsApplied", false));
  // Compares pointers: PodOwner returns the object inside `c` itself, not a copy, so the result is
  // tied to that cluster.
  EXPECT_EQ(PodOwner(api_, c, storePod_), d);
  // A Job's pod is matched straight from its owner reference, with no ReplicaSet in between.
  EXPECT_EQ(PodOwner(api_, c, PodOf("j", Owner("Job", "apply"), "Running", {"c"})), job);
  EXPECT_EQ(PodOwner(api_, c, PodOf("bare", nullptr, "Running", {"c"})), nullptr);
}

// What the commands give follows the cluster: the registry's tables exist once
// its store's Deployment is available; the lists fill once a Job completed.
TEST_F(Snapshotted, CommandsAnswerAsTheClusterStands) {
  // An empty jobComplete means that no Job exists, which is a different state from a Job whose
  // condition is "False".
  struct Case {
    const char* name;
    std::string available, jobComplete;
    bool tables, listed;
  } cases[] = {
      {"fresh", "False", "", false, false},
      {"available", "True", "", true, false},
      {"job running", "True", "False", true, false},
      {"job done", "True", "True", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    available_ = k.available;
    // Starting from an empty server drops the Job that an earlier row may have added; SetUp then
    // fills it again with this row's availability.
    api_ = Objects();
    SetUp();
    if (!k.jobComplete.empty()) AddJob(k.jobComplete);
    Cluster c = Take();
    ContainerRun tables = Exec(c, postgresPod_, "postgres", {"psql", "-c", "\\dt"});
    EXPECT_EQ(tables.out.find("wexel_metadata") != std::string::npos, k.tables) << tables.out;
    ContainerRun projects = Exec(c, storePod_, "online", {"wexel", "projects", "list"});
    EXPECT_EQ(projects.out.find("credit") != std::string::npos, k.listed) << projects.out;
  }
  // The server still holds the last row's state here: store available and Job completed.
  Cluster c = Take();
  // rfind with position 0 returns 0 only if the text starts with the given string.
  EXPECT_EQ(
      Exec(c, storePod_, "online", {"cat", "feature_store.yaml"}).out.rfind("project: credit\n", 0),
      0u);
  // A program that the container lacks shows up as a start error in the run. The exec itself is
  // not refused, which Exec checks.
  EXPECT_NE(Exec(c, storePod_, "online", {"psql"}).startError, "");
  Pod p{PodOwner(api_, c, storePod_), storePod_};
  EXPECT_NE(LogOf(c, p, "wexel-init").text.find("Wexel repo creation complete"), std::string::npos);
}

TEST(Runtime, TimesAndLogLines) {
  EXPECT_EQ(EpochMs("2026-01-02T03:04:05Z"), 1767323045000);
  // The fraction counts as part of a second: .25 adds 250 milliseconds.
  EXPECT_EQ(EpochMs("2026-01-02T03:04:05.25Z"), 1767323045250);
  EXPECT_EQ(EpochMs("2026-01-02T03:04:05+01:00"), -1) << "only UTC, as servers write";
  EXPECT_EQ(EpochMs("yesterday"), -1);
  // The text has three lines: "a", an empty one, and a last one without a newline, marked P. The
  // 250 milliseconds are padded to nine digits, and the escape sequences pass through unchanged.
  EXPECT_EQ(CriLog("a\n\n\x1b[1mb\x1b[0m", 1767323045250),
            "2026-01-02T03:04:05.250000000Z stdout F a\n"
            "2026-01-02T03:04:05.250000000Z stdout F \n"
            "2026-01-02T03:04:05.250000000Z stdout P \x1b[1mb\x1b[0m\n");
  // Empty text gives no line at all, not an empty partial one.
  EXPECT_EQ(CriLog("", 0), "");
}

}  // namespace
}  // namespace sim::controller
