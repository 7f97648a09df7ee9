// The API layer without sockets: bad requests and the statuses they get, the
// Status errors clients print, selectors, patches, watch events, pods, logs
// and exec, all over a model cluster stepped by hand.
#include "sim/apiserver/api.h"

#include <gtest/gtest.h>

#include "sim/apiserver/http.h"
#include "sim/model/scenario.h"

namespace sim::api {
namespace {

using nlohmann::json;

// Table of raw requests, complete with head terminator, against what ParseRequest returns: 0 for
// an accepted request, otherwise the HTTP status to answer with. A new way of refusing input needs
// a row here with its status.
TEST(ParseRequest, AnswersBadInputWithItsStatus) {
  // Ten bytes past the limit before any header name or method is added, so both "too long" rows
  // are over it whatever surrounds the filler.
  std::string big(kHeaderLimit + 10, 'a');
  struct Case {
    const char* name;
    std::string raw;
    int want;
  };
  // The oversized body row sends just two bytes and declares kBodyLimit + 1, so the 413 has to
  // come from Content-Length and not from counting what arrived. The row after it declares 10
  // bytes and sends 2, which is a plain 400. The first row is the one accepted request; it shows
  // that the refusals are not caused by the request's general shape.
  const std::vector<Case> cases = {
      {"plain get", "GET /api/v1/namespaces HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no http version", "GET /api\r\n\r\n", 400},
      {"header too long", "GET /api HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"request line too long", "GET /" + big + " HTTP/1.1\r\n\r\n", 431},
      {"body over the limit",
       "POST /api/v1/namespaces HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
           "\r\n\r\n{}",
       413},
      {"body shorter than its length", "POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", 400},
      {"bad content length", "POST /api HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"bad escape in the path", "GET /api/v1/namespaces/%zz HTTP/1.1\r\n\r\n", 400},
      {"bad escape in the query", "GET /api/v1/pods?labelSelector=%4 HTTP/1.1\r\n\r\n", 400},
      {"escaped NUL in the path", "GET /api/%00 HTTP/1.1\r\n\r\n", 400},
      {"target not a path", "GET http://x/api HTTP/1.1\r\n\r\n", 400},
      {"protobuf that is not",
       "POST /api/v1/namespaces HTTP/1.1\r\nContent-Type: "
       "application/vnd.kubernetes.protobuf\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"unknown media type",
       "POST /api/v1/namespaces HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n\r\n<a",
       415},
  };
  for (const Case& c : cases) {
    // Both are fresh for each row, so fields or an error text left by one request cannot leak into
    // the next.
    Request req;
    std::string why;
    EXPECT_EQ(ParseRequest(c.raw, req, why), c.want) << c.name << ": " << why;
  }
}

// An exec command travels as one `command` pair per argument, so a repeated key must keep its
// values and their order; a parser that kept one value per key would lose the command line.
TEST(ParseRequest, DecodesPathAndQuery) {
  Request req;
  std::string why;
  ASSERT_EQ(
      ParseRequest("GET /api/v1/namespaces/a/pods/p/exec?command=psql&command=-c&command=%5Cdt"
                   "&container=c HTTP/1.1\r\n\r\n",
                   req, why),
      0);
  EXPECT_EQ(req.path, "/api/v1/namespaces/a/pods/p/exec");
  // %5C is a backslash, so `%5Cdt` decodes to the three characters \dt, written "\\dt" in C++.
  EXPECT_EQ(req.QueryAll("command"), (std::vector<std::string>{"psql", "-c", "\\dt"}));
  EXPECT_EQ(req.Query("container"), "c");
}

// Pins how a path is split into group, namespace, resource, name and subresource. The core API
// under /api/v1 has the empty string as its group, and an unknown path leaves the other fields
// empty.
TEST(ParseRoute, NamesWhatThePathAddresses) {
  using K = Route::Kind;
  struct Case {
    const char* path;
    K kind;
    const char* group;
    const char* ns;
    const char* resource;
    const char* name;
    const char* sub;
  };
  // Namespaces are the ambiguous case. In /namespaces/x the x is the object's name and `ns` stays
  // empty, but in /namespaces/x/pods the same x becomes `ns` and pods the resource.
  // /namespaces/x/status must not be taken for a collection called "status". The unknown rows
  // cover one segment too many, an empty segment, and a path outside /api and /apis.
  const std::vector<Case> cases = {
      {"/api", K::kLegacyVersions, "", "", "", "", ""},
      {"/apis/apps/v1", K::kResources, "apps", "", "", "", ""},
      {"/api/v1/namespaces", K::kCollection, "", "", "namespaces", "", ""},
      {"/api/v1/namespaces/x", K::kObject, "", "", "namespaces", "x", ""},
      {"/api/v1/namespaces/x/status", K::kSubresource, "", "", "namespaces", "x", "status"},
      {"/api/v1/namespaces/x/pods", K::kCollection, "", "x", "pods", "", ""},
      {"/api/v1/namespaces/x/pods/p/log", K::kSubresource, "", "x", "pods", "p", "log"},
      {"/apis/wexel.dev/v1/namespaces/x/featurestores/f", K::kObject, "wexel.dev", "x",
       "featurestores", "f", ""},
      {"/api/v1/namespaces/x/pods/p/log/more", K::kUnknown, "", "", "", "", ""},
      {"/api/v1/namespaces//pods", K::kUnknown, "", "", "", "", ""},
      {"/healthz", K::kUnknown, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Route r = ParseRoute(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.group, c.group) << c.path;
    EXPECT_EQ(r.ns, c.ns) << c.path;
    EXPECT_EQ(r.resource, c.resource) << c.path;
    EXPECT_EQ(r.name, c.name) << c.path;
    EXPECT_EQ(r.sub, c.sub) << c.path;
  }
}

// A cluster and requests against it at a clock the test moves.
class Api : public ::testing::Test {
 protected:
  // Plays the server's part for one request: builds it, brings the cluster up to `now_`, then
  // calls Handle. It does not go through ParseRequest, so escapes are decoded in the query alone
  // and a path must be given as it should finally read.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& contentType = "application/json", const std::string& accept = "") {
    Request req;
    req.method = method;
    // Without a '?' `q` is npos, and substr(0, npos) takes the whole target as the path.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) ParseQuery(target.substr(q + 1), req.query);
    req.body = body;
    req.contentType = contentType;
    req.accept = accept;
    cluster_.Seed(now_);
    // Handle expects a cluster already reconciled to the time it is given. Doing it here means a
    // test that moves `now_` sees the effect on its next Do; code that calls Exec or WatchEvents
    // directly has to reconcile for itself.
    cluster_.Reconcile(now_);
    return Handle(cluster_, req, now_);
  }
  // Throws when the body is not JSON, which fails the test. Log answers are plain text, so compare
  // their `body` directly.
  static json Body(const Response& r) { return json::parse(r.body); }

  // Sets the operator up on the model itself, not through requests, so none of these steps depends
  // on the API under test. It also installs the CRDs, so a test that needs the custom type to be
  // absent must not call it.
  void Deploy() {
    cluster_.BuildImage("localhost/op:v1");
    cluster_.LoadImage("localhost/op:v1");
    cluster_.InstallCrds(now_);
    cluster_.CreateNamespace(kManagerNamespace, now_);
    cluster_.DeployOperator("localhost/op:v1", "fs:v1", now_);
  }

  // The operator deployed, namespace "a", and this Deployment created in it.
  json StartDeployment(const std::string& deployment) {
    Deploy();
    // Two seconds pass before the first request, and that request's Reconcile is what carries the
    // cluster over them.
    now_ += 2000;
    Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
    // Hands back the body whatever the status was, so a refused create reaches the caller as a
    // Status object without the Deployment's fields.
    return Body(Do("POST", "/apis/apps/v1/namespaces/a/deployments", deployment));
  }

  // GoogleTest builds a new fixture for each TEST_F, so every test starts from its own cluster and
  // clock.
  Cluster cluster_{Scenario{}};
  // In milliseconds, like Handle's `nowMs`: adding 2000 is two seconds. Tests only move it
  // forward.
  int64_t now_ = 1'000'000;
};

// Clients print the Status message as it stands, so the exact wording is compared along with the
// code and reason. The namespace created first is needed by the "exists" row and by the rows that
// address objects inside "a".
TEST_F(Api, ErrorsAreStatusObjectsInTheClientsWords) {
  ASSERT_EQ(Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})").status, 201);
  struct Case {
    const char* name;
    Response r;
    int code;
    const char* reason;
    // nullptr leaves the wording unchecked; the code and reason are still compared.
    const char* message;
  };
  // The requests run here, top to bottom, while the list is being built; the loop below only looks
  // at stored answers. The custom type row depends on no CRD having been installed in this test.
  // In the bad selector row the message quotes the decoded text, so `a%20in%20(b` comes back as "a
  // in (b".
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
      {"json patch", Do("PATCH", "/api/v1/namespaces/a", "[]", "application/json-patch+json"), 415,
       "UnsupportedMediaType", nullptr},
  };
  // The code is checked twice, as the HTTP status and inside the body, since clients may read
  // either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

// Discovery, the aggregated form and OpenAPI are separate answers about the same type, and a
// client may ask for any of them, so each is checked after the CRD is installed.
TEST_F(Api, TheCustomResourceIsServedOnlyOnceItsCrdIs) {
  auto groups = [&] {
    std::vector<std::string> names;
    // Kept in a variable because a range-for directly over `Body(...)["groups"]` would refer into
    // a temporary that is gone before the first step in C++ standards before C++23.
    json list = Body(Do("GET", "/apis"));
    for (const json& g : list["groups"]) names.push_back(g["name"]);
    return names;
  };
  std::vector<std::string> before = groups();
  EXPECT_EQ(std::count(before.begin(), before.end(), "wexel.dev"), 0);
  cluster_.InstallCrds(now_);
  std::vector<std::string> after = groups();
  EXPECT_EQ(std::count(after.begin(), after.end(), "wexel.dev"), 1);
  json list = Body(Do("GET", "/apis/wexel.dev/v1"));
  EXPECT_EQ(list["resources"][0]["name"], "featurestores");
  EXPECT_EQ(list["resources"][0]["shortNames"], json::array({"wexel"}));
  // The aggregated form, as newer clients ask for it first.
  Response agg = Do("GET", "/apis", "", "",
                    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
                    "application/json");
  // The client offered two forms in order of preference. The answer must name the aggregated one
  // it chose, or the client would read the body as the plain list.
  EXPECT_EQ(agg.contentType,
            "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  EXPECT_NE(agg.body.find("\"featurestores\""), std::string::npos);
  // OpenAPI tells clients the server validates fields of the custom kind too.
  json root = Body(Do("GET", "/openapi/v3"));
  // Stops here if the path is missing, since the lookups below would otherwise fail with a less
  // telling message.
  ASSERT_TRUE(root["paths"].contains("apis/wexel.dev/v1"));
  json doc = Body(Do("GET", "/openapi/v3/apis/wexel.dev/v1"));
  json patch =
      doc["paths"]["/apis/wexel.dev/v1/namespaces/{namespace}/featurestores/{name}"]["patch"];
  // kubectl finds the patch operation by its group, version and kind, and takes a
  // `fieldValidation` parameter there as the sign that the server validates fields.
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"]["kind"], "FeatureStore");
  EXPECT_EQ(patch["parameters"][0]["name"], "fieldValidation");
}

// Three config maps with different labels are enough to tell the operators apart: "one" has app=x
// and tier=db, "two" has app=y, and "three" has no labels at all.
TEST_F(Api, ListsFilterByLabelsAndFieldsAndPrintAsTables) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  for (const char* cm : {R"({"metadata":{"name":"one","labels":{"app":"x","tier":"db"}}})",
                         R"({"metadata":{"name":"two","labels":{"app":"y"}}})",
                         R"({"metadata":{"name":"three"}})"}) {
    ASSERT_EQ(Do("POST", "/api/v1/namespaces/a/configmaps", cm).status, 201);
  }
  // Callers pass the query already escaped, with %3D for the '=' inside a selector and %20 for a
  // space.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    json list = Body(Do("GET", "/api/v1/namespaces/a/configmaps?" + query));
    for (const json& i : list["items"]) {
      out.push_back(i["metadata"]["name"]);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Created as one, two, three but listed by name, so the expected order is alphabetical here and
  // in the selector checks below.
  EXPECT_EQ(names(""), (V{"one", "three", "two"}));
  EXPECT_EQ(names("labelSelector=app%3Dx"), (V{"one"}));
  EXPECT_EQ(names("labelSelector=app%20in%20(x,y)"), (V{"one", "two"}));
  // An object without the label also satisfies !=, which is why the unlabelled "three" is in the
  // result beside "two".
  EXPECT_EQ(names("labelSelector=app!%3Dx"), (V{"three", "two"}));
  EXPECT_EQ(names("labelSelector=!app"), (V{"three"}));
  // A comma means both requirements must hold, and == is the same as =.
  EXPECT_EQ(names("labelSelector=app,tier%3D%3Ddb"), (V{"one"}));
  EXPECT_EQ(names("fieldSelector=metadata.name%3Dtwo"), (V{"two"}));
  // Even a single object comes back as a table, with one row, when the client asks for that form.
  json table = Body(Do("GET", "/api/v1/namespaces/a/configmaps/one", "", "",
                       "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"));
  EXPECT_EQ(table["kind"], "Table");
  EXPECT_EQ(table["columnDefinitions"][1]["name"], "DATA");
  EXPECT_EQ(table["rows"][0]["cells"][0], "one");
}

// Sends a partial containers list under two patch types, because the same body shape means
// different things in each: a strategic merge patch matches containers by name, a merge patch
// replaces the list.
TEST_F(Api, PatchesMergeAndUpdateTheStoredObject) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/apis/apps/v1/namespaces/a/deployments",
     R"({"metadata":{"name":"d"},"spec":{"replicas":1,"template":{"spec":{"containers":[
        {"name":"a","image":"a:1"},{"name":"b","image":"b:1"}]}}}})");
  Response r = Do(
      "PATCH", "/apis/apps/v1/namespaces/a/deployments/d",
      R"({"spec":{"replicas":2,"template":{"spec":{"containers":[{"name":"b","image":"b:2"}]}}}})",
      "application/strategic-merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = Body(Do("GET", "/apis/apps/v1/namespaces/a/deployments/d"));
  EXPECT_EQ(d["spec"]["replicas"], 2);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "a:1") << "kept by name";
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][1]["image"], "b:2");
  // Creation gives generation 1 and the one spec change since then makes it 2.
  EXPECT_EQ(d["metadata"]["generation"], 2);
  // A merge patch replaces lists whole and removes keys set to null.
  Do("PATCH", "/apis/apps/v1/namespaces/a/deployments/d",
     R"({"spec":{"replicas":null,"template":{"spec":{"containers":[{"name":"c","image":"c:1"}]}}}})",
     "application/merge-patch+json");
  d = Body(Do("GET", "/apis/apps/v1/namespaces/a/deployments/d"));
  EXPECT_FALSE(d["spec"].contains("replicas"));
  // Only "c" is left. Merging by name would have kept "a" and "b" and given three.
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"].size(), 1u);
}

