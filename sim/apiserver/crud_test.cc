// The object handlers: the Status errors clients print, patches, deletion.
#include "sim/apiserver/crud.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"
#include "sim/apiserver/storage.h"
#include "sim/apiserver/validation.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

// Namespace a is made first because the duplicate create has to collide with it. The loop then
// checks each answer twice over: the HTTP status, and the Status object in the body that a client
// reads its message from.
TEST_F(Api, ErrorsAreStatusObjectsInTheClientsWords) {
  ASSERT_EQ(Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})").status, 201);
  struct Case {
    const char* name;
    // Holds the answer, not the request: each Do() runs while the table below is being built, in
    // list order, so all requests are over before the first case is checked.
    Response r;
    int code;
    const char* reason;
    // Null where the wording is not pinned, as for the 415; the loop then compares only the code
    // and the reason.
    const char* message;
  };
  // The two kinds of 404 differ in wording: a served type with no such object names the object,
  // while a type whose CRD is not installed gets the general "could not find the requested
  // resource". The selector decodes to `a in (b`, a set with no closing bracket. The PATCH targets
  // namespace a, which exists, so a 404 for a missing object cannot hide the media type's refusal.
  const std::vector<Case> cases = {
      {"exists", Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})"), 409,
       "AlreadyExists", "namespaces \"a\" already exists"},
      {"missing", Do("GET", "/apis/apps/v1/namespaces/a/deployments/web"), 404, "NotFound",
       "deployments.apps \"web\" not found"},
      {"missing namespace",
       Do("POST", "/api/v1/namespaces/nope/configmaps", R"({"metadata":{"name":"c"}})"), 404,
       "NotFound", "namespaces \"nope\" not found"},
      {"not json", Do("POST", "/api/v1/namespaces/a/configmaps", "{"), 400, "BadRequest",
       "the request body is not a JSON object"},
      {"custom type before its CRD", Do("GET", "/apis/wexel.dev/v1/namespaces/a/featurestores"),
       404, "NotFound", "the server could not find the requested resource"},
      {"bad selector", Do("GET", "/api/v1/namespaces/a/pods?labelSelector=a%20in%20(b"), 400,
       "BadRequest", "unable to parse requirement: invalid label selector \"a in (b\""},
      {"pods are read-only", Do("DELETE", "/api/v1/namespaces/a/pods/p"), 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
      {"patch of an unknown kind",
       Do("PATCH", "/api/v1/namespaces/a", "{}", "application/xml+patch"), 415,
       "UnsupportedMediaType", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is compared here on the HTTP answer and again below inside the body, since a client
    // may read either and the two must agree.
    EXPECT_EQ(c.r.status, c.code);
    json s = Body(c.r);
    EXPECT_EQ(s["kind"], "Status");
    EXPECT_EQ(s["status"], "Failure");
    EXPECT_EQ(s["reason"], c.reason);
    EXPECT_EQ(s["code"], c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(s["message"], c.message);
    }
  }
}

// The deepest body allowed goes through every step that recurses (storing,
// copying, answering, listing); one level more is refused before any runs.
TEST_F(Api, BodiesNestUpToTheLimit) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // Nests `depth` arrays in a field of the body. The body's own braces are one level more, so
  // depth 2 gives {"metadata":...,"extra":[[]]}, which is three levels deep.
  auto withExtra = [](const std::string& name, int depth) {
    return R"({"metadata":{"name":")" + name + R"("},"extra":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The limit minus one in arrays, plus the enclosing object, is exactly kMaxJsonDepth. This must
  // be stored, or the reads and the deletion below would have nothing deep to work on.
  ASSERT_EQ(
      Do("POST", "/api/v1/namespaces/a/configmaps", withExtra("deep", kMaxJsonDepth - 1)).status,
      201);
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/configmaps/deep").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/configmaps").status, 200);
  // Delete answers with a copy of the object it removes, so the deep body is copied and printed
  // once more here.
  EXPECT_EQ(Do("DELETE", "/api/v1/namespaces/a/configmaps/deep").status, 200);

  // The same number of arrays as the limit, with the object around them, is one level too many.
  EXPECT_EQ(Do("POST", "/api/v1/namespaces/a/configmaps", withExtra("c", kMaxJsonDepth)).status,
            400);
  // Far past the limit rather than just over it: a parser or check that recursed through the whole
  // body before counting would risk running out of stack here.
  EXPECT_EQ(Do("POST", "/api/v1/namespaces/a/configmaps", withExtra("c", 60000)).status, 400);
  // Neither refused create stored a "c", so this one makes it. Patch looks the object up before it
  // reads the body, and without this line the next request would end as a 404 whatever its depth.
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  EXPECT_EQ(Do("PATCH", "/api/v1/namespaces/a/configmaps/c",
               R"({"extra":)" + std::string(60000, '[') + std::string(60000, ']') + "}",
               "application/merge-patch+json")
                .status,
            400);
}

