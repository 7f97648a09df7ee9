// The reconcile against a stand-in server that keeps objects by path, checks
// resourceVersions as a real one does, and can answer 409 to chosen writes.
#include "sim/controller/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "sim/controller/owned.h"

namespace sim::controller {
namespace {

using nlohmann::json;

constexpr const char* kStorePath = "/apis/wexel.dev/v1/namespaces/a/featurestores/x";
constexpr const char* kClientMapPath = "/api/v1/namespaces/a/configmaps/wexel-x-client";

// Records each call before answering it, so refused ones are counted too. An injected conflict
// comes ahead of everything else; then GET, POST and PUT act on `objects`, which tests also seed
// and inspect directly.
class FakeServer : public Caller {
 public:
  std::map<std::string, json> objects;   // by path
  std::vector<std::string> calls;        // "METHOD path"
  std::map<std::string, int> conflicts;  // "METHOD path" -> how many 409s to answer first

  HttpResult Call(std::string_view method, const std::string& target, const std::string& body,
                  std::chrono::seconds) override {
    std::string call = std::string(method) + " " + target;
    calls.push_back(call);
    // Looking up a call with no entry creates a zero count, so that call goes on as normal.
    if (conflicts[call] > 0) {
      --conflicts[call];
      // Bumping the version makes a retry with the old copy fail again: a client holding "1" meets
      // "2", so only a fresh read gets through. A target without "/status" is used whole, because
      // rfind gives npos.
      Touch(target.substr(0, target.rfind("/status")));  // someone else wrote in between
      return {409, R"({"kind":"Status","reason":"Conflict"})", {}};
    }
    if (method == "GET") {
      auto it = objects.find(target);
      return it == objects.end() ? HttpResult{404, "{}", {}}
                                 : HttpResult{200, it->second.dump(), {}};
    }
    json sent = json::parse(body);
    if (method == "POST") {
      std::string path = target + "/" + sent["metadata"]["name"].get<std::string>();
      // A taken name is a conflict, which is what leads RecordEvent to count on the existing
      // event.
      if (objects.count(path)) return {409, "{}", {}};
      sent["metadata"]["resourceVersion"] = "1";
      objects[path] = sent;
      return {201, sent.dump(), {}};
    }
    // "/status" is 7 characters long; the size check keeps the subtraction from wrapping on
    // shorter targets.
    bool status = target.size() > 7 && target.compare(target.size() - 7, 7, "/status") == 0;
    std::string path = status ? target.substr(0, target.size() - 7) : target;
    auto it = objects.find(path);
    if (it == objects.end()) return {404, "{}", {}};
    // A body without a resourceVersion compares as an empty string and is refused as well: an
    // update has to carry the version it read.
    if (sent["metadata"].value("resourceVersion", "") !=
        it->second["metadata"]["resourceVersion"]) {
      return {409, "{}", {}};
    }
    // As with the Kubernetes status subresource, a write to /status changes the status alone, and
    // a write to the object itself leaves the stored status as it was.
    if (status) {
      it->second["status"] = sent.value("status", json());
    } else {
      json kept = it->second.value("status", json());
      it->second = sent;
      if (!kept.is_null()) it->second["status"] = kept;
    }
    Touch(path);
    return {200, it->second.dump(), {}};
  }

  // Versions here are decimal numbers, so "1" becomes "2"; a path with no object is left alone.
  void Touch(const std::string& path) {
    auto it = objects.find(path);
    if (it == objects.end()) return;
    json& rv = it->second["metadata"]["resourceVersion"];
    rv = std::to_string(std::stoi(rv.get<std::string>()) + 1);
  }

  int Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

json Store() {
  return json::parse(R"({"apiVersion":"wexel.dev/v1","kind":"FeatureStore",
      "metadata":{"name":"x","namespace":"a","uid":"u-1","generation":1,"resourceVersion":"1"},
      "spec":{"wexelProject":"demo"}})");
}

struct Pass {
  FakeServer server;
  std::vector<std::string> log;
  Outcome outcome;
};

// Runs one reconcile of store a/x at a fixed time and returns the server, log and outcome for
// inspection. The logger refers to the local `r`, so the reconciler must not outlive this
// function.
Pass Reconcile(const std::map<std::string, int>& conflicts, bool staleClientMap = false) {
  Pass r;
  r.server.objects[kStorePath] = Store();
  // With a ConfigMap already there whose data differs, the reconciler updates it by PUT rather
  // than creating it by POST, which the update conflict case needs.
  if (staleClientMap) {
    r.server.objects[kClientMapPath] = json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
        "metadata":{"name":"wexel-x-client","namespace":"a","resourceVersion":"1"},
        "data":{"feature_store.yaml":"project: old\n"}})");
  }
  r.server.conflicts = conflicts;
  Reconciler rec(
      r.server, "img:1", Scenario{}, [] { return int64_t{1'800'000'000'000}; },
      [&r](const std::string& line) { r.log.push_back(line); });
  r.outcome = rec.Reconcile("a/x");
  return r;
}