// A Watch is a cursor: each WatchEvents call returns what happened since the previous call and
// moves on. The order of the steps is therefore part of the test, and an extra call between them
// would swallow events that a later check expects.
TEST_F(Api, WatchReportsAddsChangesAndDeletionsAfterItsVersion) {
  Deploy();
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Request req;
  req.method = "GET";
  req.path = "/apis/apps/v1/namespaces/a/deployments";
  // Starting from the current version leaves out everything that exists already, so the operator's
  // objects and the namespace produce no ADDED events.
  req.query = {{"watch", "true"}, {"resourceVersion", std::to_string(cluster_.Version())}};
  Watch w;
  ASSERT_EQ(StartWatch(cluster_, req, ParseRoute(req.path), w).status, 200);
  EXPECT_TRUE(WatchEvents(cluster_, w).empty()) << "nothing happened after the version";
  Do("POST", "/apis/apps/v1/namespaces/a/deployments",
     R"({"metadata":{"name":"d"},"spec":{"template":{"spec":{"containers":[{"name":"a","image":"a"}]}}}})");
  // Reading the types also consumes the events, so each call covers just the step before it.
  auto types = [&] {
    std::vector<std::string> out;
    for (const std::string& e : WatchEvents(cluster_, w)) out.push_back(json::parse(e)["type"]);
    return out;
  };
  EXPECT_EQ(types(), std::vector<std::string>{"ADDED"});
  now_ += 5000;  // the kubelet makes it Available: a new version
  // WatchEvents reads the cluster as it stands. No request follows the clock change, so the
  // reconciling that Do would have done is called directly.
  cluster_.Reconcile(now_);
  EXPECT_EQ(types(), std::vector<std::string>{"MODIFIED"});
  Do("DELETE", "/api/v1/namespaces/a");
  // The watch is on deployments and the request deletes a namespace, so this event shows that
  // removal reaches the objects inside it and is reported for each kind.
  EXPECT_EQ(types(), std::vector<std::string>{"DELETED"}) << "gone with its namespace";

  // A watch that starts after a deletion still hears of it.
  Watch late;
  req.path = "/api/v1/namespaces";
  req.query = {{"watch", "1"},
               {"resourceVersion", std::to_string(cluster_.Version() - 1)},
               {"fieldSelector", "metadata.name=a"}};
  ASSERT_EQ(StartWatch(cluster_, req, ParseRoute(req.path), late).status, 200);
  std::vector<std::string> events = WatchEvents(cluster_, late);
  // The field selector has to match an object that no longer exists, and nothing but this one
  // event may come through. The assertion also guards the index on the next line.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["type"], "DELETED");
  req.query = {{"watch", "1"}, {"resourceVersion", "x1"}};
  // A resourceVersion that is not a number is refused when the watch starts, before any event is
  // produced.
  EXPECT_EQ(StartWatch(cluster_, req, ParseRoute(req.path), late).status, 400);
}