// Writes from a stale read, and deletions whose preconditions no longer hold,
// are refused; the stored object stays as it was.
TEST_F(Api, StaleWritesAndDeletionsConflict) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // The answer to a create is the stored object, so `first` carries the uid and resourceVersion
  // that the rest of the test builds on.
  json first = Body(Do("POST", "/api/v1/namespaces/a/configmaps",
                       R"({"metadata":{"name":"c"},"data":{"k":"1"}})"));
  // Keeps the resourceVersion of the create, which is still current at this point, so the PUT
  // below is accepted and moves the object to a newer version.
  json read = first;
  read["data"]["k"] = "2";
  ASSERT_EQ(Do("PUT", "/api/v1/namespaces/a/configmaps/c", read.dump()).status, 200);
  json now = Body(Do("GET", "/api/v1/namespaces/a/configmaps/c"));
  std::string uid = now["metadata"]["uid"], rv = now["metadata"]["resourceVersion"];
  // If the write had not moved the version, the "stale" cases below would not be stale and their
  // conflicts would prove nothing.
  ASSERT_NE(rv, first["metadata"]["resourceVersion"]);

  json stale = first;  // still the version before the write above
  stale["data"]["k"] = "3";
  // Wraps the conditions as a delete's body holds them, for example
  // {"preconditions":{"resourceVersion":"1"}}.
  auto options = [](const json& pre) { return json({{"preconditions", pre}}).dump(); };
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int code;
  };
  // Only the requests are listed here; they are sent in the loop, so the stored object can be
  // looked at after each one. In the last case the uid matches and the version does not: Delete
  // checks the uid first and then the version, and one mismatch is enough to refuse.
  const std::vector<Case> cases = {
      {"update from a stale read", "PUT", stale.dump(), 409},
      {"delete of another uid", "DELETE", options({{"uid", "not-" + uid}}), 409},
      {"delete of another version", "DELETE", options({{"resourceVersion", "1"}}), 409},
      {"delete with both, one stale", "DELETE",
       options({{"uid", uid}, {"resourceVersion", first["metadata"]["resourceVersion"]}}), 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do(c.method, "/api/v1/namespaces/a/configmaps/c", c.body);
    EXPECT_EQ(r.status, c.code);
    json s = Body(r);
    EXPECT_EQ(s["reason"], "Conflict");
    EXPECT_EQ(s["message"],
              "Operation cannot be fulfilled on configmaps \"c\": the object has been "
              "modified; please apply your changes to the latest version and try again");
    // Still "2" after each refusal: the stale update's "3" was not written, and the object was not
    // deleted either.
    EXPECT_EQ(Body(Do("GET", "/api/v1/namespaces/a/configmaps/c"))["data"]["k"], "2");
  }

  // `now` was read before the refused requests and its version is still accepted, so none of them
  // gave the object a new version.
  json fresh = now;
  fresh["data"]["k"] = "4";
  EXPECT_EQ(Do("PUT", "/api/v1/namespaces/a/configmaps/c", fresh.dump()).status, 200);
  // The PUT just above took a new version, so the one read earlier would now fail the
  // precondition. The uid is reused from the earlier read, since an update does not change it.
  json latest = Body(Do("GET", "/api/v1/namespaces/a/configmaps/c"));
  EXPECT_EQ(Do("DELETE", "/api/v1/namespaces/a/configmaps/c",
               options({{"uid", uid}, {"resourceVersion", latest["metadata"]["resourceVersion"]}}))
                .status,
            200);
}