// A 409 on any write starts over from a fresh read and then succeeds; one that
// never stops is an error to back off from, not a loop.
TEST(Reconciler, ConflictsAreRetriedFromAFreshRead) {
  const std::string statusPut = std::string("PUT ") + kStorePath + "/status";
  const std::string mapPut = std::string("PUT ") + kClientMapPath;
  struct Case {
    const char* name;
    std::map<std::string, int> conflicts;
    bool staleClientMap;
    int storeReads;  // GETs of the store
    bool fails;
  };
  // Each pass reads the store once, so the reads are the conflicts plus one: two conflicts on the
  // map give 3. The last case has far more conflicts than attempts, and the reads stop at 5, the
  // value of kConflictRetries.
  const std::vector<Case> cases = {
      {"no conflict", {}, false, 1, false},
      {"the status write conflicts once", {{statusPut, 1}}, false, 2, false},
      {"an owned object's update conflicts twice", {{mapPut, 2}}, true, 3, false},
      {"the status write always conflicts", {{statusPut, 1000}}, false, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass r = Reconcile(c.conflicts, c.staleClientMap);
    EXPECT_EQ(static_cast<bool>(r.outcome.err), c.fails)
        << (r.outcome.err ? r.outcome.err.Message() : "");
    EXPECT_EQ(r.server.Count(std::string("GET ") + kStorePath), c.storeReads);
    // A run that gives up leaves no finished status to compare.
    if (c.fails) continue;
    const json& store = r.server.objects[kStorePath];
    EXPECT_EQ(store.value("/status/phase"_json_pointer, std::string()), "Pending") << store.dump();
    EXPECT_EQ(r.server.objects[kClientMapPath]["data"]["feature_store.yaml"],
              "project: demo\nprovider: local\n");
  }
}

// A second reconcile of an unchanged store writes nothing: every write would be
// an event that wakes the controller again.
TEST(Reconciler, ASecondPassWritesNothing) {
  Pass r = Reconcile({});
  ASSERT_FALSE(r.outcome.err) << r.outcome.err.Message();
  size_t before = r.server.calls.size();
  // A new Reconciler has an empty seen_ map, so what keeps it from writing is the server's state
  // alone. The clock shows the same time as in the first pass.
  Reconciler again(
      r.server, "img:1", Scenario{}, [] { return int64_t{1'800'000'000'000}; },
      [](const std::string&) {});
  ASSERT_FALSE(again.Reconcile("a/x").err);
  // Checks just the calls of the second pass; rfind("GET ", 0) is a prefix test.
  for (size_t i = before; i < r.server.calls.size(); ++i) {
    EXPECT_EQ(r.server.calls[i].rfind("GET ", 0), 0u) << r.server.calls[i];
  }
}

constexpr const char* kEvents = "/api/v1/namespaces/a/events";

// The events posted to the server, by path.
std::map<std::string, json> PostedEvents(const FakeServer& server) {
  std::map<std::string, json> out;
  for (const auto& [path, o] : server.objects) {
    if (path.rfind(std::string(kEvents) + "/", 0) == 0) out[path] = o;
  }
  return out;
}

// Each fault the operator plays is posted as a Warning event on the store and
// logged, in the words the model's operator uses (sim/model/operator_rules.h).
TEST(Reconciler, EachFaultIsPostedAsAWarningEventAndLogged) {
  struct Case {
    const char* fault;   // the store's featureStores entry, "" for none
    const char* reason;  // nullptr: nothing to report
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", nullptr, nullptr},
      {"falseCondition: Registry", "RegistryFailed",
       "Registry installation failed: Error: simulated failure"},
      {"conditionsAfterSeconds: 30", "ConditionsWithheld",
       "Status conditions withheld for 30s after the FeatureStore was seen"},
      {"statusNeverFilled: true", "StatusNotWritten",
       "Not writing the status of this FeatureStore"},
      {"phaseNeverFilled: true", "PhaseNotSet", "Status written without a phase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault is spliced into a one-store scenario, for example `featureStores: [{name: x,
    // phaseNeverFilled: true}]`; an empty one gives `{}`, a scenario without faults.
    LoadedScenario sc = ParseScenario(
        *c.fault == 0 ? "{}" : std::string("featureStores: [{name: x, ") + c.fault + "}]");
    ASSERT_FALSE(sc.err) << sc.err.Message();
    FakeServer server;
    server.objects[kStorePath] = Store();
    std::vector<std::string> log;
    Reconciler rec(
        server, "img:1", sc.value, [] { return int64_t{1'800'000'000'000}; },
        [&log](const std::string& line) { log.push_back(line); });
    ASSERT_FALSE(rec.Reconcile("a/x").err);
    std::map<std::string, json> posted = PostedEvents(server);
    // The log is matched by whole lines, so one changed word in the reason or message fails the
    // count below.
    std::string line = std::string("warning on FeatureStore a/x: ") +
                       (c.reason == nullptr ? "" : c.reason) + ": " +
                       (c.message == nullptr ? "" : c.message);
    int logged = static_cast<int>(std::count(log.begin(), log.end(), line));
    if (c.reason == nullptr) {
      EXPECT_TRUE(posted.empty());
      EXPECT_EQ(server.Count(std::string("POST ") + kEvents), 0);
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    const json& event = posted.begin()->second;
    EXPECT_EQ(event["type"], "Warning");
    EXPECT_EQ(event["reason"], c.reason);
    EXPECT_EQ(event["message"], c.message);
    EXPECT_EQ(event["involvedObject"]["uid"], "u-1");
    EXPECT_EQ(event["metadata"]["namespace"], "a");
    EXPECT_EQ(event["count"], 1);
    EXPECT_EQ(logged, 1) << ::testing::PrintToString(log);
  }
}

// A fault is reported when it sets in, not on every reconcile; when the next
// generation plays it again, the event already on the server counts it.
TEST(Reconciler, ARepeatedFaultCountsOnTheEventAlreadyThere) {
  LoadedScenario sc =
      ParseScenario("featureStores: [{name: x, falseCondition: UI, falseFromSeconds: 2}]");
  ASSERT_FALSE(sc.err) << sc.err.Message();
  FakeServer server;
  server.objects[kStorePath] = Store();
  int64_t now = 1'800'000'000'000;
  std::vector<std::string> log;
  Reconciler rec(
      server, "img:1", sc.value, [&now] { return now; },
      [&log](const std::string& line) { log.push_back(line); });
  const std::string post = std::string("POST ") + kEvents;
  Outcome first = rec.Reconcile("a/x");
  ASSERT_FALSE(first.err);
  // The generation is first seen in this very pass, so no time has gone and the whole 2 s until
  // the fault remain.
  EXPECT_EQ(first.requeueAfterMs, 2000);
  EXPECT_EQ(server.Count(post), 0) << "not set in yet";

  now += 2000;
  // The first of these passes posts the event and raises `reported` to 1; the other two find no
  // report beyond it.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(rec.Reconcile("a/x").err);
  ASSERT_EQ(server.Count(post), 1);
  std::map<std::string, json> posted = PostedEvents(server);
  ASSERT_EQ(posted.size(), 1u);
  const std::string path = posted.begin()->first;
  EXPECT_EQ(posted[path]["count"], 1);
  EXPECT_EQ(posted[path]["firstTimestamp"], "2027-01-15T08:00:02Z");

  // The spec changes: a new generation, seen now, plays the fault again 2 s on.
  server.objects[kStorePath]["metadata"]["generation"] = 2;
  server.Touch(kStorePath);
  // The pass at 12 s is the first to see generation 2: it restarts the fault clock, so the fault
  // sets in again at 14 s. The last pass then has nothing new to report.
  now += 10'000;
  ASSERT_FALSE(rec.Reconcile("a/x").err);
  now += 2000;
  ASSERT_FALSE(rec.Reconcile("a/x").err);
  ASSERT_FALSE(rec.Reconcile("a/x").err);
  // The repeat has the same event name, so its POST is answered with 409 and RecordEvent goes on
  // to read the event and PUT it with a raised count.
  EXPECT_EQ(server.Count(post), 2) << "the second POST finds the event there";
  EXPECT_EQ(server.Count("PUT " + path), 1);
  posted = PostedEvents(server);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[path]["count"], 2);
  EXPECT_EQ(posted[path]["firstTimestamp"], "2027-01-15T08:00:02Z");
  EXPECT_EQ(posted[path]["lastTimestamp"], "2027-01-15T08:00:14Z");
  const std::string line =
      "warning on FeatureStore a/x: UIFailed: UI installation failed: Error: simulated failure";
  // One line per generation that played the fault, whether its event was created or counted.
  EXPECT_EQ(std::count(log.begin(), log.end(), line), 2) << ::testing::PrintToString(log);
}

TEST(Reconciler, AStoreThatIsGoneIsForgottenWithoutWrites) {
  FakeServer server;
  std::vector<std::string> log;
  Reconciler rec(
      server, "img:1", Scenario{}, [] { return int64_t{0}; },
      [&](const std::string& line) { log.push_back(line); });
  EXPECT_FALSE(rec.Reconcile("a/x").err);
  // The one GET answers 404 and ends the pass: no registry, owned object, Deployment or status is
  // touched.
  EXPECT_EQ(server.calls, std::vector<std::string>{std::string("GET ") + kStorePath});
}

}  // namespace
}  // namespace sim::controller