// The DELETE answer shows the namespace on its way out, with a phase and a deletion time, yet the
// very next request no longer finds it. The model has no lingering Terminating state that a client
// could observe by polling.
TEST_F(Api, DeletingANamespaceAnswersTerminatingAndRemovesIt) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  json ns = Body(Do("DELETE", "/api/v1/namespaces/a"));
  EXPECT_EQ(ns["status"]["phase"], "Terminating");
  EXPECT_TRUE(ns["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a").status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/namespaces/a/configmaps/c").status, 404);
}

// Follows one pod from Pending to Running and tries exec at both points, then does the same chain
// of owner, labels and selector for a Job. Exec is called directly because Handle answers only
// requests that end with one response.
TEST_F(Api, DeploymentsAndJobsHavePodsWithLogsAndExec) {
  StartDeployment(
      R"({"metadata":{"name":"postgres"},"spec":{"selector":{"matchLabels":{"app":"pg"}},
        "template":{"metadata":{"labels":{"app":"pg"}},"spec":{"containers":[{"name":"postgres","image":"pg"}]}}}})");
  json pods = Body(Do("GET", "/api/v1/namespaces/a/pods?labelSelector=app%3Dpg"));
  ASSERT_EQ(pods["items"].size(), 1u);
  json pod = pods["items"][0];
  std::string name = pod["metadata"]["name"];
  // The owner is the ReplicaSet between the two, as in a real cluster, not the Deployment itself.
  EXPECT_EQ(pod["metadata"]["ownerReferences"][0]["kind"], "ReplicaSet");
  // The clock has not moved since the Deployment was created, so its containers have had no time
  // to start.
  EXPECT_EQ(pod["status"]["phase"], "Pending");

  Request exec;
  exec.method = "POST";
  exec.path = "/api/v1/namespaces/a/pods/" + name + "/exec";
  // Each argument is its own `command` entry; a multimap keeps entries with equal keys in the
  // order they were inserted.
  exec.query = {
      {"command", "psql"}, {"command", "-c"}, {"command", "\\dt"}, {"container", "postgres"}};
  // The same request is sent again after the pod runs, so the pod's state is the one thing that
  // differs between refusal and success.
  ExecAnswer early = Exec(cluster_, exec, ParseRoute(exec.path));
  EXPECT_EQ(Body(early.error)["message"], "container not found (\"postgres\")");

  now_ += 2000;
  cluster_.Reconcile(now_);
  EXPECT_EQ(Body(Do("GET", "/api/v1/namespaces/a/pods/" + name))["status"]["phase"], "Running");
  ExecAnswer run = Exec(cluster_, exec, ParseRoute(exec.path));
  // Status 200 in `error` means there is no error and the command's own result counts. The notice
  // is expected in `err`, because psql writes it to standard error.
  EXPECT_EQ(run.error.status, 200);
  EXPECT_EQ(run.err, "Did not find any relations.\n");
  exec.query = {{"command", "cat"}, {"command", "nope"}, {"container", "postgres"}};
  ExecAnswer failed = Exec(cluster_, exec, ParseRoute(exec.path));
  // A command that ran and failed reports through `code` and `err`. That is different from an exec
  // that is refused, such as the unknown container below, which shows in `error` with a 400.
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "cat: nope: No such file or directory\n");
  exec.query = {{"command", "ls"}, {"container", "nope"}};
  EXPECT_EQ(Exec(cluster_, exec, ParseRoute(exec.path)).error.status, 400);

  // A Job made from a CronJob: its pod carries the job's labels, its selector finds it.
  Do("POST", "/apis/batch/v1/namespaces/a/cronjobs",
     R"({"metadata":{"name":"cj"},"spec":{"schedule":"@yearly","jobTemplate":{"spec":{"template":{"spec":{
        "containers":[{"name":"run","image":"x"}],"restartPolicy":"Never"}}}}}})");
  Response job = Do(
      "POST", "/apis/batch/v1/namespaces/a/jobs",
      R"({"metadata":{"name":"j","ownerReferences":[{"apiVersion":"batch/v1","kind":"CronJob","name":"cj","uid":"u"}]},
                        "spec":{"template":{"spec":{"containers":[{"name":"run","image":"x"}]}}}})");
  ASSERT_EQ(job.status, 201) << job.body;
  // The request gave no selector, so this one was filled in by the server. Building the query from
  // the answer keeps the test free of the label's name and value.
  json sel = Body(job)["spec"]["selector"]["matchLabels"];
  std::string query;
  for (auto it = sel.begin(); it != sel.end(); ++it)
    query += it.key() + "%3D" + it.value().get<std::string>();
  json jobPods = Body(Do("GET", "/api/v1/namespaces/a/pods?labelSelector=" + query));
  ASSERT_EQ(jobPods["items"].size(), 1u);
  EXPECT_EQ(jobPods["items"][0]["metadata"]["labels"]["job-name"], "j");
  now_ += 1000;
  // Without `follow` a log ends with one response, so it goes through Handle like any other GET.
  Response log = Do("GET", "/api/v1/namespaces/a/pods/" +
                               jobPods["items"][0]["metadata"]["name"].get<std::string>() +
                               "/log?container=run");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.contentType, "text/plain");
}