// What a kind does not allow is refused at the door, in the real server's
// words, and nothing is stored: names, metadata and field types, and a
// FeatureStore against its schema.
TEST_F(Api, ObjectsBreakingTheirKindAreRefused) {
  // Without the CRD the featurestores path is not served, and its cases would end as 404 before
  // any schema is checked.
  cluster_.InstallCrds(now_);
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // The target of the update and patch cases. Both handlers answer 404 for a missing object before
  // they look at the body. It is made without data, which the check after the loop relies on.
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  const std::string cms = "/api/v1/namespaces/a/configmaps";
  const std::string fss = "/apis/wexel.dev/v1/namespaces/a/featurestores";
  auto named = [](const std::string& name) {
    return json({{"metadata", {{"name", name}}}}).dump();
  };
  const std::string subdomain =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
      "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
      "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  // The quoted "integer" is the type that was found, not the value sent: the body holds 5, and the
  // message does not show it.
  const std::string wantString =
      "spec.wexelProject: Invalid value: \"integer\": spec.wexelProject in body must be of type "
      "string: \"integer\"";
  struct Case {
    const char* name;
    std::string method, path, body;
    int code;
    std::string message;  // empty: not compared
    // A default member value, so only the patch case has to name another media type; the others
    // leave the field out of their initialisers.
    const char* contentType = "application/json";
  };
  // The code tells which step refused the body. A JSON type that a built-in kind cannot hold fails
  // as 400 while decoding; a bad name fails as 422 when the object is validated. A FeatureStore's
  // wrong field type is also 422, as it is checked against a schema. Wrong data in a ConfigMap is
  // 400 by create or update but 422 by patch. Several errors on one object are joined in square
  // brackets, the name's first.
  const std::vector<Case> cases = {
      {"slash in a name", "POST", cms, named("a/b"), 422,
       "ConfigMap \"a/b\" is invalid: metadata.name: Invalid value: \"a/b\": " + subdomain},
      {"dots alone", "POST", cms, named(".."), 422, ""},
      {"upper case", "POST", cms, named("UPPER"), 422, ""},
      {"blank inside", "POST", cms, named("a b"), 422, ""},
      {"too long and bad", "POST", cms, named(std::string(300, 'A')), 422, ""},
      {"dotted namespace", "POST", "/api/v1/namespaces", named("a.b"), 422, ""},
      {"dotted service", "POST", "/api/v1/namespaces/a/services", named("a.b"), 422, ""},
      {"namespace of 64", "POST", "/api/v1/namespaces", named(std::string(64, 'n')), 422,
       "Namespace \"" + std::string(64, 'n') + "\" is invalid: metadata.name: Invalid value: \"" +
           std::string(64, 'n') + "\": must be no more than 63 characters"},
      {"labels as a string", "POST", "/api/v1/namespaces",
       R"({"metadata":{"name":"n","labels":"x"}})", 400,
       "Namespace in version \"v1\" cannot be handled as a Namespace: json: cannot unmarshal "
       "string into Go struct field ObjectMeta.metadata.labels of type map[string]string"},
      {"annotation not a string", "POST", cms,
       R"({"metadata":{"name":"d","annotations":{"a":[]}}})", 400, ""},
      {"namespace a number", "POST", cms, R"({"metadata":{"name":"d","namespace":5}})", 400, ""},
      {"data a number", "POST", cms, R"({"metadata":{"name":"d"},"data":5})", 400, ""},
      {"data a number, by update", "PUT", cms + "/c", R"({"metadata":{"name":"c"},"data":5})", 400,
       ""},
      {"data a number, by patch", "PATCH", cms + "/c", R"({"data":{"k":1}})", 422, "",
       "application/merge-patch+json"},
      {"replicas a string", "POST", "/apis/apps/v1/namespaces/a/deployments",
       R"({"metadata":{"name":"d"},"spec":{"replicas":"1"}})", 400, ""},
      {"container image a number", "POST", "/apis/apps/v1/namespaces/a/deployments",
       R"({"metadata":{"name":"d"},"spec":{"template":{"spec":{"containers":[{"name":"a","image":1}]}}}})",
       400, ""},
      {"feature store project a number", "POST", fss,
       R"({"metadata":{"name":"x"},"spec":{"wexelProject":5}})", 422,
       "FeatureStore.wexel.dev \"x\" is invalid: " + wantString},
      {"feature store without a project", "POST", fss, R"({"metadata":{"name":"x"},"spec":{}})",
       422, "FeatureStore.wexel.dev \"x\" is invalid: spec.wexelProject: Required value"},
      {"feature store, two errors", "POST", fss,
       R"({"metadata":{"name":"X"},"spec":{"wexelProject":5}})", 422,
       "FeatureStore.wexel.dev \"X\" is invalid: [metadata.name: Invalid value: \"X\": " +
           subdomain + ", " + wantString + "]"},
      {"feature store not an object", "POST", fss, "[]", 400, ""},
      {"event reason a number", "POST", "/api/v1/namespaces/a/events",
       R"({"metadata":{"name":"e"},"involvedObject":{"name":"c"},"reason":5})", 400,
       "Event in version \"v1\" cannot be handled as a Event: json: cannot unmarshal number "
       "into Go struct field Event.reason of type string"},
      {"event count a string", "POST", "/api/v1/namespaces/a/events",
       R"({"metadata":{"name":"e"},"count":"2"})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do(c.method, c.path, c.body, c.contentType);
    EXPECT_EQ(r.status, c.code);
    json s = Body(r);
    EXPECT_EQ(s["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(s["message"], c.message);
    }
    // Only the 422 answers are held to this: they list at least one cause in their details, beside
    // the message.
    if (c.code == 422) {
      EXPECT_EQ(s["reason"], "Invalid");
      EXPECT_FALSE(s["details"]["causes"].empty());
    }
  }
  // Nothing above was stored or changed (beside c, the namespace's kube-root-ca.crt).
  EXPECT_EQ(Body(Do("GET", cms))["items"].size(), 2u);
  // The namespace whose labels were a string: refused as a whole, not stored without its labels.
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/n").status, 404);
  EXPECT_EQ(Body(Do("GET", fss))["items"].size(), 0u);
  // c was made without data, so any data here would have come from the refused update or patch.
  EXPECT_FALSE(Body(Do("GET", cms + "/c")).contains("data"));

  // The same kinds take what they do allow.
  EXPECT_EQ(Do("POST", cms, named("a.b-1")).status, 201);
  // The name x was refused twice above. A 201 rather than a 409 shows once more that neither
  // attempt left anything behind.
  EXPECT_EQ(Do("POST", fss, R"({"metadata":{"name":"x"},"spec":{"wexelProject":"p"}})").status,
            201);
}

// A FeatureStore the door would refuse, already stored (by an older server,
// say): the operator leaves it alone and every request is still answered.
TEST_F(Api, AStoredObjectOfTheWrongShapeBreaksNoRequest) {
  Deploy();
  now_ += 2000;
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // StoreObject takes the namespace from a route, which a request would normally bring; only that
  // field is needed here, as the name is in the body.
  Route at;
  at.ns = "a";
  // Goes to the store directly, since a POST would pass through CheckShape and CheckObject and be
  // refused. Two fields have the wrong type: the project is a number, and the list of commands
  // holds a number.
  ASSERT_TRUE(StoreObject(cluster_, FeatureStoreType(),
                          json::parse(R"({"apiVersion":"wexel.dev/v1","kind":"FeatureStore",
                              "metadata":{"name":"bad","namespace":"a"},
                              "spec":{"wexelProject":5,"cronJob":{"containerConfigs":
                                {"commands":[1]}}}})"),
                          at, now_));
  // Moves the clock on by a minute, so the requests below find the cluster with time gone by since
  // the bad object was stored.
  now_ += 60000;
  // A request that has nothing to do with the bad object must succeed too, not only the one that
  // reads it.
  EXPECT_EQ(Do("GET", "/api/v1/namespaces").status, 200);
  EXPECT_EQ(Do("GET", "/apis/wexel.dev/v1/namespaces/a/featurestores/bad").status, 200);
}

// Sends a strategic merge patch and then a plain merge patch to one Deployment, as the two treat
// the same list differently: the first matches containers by name, the second replaces the whole
// list.
TEST_F(Api, PatchesMergeAndUpdateTheStoredObject) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // Two containers, so that a patch naming only b can show what happens to a.
  Do("POST", "/apis/apps/v1/namespaces/a/deployments",
     R"({"metadata":{"name":"d"},"spec":{"replicas":1,"selector":{"matchLabels":{"app":"d"}},
        "template":{"metadata":{"labels":{"app":"d"}},"spec":{"containers":[
        {"name":"a","image":"a:1"},{"name":"b","image":"b:1"}]}}}})");
  Response r = Do(
      "PATCH", "/apis/apps/v1/namespaces/a/deployments/d",
      R"({"spec":{"replicas":2,"template":{"spec":{"containers":[{"name":"b","image":"b:2"}]}}}})",
      "application/strategic-merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = Body(Do("GET", "/apis/apps/v1/namespaces/a/deployments/d"));
  EXPECT_EQ(d["spec"]["replicas"], 2);
  // a was not in the patch, yet it stays at index 0 with its image, while b is changed in place at
  // index 1. A list replaced whole would have held b alone.
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "a:1") << "kept by name";
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][1]["image"], "b:2");
  // Creation gives generation 1 and the patch changed the spec once. Replicas and image changed in
  // the same write, so they count as one step.
  EXPECT_EQ(d["metadata"]["generation"], 2);
  // A merge patch replaces lists whole and removes keys set to null.
  Do("PATCH", "/apis/apps/v1/namespaces/a/deployments/d",
     R"({"spec":{"replicas":null,"template":{"spec":{"containers":[{"name":"c","image":"c:1"}]}}}})",
     "application/merge-patch+json");
  d = Body(Do("GET", "/apis/apps/v1/namespaces/a/deployments/d"));
  // The null removes the 2 set before. Patch then normalises the result like any other body, which
  // fills in the default of 1.
  EXPECT_EQ(d["spec"]["replicas"], 1) << "removed, then defaulted again";
  // Only c is left. Had the list been merged by name again, a and b would still be there and the
  // size would be 3.
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"].size(), 1u);
}

// A write that leaves the object as it was stores nothing: the object keeps
// its resourceVersion and managed fields, no watcher hears of it, and the
// answer is what a read gives (kubectl then says "patched (no change)").
TEST_F(Api, WritesThatChangeNothingStoreNothing) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  const std::string d = "/apis/apps/v1/namespaces/a/deployments/d";
  ASSERT_EQ(Do("POST", "/apis/apps/v1/namespaces/a/deployments",
               R"({"metadata":{"name":"d","labels":{"app":"d"}},"spec":{"replicas":1,
                   "selector":{"matchLabels":{"app":"d"}},"template":{"metadata":{"labels":
                   {"app":"d"}},"spec":{"containers":[{"name":"a","image":"a:1"}]}}}})")
                .status,
            201);
  // Sets replicas to the value the Deployment already has, so even the first apply changes no
  // field of the spec, only who is recorded as managing it.
  const std::string apply =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},
          "spec":{"replicas":1}})";
  // Applied once before the cases, so that m's record exists. Managed fields are part of the
  // object, and a write that changes only them still takes a new version; without this line the
  // repeated apply in the table would count as a change.
  ASSERT_EQ(Do("PATCH", d + "?fieldManager=m", apply, "application/apply-patch+yaml").status, 200);
  // Time must pass here: a write that only stamped a new time on the object would otherwise look
  // the same as no write.
  now_ += 5000;
  // Read after the apply, so that it carries the version the updates below are checked against.
  json read = Body(Do("GET", d));
  struct Case {
    const char* name;
    std::string method, body, contentType;
    bool changes;
  };
  json relabelled = read;
  relabelled["metadata"]["labels"]["tier"] = "web";
  // An update without a resourceVersion skips the conflict check and is always tried, so it must
  // be found unchanged by its content alone.
  json unversioned = read;
  unversioned["metadata"].erase("resourceVersion");
  // The order matters. The updates carry the version read above, which stays current only while
  // nothing is written, so the one case that does change the object comes last. The merge patch
  // sends 10 for revisionHistoryLimit, the value the server had already filled in as the default.
  const std::vector<Case> cases = {
      {"update with the object as read", "PUT", read.dump(), "application/json", false},
      {"update without a version", "PUT", unversioned.dump(), "application/json", false},
      {"strategic merge of the same replicas", "PATCH", R"({"spec":{"replicas":1}})",
       "application/strategic-merge-patch+json", false},
      {"merge patch of a default", "PATCH", R"({"spec":{"revisionHistoryLimit":10}})",
       "application/merge-patch+json", false},
      {"empty JSON patch", "PATCH", "[]", "application/json-patch+json", false},
      {"the same apply again", "PATCH", apply, "application/apply-patch+yaml", false},
      {"a label more", "PUT", relabelled.dump(), "application/json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json before = Body(Do("GET", d));
    int64_t version = cluster_.Version();
    // Each request names the same manager as the first apply, so a case cannot differ merely
    // because another writer is recorded.
    Response r = Do(c.method, d + "?fieldManager=m", c.body, c.contentType);
    ASSERT_EQ(r.status, 200) << r.body;
    json after = Body(Do("GET", d));
    // Holds for the changing case too: Write looks the object up again after storing it, so its
    // answer is what a GET gives.
    EXPECT_EQ(Body(r), after);
    EXPECT_EQ(after != before, c.changes);
    // Compared beside the object itself, because the version belongs to the whole cluster: it
    // would also give away a write that left this object looking the same.
    EXPECT_EQ(cluster_.Version() != version, c.changes);
  }
}