// What `kubectl logs` sends besides the container: limitBytes, tailLines and
// previous, each with the errors a real server gives.
TEST_F(Api, LogsTakeTheClientsOptions) {
  // The log under test is the init container's. Later cases cut pieces out of it, so the checks
  // below first make sure that it is long enough and ends in a newline.
  StartDeployment(
      R"({"metadata":{"name":"fs"},"spec":{"selector":{"matchLabels":{"app":"fs"}},
        "template":{"metadata":{"labels":{"app":"fs"}},"spec":{
        "initContainers":[{"name":"wexel-init","image":"fs"}],
        "containers":[{"name":"online","image":"fs"}]}}}})");
  now_ += 2000;
  std::string pod = Body(Do("GET", "/api/v1/namespaces/a/pods"))["items"][0]["metadata"]["name"];
  std::string base = "/api/v1/namespaces/a/pods/" + pod + "/log?container=wexel-init";
  Response whole = Do("GET", base);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // Longer than any small cut in the table; with a shorter log, limitBytes=10 could pass without
  // cutting anything.
  ASSERT_GT(whole.body.size(), 20u);
  ASSERT_EQ(whole.body.back(), '\n');
  // The search starts before the final newline, so it finds the end of the line before the last.
  // For "a\nbc\n", of size 5, it starts at 3, finds the newline at 1 and takes "bc\n" from 2. For
  // a single line rfind gives npos, npos + 1 wraps to 0, and the whole text is the last line.
  std::string lastLine = whole.body.substr(whole.body.rfind('\n', whole.body.size() - 2) + 1);
  struct Case {
    const char* query;
    int status;
    std::string body;  // for 200: the text; else the Status message
  };
  // tailLines is applied before limitBytes: both together give the first three bytes of the last
  // line. Zero is legal for tailLines, giving an empty text, but not for limitBytes. A number out
  // of range is a 422 in PodLogOptions' words, while text that is not a number is a 400.
  const std::vector<Case> cases = {
      {"&limitBytes=10", 200, whole.body.substr(0, 10)},
      {"&limitBytes=100000", 200, whole.body},
      {"&tailLines=1", 200, lastLine},
      {"&tailLines=0", 200, ""},
      {"&tailLines=100000", 200, whole.body},
      {"&tailLines=1&limitBytes=3", 200, lastLine.substr(0, 3)},
      {"&previous=true", 400,
       "previous terminated container \"wexel-init\" in pod \"" + pod + "\" not found"},
      {"&limitBytes=0", 422,
       "PodLogOptions \"\" is invalid: limitBytes: Invalid value: 0: must be greater than 0"},
      {"&tailLines=-1", 422,
       "PodLogOptions \"\" is invalid: tailLines: Invalid value: -1: must be greater than or "
       "equal to 0"},
      {"&limitBytes=ten", 400, "invalid value \"ten\" for limitBytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Do("GET", base + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(Body(r)["message"], c.body);
    }
  }
}