// An operator records its own events: the server stores them and lists them
// with the events it derives; a repeat updates the stored one. The events the
// cluster derives stay read-only.
TEST_F(Api, ClientsRecordEventsBesideTheDerivedOnes) {
  Deploy();
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  const std::string events = "/api/v1/namespaces/a/events";
  json event = json::parse(R"({"apiVersion":"v1","kind":"Event",
      "metadata":{"name":"x.1"},"involvedObject":{"kind":"FeatureStore","name":"x",
      "namespace":"a"},"reason":"UIFailed","message":"UI installation failed","type":"Warning",
      "count":1,"firstTimestamp":"1970-01-01T00:16:40Z","lastTimestamp":"1970-01-01T00:16:40Z",
      "source":{"component":"wexel-operator"}})");
  Response created = Do("POST", events, event.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // A second create under the same name is refused, not counted as a repeat. The client has to
  // update the stored event itself, as it does below.
  EXPECT_EQ(Do("POST", events, event.dump()).status, 409);
  // Read back rather than reusing `event`, so that the update carries the current resourceVersion.
  json stored = Body(Do("GET", events + "/x.1"));
  EXPECT_EQ(stored["reason"], "UIFailed");
  stored["count"] = 2;
  now_ += 5000;
  // Five seconds after the first time, in step with the clock moved just above.
  stored["lastTimestamp"] = "1970-01-01T00:16:45Z";
  Response updated = Do("PUT", events + "/x.1", stored.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  // %3D is an escaped "=", so the selector reads involvedObject.name=x. One item with count 2
  // shows that the update replaced the event and did not add a second.
  json list = Body(Do("GET", events + "?fieldSelector=involvedObject.name%3Dx"));
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  EXPECT_EQ(list["items"][0]["count"], 2);

  json derived = Body(
      Do("GET", std::string("/api/v1/namespaces/") + std::string(kManagerNamespace) + "/events"));
  // Stops the test here if the cluster derived no events, since the next line takes the first one.
  ASSERT_FALSE(derived["items"].empty());
  std::string theirs = derived["items"][0]["metadata"]["name"];
  const std::string path =
      std::string("/api/v1/namespaces/") + std::string(kManagerNamespace) + "/events/" + theirs;
  // The same methods work on the client's own event, so the refusal depends on where the event
  // comes from, not on its type. The GET that follows shows it is still served.
  EXPECT_EQ(Do("DELETE", path).status, 405);
  EXPECT_EQ(Do("PATCH", path, R"({"count":3})", "application/merge-patch+json").status, 405);
  EXPECT_EQ(Do("GET", path).status, 200);

  EXPECT_EQ(Do("DELETE", events + "/x.1").status, 200);
  EXPECT_EQ(Do("GET", events + "/x.1").status, 404);
}

// The answer and the state after it differ on purpose: the client is told that the namespace is
// terminating, while the model has already removed it and what it held.
TEST_F(Api, DeletingANamespaceAnswersTerminatingAndRemovesIt) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  // Delete copies the body before removing the object, then sets the deletion time and the phase
  // on the copy. Neither is ever stored.
  json ns = Body(Do("DELETE", "/api/v1/namespaces/a"));
  EXPECT_EQ(ns["status"]["phase"], "Terminating");
  EXPECT_TRUE(ns["metadata"].contains("deletionTimestamp"));
  // Already gone on the very next request, without a wait: a client never reads the namespace in
  // the Terminating phase.
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a").status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/configmaps/c").status, 404);
}

// The status subresource, as a controller writes it: only the status changes,
// and a write from a version that is no longer current is a 409 Conflict.
TEST_F(Api, StatusWritesReplaceOnlyTheStatusFromTheCurrentVersion) {
  cluster_.InstallCrds(now_);
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  const std::string path = "/apis/wexel.dev/v1/namespaces/a/featurestores/x";
  ASSERT_EQ(Do("POST", "/apis/wexel.dev/v1/namespaces/a/featurestores",
               R"({"apiVersion":"wexel.dev/v1","kind":"FeatureStore","metadata":{"name":"x"},
                   "spec":{"wexelProject":"p"}})")
                .status,
            201);
  json fs = Body(Do("GET", path));
  // Changes the spec and the status in one body. The handler takes only the resourceVersion and
  // the status from it, so the other spec value must have no effect.
  json write = fs;
  write["spec"]["wexelProject"] = "ignored";
  write["status"] = {{"phase", "Ready"}};
  Response ok = Do("PUT", path + "/status", write.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  json after = Body(Do("GET", path));
  EXPECT_EQ(after["status"], json({{"phase", "Ready"}}));
  EXPECT_EQ(after["spec"]["wexelProject"], "p") << "a status write leaves the spec";
  // A status write moves the version like any other, and that is what makes the second write from
  // `fs` stale.
  EXPECT_NE(after["metadata"]["resourceVersion"], fs["metadata"]["resourceVersion"]);

  write["status"] = {{"phase", "Failed"}};  // still from the first read
  Response stale = Do("PUT", path + "/status", write.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Body(stale)["reason"], "Conflict");
  EXPECT_EQ(Body(Do("GET", path))["status"]["phase"], "Ready");
  // The body still names x and holds an old version. The path decides which object is meant, and
  // its absence is found before the version is compared, so this is a 404 and not a 409.
  EXPECT_EQ(
      Do("PUT", "/apis/wexel.dev/v1/namespaces/a/featurestores/y/status", write.dump()).status,
      404);
}