// What `kubectl get events --sort-by` and `describe` ask of events and pods:
// tables with whole objects, and field selectors on the kind's own fields.
TEST_F(Api, TablesCarryWholeObjectsAndFieldSelectorsKnowEachKind) {
  Deploy();
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  std::string table = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  json full =
      Body(Do("GET", "/api/v1/namespaces/a/configmaps?includeObject=Object", "", "", table));
  EXPECT_EQ(full["rows"][0]["object"]["kind"], "ConfigMap");
  // With no includeObject the rows carry metadata only, which is the default between Object and
  // None.
  json meta = Body(Do("GET", "/api/v1/namespaces/a/configmaps", "", "", table));
  EXPECT_EQ(meta["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  json none = Body(Do("GET", "/api/v1/namespaces/a/configmaps?includeObject=None", "", "", table));
  EXPECT_FALSE(none["rows"][0].contains("object"));

  struct Case {
    const char* path;
    const char* selector;
    int status;
    const char* message;
  };
  // These rows check which fields are accepted, not which objects match, so the accepted ones may
  // well return empty lists. One unsupported field refuses the whole selector even next to a good
  // one. The set form `in (...)` belongs to label selectors: `reason=Failed` is accepted, `reason
  // in (a)` is not.
  const std::vector<Case> cases = {
      {"/api/v1/namespaces/a/events", "involvedObject.kind=Deployment,involvedObject.name=x", 200,
       nullptr},
      {"/api/v1/namespaces/a/events", "type!=Normal,reason=Failed,source=kubelet", 200, nullptr},
      {"/api/v1/namespaces/a/pods", "status.phase=Running,spec.nodeName=n", 200, nullptr},
      {"/api/v1/namespaces/a/configmaps", "involvedObject.name=x", 400,
       "field label not supported: involvedObject.name"},
      {"/api/v1/namespaces/a/pods", "metadata.name=p,status.nope=x", 400,
       "field label not supported: status.nope"},
      {"/api/v1/namespaces/a/events", "reason in (a)", 400, "field label not supported: reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // The selector goes in with its '=' signs unescaped; the first '=' ends the key
    // `fieldSelector` and the rest belong to the value.
    Response r = Do("GET", std::string(c.path) + "?fieldSelector=" + c.selector);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message != nullptr) {
      EXPECT_EQ(Body(r)["message"], c.message);
    }
  }
}

// What `kubectl describe` fetches beside the object: a Deployment's ReplicaSets
// by its selector, and each object's events by involvedObject fields.
TEST_F(Api, DescribeFindsReplicaSetsAndEventsOfEachObject) {
  json d = StartDeployment(
      R"({"metadata":{"name":"pg"},"spec":{"selector":{"matchLabels":{"app":"pg"}},
        "template":{"metadata":{"labels":{"app":"pg"}},"spec":{"containers":[{"name":"pg","image":"pg:1"}]}}}})");
  now_ += 2000;
  json pod = Body(Do("GET", "/api/v1/namespaces/a/pods"))["items"][0];
  json rsList = Body(Do("GET", "/apis/apps/v1/namespaces/a/replicasets?labelSelector=app%3Dpg"));
  ASSERT_EQ(rsList["items"].size(), 1u);
  json rs = rsList["items"][0];
  // The pod's owner is this ReplicaSet, and the ReplicaSet's is the Deployment.
  EXPECT_EQ(rs["metadata"]["name"], pod["metadata"]["ownerReferences"][0]["name"]);
  // The uid is compared as well as the name, because a name can be used again by a later object
  // and a uid cannot.
  EXPECT_EQ(rs["metadata"]["uid"], pod["metadata"]["ownerReferences"][0]["uid"]);
  EXPECT_EQ(rs["metadata"]["ownerReferences"][0]["uid"], d["metadata"]["uid"]);
  EXPECT_EQ(rs["spec"]["template"]["spec"], d["spec"]["template"]["spec"]);
  // The Deployment gave no replica count, so it has the default of one, and the two seconds above
  // were enough for it to become available.
  EXPECT_EQ(rs["status"]["availableReplicas"], 1);
  EXPECT_EQ(Do("GET", "/apis/apps/v1/namespaces/a/replicasets/" +
                          rs["metadata"]["name"].get<std::string>())
                .status,
            200);
  // ReplicaSets can be read but not changed through this API, like pods.
  EXPECT_EQ(Do("DELETE", "/apis/apps/v1/namespaces/a/replicasets/" +
                             rs["metadata"]["name"].get<std::string>())
                .status,
            405);

  auto reasons = [&](const std::string& selector) {
    std::vector<std::string> out;
    Response r = Do("GET", "/api/v1/namespaces/a/events?fieldSelector=" + selector);
    EXPECT_EQ(r.status, 200) << r.body;
    json list = Body(r);
    for (const json& e : list["items"]) out.push_back(e["reason"]);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string selector;  // as kubectl describe sends it
    V want;
  };
  // All terms of a selector must hold. The last row has a name that matches and a uid that does
  // not, so it must find nothing; otherwise describe would show events of an earlier object with
  // the same name. The pod's row also fixes the order of its events, from scheduling to start.
  const std::vector<Case> cases = {
      {"involvedObject.name=pg,involvedObject.namespace=a,involvedObject.kind=Deployment,"
       "involvedObject.uid=" +
           d["metadata"]["uid"].get<std::string>(),
       V{"ScalingReplicaSet"}},
      {"involvedObject.namespace=a,involvedObject.uid=" +
           pod["metadata"]["uid"].get<std::string>() +
           ",involvedObject.name=" + pod["metadata"]["name"].get<std::string>(),
       V{"Scheduled", "Pulled", "Created", "Started"}},
      {"involvedObject.kind=ReplicaSet", V{"SuccessfulCreate"}},
      {"involvedObject.name=pg,involvedObject.uid=someone-else", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(reasons(c.selector), c.want);
  }
  // Every event names an object that exists, with its uid.
  json events = Body(Do("GET", "/api/v1/namespaces/a/events"));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(events["items"].empty());
  for (const json& e : events["items"]) {
    EXPECT_EQ(e["metadata"]["namespace"], "a");
    EXPECT_FALSE(e["involvedObject"]["uid"].get<std::string>().empty()) << e.dump();
  }
  // `get events --sort-by` reads the whole objects from the table.
  json table = Body(Do("GET", "/api/v1/namespaces/a/events?includeObject=Object", "", "",
                       "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"));
  EXPECT_EQ(table["columnDefinitions"][0]["name"], "LAST SEEN");
  // Sorting works on fields of the object, not on the printed "LAST SEEN" cell, so the raw
  // timestamp has to be there.
  EXPECT_TRUE(table["rows"][0]["object"].contains("lastTimestamp"));
}

}  // namespace
}  // namespace sim::api