// A name asked for by prefix alone is made: the prefix (cut to leave room)
// and five random characters, different each time.
TEST_F(Api, GenerateNameMakesANameFromThePrefix) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  const std::string cms = "/api/v1/namespaces/a/configmaps";
  // Sends a prefix and no name at all, for instance {"metadata":{"generateName":"job-"}}.
  auto create = [&](const std::string& prefix) {
    return Do("POST", cms, json({{"metadata", {{"generateName", prefix}}}}).dump());
  };
  Response first = create("job-");
  ASSERT_EQ(first.status, 201) << first.body;
  std::string name = Body(first)["metadata"]["name"];
  // Four characters of prefix and five random ones.
  ASSERT_EQ(name.size(), 9u) << name;
  EXPECT_EQ(name.substr(0, 4), "job-");
  // The handler's own alphabet: consonants without y, and the digits without 0, 1 and 3. The two
  // strings have to be kept the same.
  EXPECT_EQ(name.substr(4).find_first_not_of("bcdfghjklmnpqrstvwxz2456789"), std::string::npos);
  EXPECT_EQ(Body(first)["metadata"]["generateName"], "job-");
  EXPECT_EQ(Do("GET", cms + "/" + name).status, 200);
  // Five characters out of 27 give about 14 million endings, so two equal names in a row are
  // possible but very unlikely.
  EXPECT_NE(Body(create("job-"))["metadata"]["name"], name);
  // The prefix of 70 is cut to 58 characters, which with the five random ones gives 63, the
  // longest name the handler makes.
  EXPECT_EQ(Body(create(std::string(70, 'x')))["metadata"]["name"].get<std::string>().size(), 63u);
  // A name given wins; a bad prefix makes a bad name.
  EXPECT_EQ(
      Body(Do("POST", cms, R"({"metadata":{"name":"n","generateName":"g-"}})"))["metadata"]["name"],
      "n");
  // The name is made before the object is checked, so the capital letter reaches the name check
  // like one the client had written.
  EXPECT_EQ(create("Bad-").status, 422);
  EXPECT_EQ(Do("POST", cms, R"({"metadata":{}})").status, 422);
}

// A Secret comes back as a real server stores it: stringData folded into
// data as base64, winning over data's own key, and dropped.
TEST_F(Api, SecretsKeepTheirValuesAsBase64Data) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // The key b is in both maps with different values, to show which of them wins.
  Response r = Do("POST", "/api/v1/namespaces/a/secrets",
                  R"({"metadata":{"name":"s"},"data":{"a":"eA==","b":"eQ=="},
                      "stringData":{"b":"pass word","c":""}})");
  ASSERT_EQ(r.status, 201) << r.body;
  json s = Body(Do("GET", "/api/v1/namespaces/a/secrets/s"));
  // a comes through as it was sent. b holds the base64 of "pass word" from stringData, not the
  // "eQ==" given in data.
  EXPECT_EQ(s["data"], json({{"a", "eA=="}, {"b", "cGFzcyB3b3Jk"}, {"c", ""}}));
  EXPECT_FALSE(s.contains("stringData"));
  EXPECT_EQ(s["type"], "Opaque");
}

// What a real server fills in on write, checked on a few of each kind's
// fields; what the client set stays.
TEST_F(Api, ObjectsComeBackWithTheServersDefaults) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  struct Case {
    const char* name;
    std::string path;
    const char* body;
    std::vector<std::pair<const char*, json>> want;  // JSON pointer, value
  };
  // Values the client set sit beside ones it left out. An image without a tag gets the pull policy
  // Always, img:1 gets IfNotPresent, and the policy Never that was given stays. A service port's
  // targetPort is taken from its port, here 80.
  const std::vector<Case> cases = {
      {"deployment",
       "/apis/apps/v1/namespaces/a/deployments",
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"app":"d"}},"template":{
           "metadata":{"labels":{"app":"d"}},"spec":{"containers":[
           {"name":"c","image":"img"},{"name":"p","image":"img:2","imagePullPolicy":"Never",
            "ports":[{"containerPort":80}]}]}}}})",
       {{"/spec/replicas", 1},
        {"/spec/revisionHistoryLimit", 10},
        {"/spec/progressDeadlineSeconds", 600},
        {"/spec/strategy",
         {{"type", "RollingUpdate"},
          {"rollingUpdate", {{"maxSurge", "25%"}, {"maxUnavailable", "25%"}}}}},
        {"/spec/template/metadata/creationTimestamp", nullptr},
        {"/spec/template/spec/restartPolicy", "Always"},
        {"/spec/template/spec/dnsPolicy", "ClusterFirst"},
        {"/spec/template/spec/schedulerName", "default-scheduler"},
        {"/spec/template/spec/securityContext", json::object()},
        {"/spec/template/spec/terminationGracePeriodSeconds", 30},
        {"/spec/template/spec/containers/0/imagePullPolicy", "Always"},
        {"/spec/template/spec/containers/0/terminationMessagePath", "/dev/termination-log"},
        {"/spec/template/spec/containers/0/terminationMessagePolicy", "File"},
        {"/spec/template/spec/containers/1/imagePullPolicy", "Never"},
        {"/spec/template/spec/containers/1/ports/0/protocol", "TCP"},
        {"/metadata/generation", 1}}},
      {"service",
       "/api/v1/namespaces/a/services",
       R"({"metadata":{"name":"s"},"spec":{"ports":[{"port":80}]}})",
       {{"/spec/type", "ClusterIP"},
        {"/spec/sessionAffinity", "None"},
        {"/spec/ipFamilies", {"IPv4"}},
        {"/spec/ipFamilyPolicy", "SingleStack"},
        {"/spec/internalTrafficPolicy", "Cluster"},
        {"/spec/ports/0/targetPort", 80},
        {"/spec/ports/0/protocol", "TCP"},
        {"/status", {{"loadBalancer", json::object()}}}}},
      {"job",
       "/apis/batch/v1/namespaces/a/jobs",
       R"({"metadata":{"name":"j"},"spec":{"template":{"spec":{"restartPolicy":"Never",
           "containers":[{"name":"c","image":"img:1"}]}}}})",
       {{"/spec/completionMode", "NonIndexed"},
        {"/spec/suspend", false},
        {"/spec/backoffLimit", 6},
        {"/spec/template/spec/containers/0/imagePullPolicy", "IfNotPresent"}}},
      {"cronjob",
       "/apis/batch/v1/namespaces/a/cronjobs",
       R"({"metadata":{"name":"cj"},"spec":{"schedule":"* * * * *","jobTemplate":{"spec":{
           "template":{"spec":{"restartPolicy":"OnFailure","containers":[{"name":"c","image":"i"}]}}}}}})",
       {{"/spec/concurrencyPolicy", "Allow"},
        {"/spec/successfulJobsHistoryLimit", 3},
        {"/spec/failedJobsHistoryLimit", 1},
        {"/spec/suspend", false},
        {"/spec/jobTemplate/spec/template/spec/dnsPolicy", "ClusterFirst"}}},
      {"namespace",
       "/api/v1/namespaces",
       R"({"metadata":{"name":"n"}})",
       {{"/spec/finalizers", {"kubernetes"}}, {"/status/phase", "Active"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do("POST", c.path, c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    json got = Body(r);
    for (const auto& [ptr, want] : c.want) {
      // A missing field reads as "<absent>", so it fails as a plain mismatch that shows its
      // pointer. It also keeps absent apart from null, which the template's creationTimestamp must
      // really be.
      EXPECT_EQ(got.value(json::json_pointer(ptr), json("<absent>")), want) << ptr;
    }
  }
  // A change of labels is no new generation; a change of the spec is.
  const std::string d = "/apis/apps/v1/namespaces/a/deployments/d";
  // Works on the Deployment made by the first case above, still at generation 1.
  Do("PATCH", d, R"({"metadata":{"labels":{"x":"y"}}})", "application/merge-patch+json");
  EXPECT_EQ(Body(Do("GET", d))["metadata"]["generation"], 1);
  Do("PATCH", d, R"({"spec":{"replicas":3}})", "application/merge-patch+json");
  EXPECT_EQ(Body(Do("GET", d))["metadata"]["generation"], 2);
}

// What the control plane keeps in every namespace, made with it and made again
// when deleted; the node every pod runs on.
TEST_F(Api, NamespacesHoldWhatTheControlPlaneMakesAndTheNodeIsServed) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // Covers a namespace made by a client as well as two the cluster has from the start, as none of
  // these objects was created by the test.
  for (const char* path : {"/api/v1/namespaces/a/serviceaccounts/default",
                           "/api/v1/namespaces/a/configmaps/kube-root-ca.crt",
                           "/api/v1/namespaces/kube-system/serviceaccounts/default",
                           "/api/v1/namespaces/default/services/kubernetes"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Do("GET", path).status, 200);
  }
  json svc = Body(Do("GET", "/api/v1/namespaces/default/services/kubernetes"));
  EXPECT_EQ(svc["spec"]["clusterIP"], "10.96.0.1");
  EXPECT_EQ(svc["spec"]["ports"][0]["port"], 443);
  json cm = Body(Do("GET", "/api/v1/namespaces/a/configmaps/kube-root-ca.crt"));
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the PEM header.
  EXPECT_EQ(cm["data"]["ca.crt"].get<std::string>().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  // The deletion itself has to succeed, or the GET below would find the old account and prove
  // nothing about making it again.
  ASSERT_EQ(Do("DELETE", "/api/v1/namespaces/a/serviceaccounts/default").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/serviceaccounts/default").status, 200) << "made again";

  json nodes = Body(Do("GET", "/api/v1/nodes"));
  ASSERT_EQ(nodes["items"].size(), 1u);
  json node = nodes["items"][0];
  EXPECT_EQ(node["metadata"]["name"], "kind-control-plane");
  EXPECT_EQ(node["metadata"]["labels"]["node-role.kubernetes.io/control-plane"], "");
  EXPECT_EQ(Do("GET", "/api/v1/nodes/kind-control-plane").status, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/nodes/kind-control-plane").status, 405);
  // Namespace a exists, so the 404 is for the path: nodes belong to the cluster and are not served
  // inside a namespace.
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/nodes").status, 404);
}

}  // namespace
}  // namespace sim::api
