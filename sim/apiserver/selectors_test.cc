// Lists by label and field selectors, as tables too, as `get` and `describe` ask.
#include "sim/apiserver/selectors.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

// Runs each selector operator over the same few ConfigMaps, through the API, and then reads one of
// them as a table.
TEST_F(Api, ListsFilterByLabelsAndFieldsAndPrintAsTables) {
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  // One object with two labels, one with another value of "app" and one with no labels, so that
  // equality, inequality and absence each select a different set.
  for (const char* cm : {R"({"metadata":{"name":"one","labels":{"app":"x","tier":"db"}}})",
                         R"({"metadata":{"name":"two","labels":{"app":"y"}}})",
                         R"({"metadata":{"name":"three"}})"}) {
    ASSERT_EQ(Do("POST", "/api/v1/namespaces/a/configmaps", cm).status, 201);
  }
  // Returns the names in the order the server lists them, so the comparisons below check the order
  // as well.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    json list = Body(Do("GET", "/api/v1/namespaces/a/configmaps?" + query));
    for (const json& i : list["items"]) {
      out.push_back(i["metadata"]["name"]);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // kube-root-ca.crt: every namespace holds it, without labels.
  EXPECT_EQ(names(""), (V{"kube-root-ca.crt", "one", "three", "two"}));
  // %3D is an escaped "=", so the selector reads "app=x".
  EXPECT_EQ(names("labelSelector=app%3Dx"), (V{"one"}));
  // The comma inside the brackets parts two values, not two requirements.
  EXPECT_EQ(names("labelSelector=app%20in%20(x,y)"), (V{"one", "two"}));
  // Inequality also selects the objects that have no "app" at all, which is why two unlabelled
  // ones are wanted here.
  EXPECT_EQ(names("labelSelector=app!%3Dx"), (V{"kube-root-ca.crt", "three", "two"}));
  EXPECT_EQ(names("labelSelector=!app"), (V{"kube-root-ca.crt", "three"}));
  // Two requirements joined by a comma, existence and "==". "two" has the label "app" but no
  // "tier", so it drops out.
  EXPECT_EQ(names("labelSelector=app,tier%3D%3Ddb"), (V{"one"}));
  EXPECT_EQ(names("fieldSelector=metadata.name%3Dtwo"), (V{"two"}));
  // The last argument asks for a Table first and names plain JSON as the second choice; a single
  // object comes as a table with one row.
  json table = Body(Do("GET", "/api/v1/namespaces/a/configmaps/one", "", "",
                       "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"));
  EXPECT_EQ(table["kind"], "Table");
  EXPECT_EQ(table["columnDefinitions"][1]["name"], "DATA");
  EXPECT_EQ(table["rows"][0]["cells"][0], "one");
}

// What `kubectl get events --sort-by` and `describe` ask of events and pods:
// tables with whole objects, and field selectors on the kind's own fields.
TEST_F(Api, TablesCarryWholeObjectsAndFieldSelectorsKnowEachKind) {
  Deploy();
  Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  Do("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"}})");
  std::string table = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  // The next three requests differ in includeObject alone: Object puts the whole object in each
  // row, leaving it out gives just the metadata, and None drops the object from the row.
  json full =
      Body(Do("GET", "/api/v1/namespaces/a/configmaps?includeObject=Object", "", "", table));
  EXPECT_EQ(full["rows"][0]["object"]["kind"], "ConfigMap");
  json meta = Body(Do("GET", "/api/v1/namespaces/a/configmaps", "", "", table));
  EXPECT_EQ(meta["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  json none = Body(Do("GET", "/api/v1/namespaces/a/configmaps?includeObject=None", "", "", table));
  EXPECT_FALSE(none["rows"][0].contains("object"));

  // A null message means that only the status is checked.
  struct Case {
    const char* path;
    const char* selector;
    int status;
    const char* message;
  };
  // The accepted selectors are checked for being accepted, not for what they select. The refused
  // ones cover a field of another kind, an unknown field after a known one, and a known field with
  // a set operator. The message names the offending field, not the whole selector.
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
    // The selector goes into the URL unescaped, with its "=" signs and blanks as they stand.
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
  // Moves the fixture's time on before anything is read: the checks below want an available
  // replica and a pod whose events reach "Started".
  now_ += 2000;
  json pod = Body(Do("GET", "/api/v1/namespaces/a/pods"))["items"][0];
  json rsList = Body(Do("GET", "/apis/apps/v1/namespaces/a/replicasets?labelSelector=app%3Dpg"));
  // An ASSERT, because the next line takes the first item.
  ASSERT_EQ(rsList["items"].size(), 1u);
  json rs = rsList["items"][0];
  // The pod's owner is this ReplicaSet, and the ReplicaSet's is the Deployment.
  EXPECT_EQ(rs["metadata"]["name"], pod["metadata"]["ownerReferences"][0]["name"]);
  // The uid is compared as well as the name, since an owner reference identifies its owner by
  // both.
  EXPECT_EQ(rs["metadata"]["uid"], pod["metadata"]["ownerReferences"][0]["uid"]);
  EXPECT_EQ(rs["metadata"]["ownerReferences"][0]["uid"], d["metadata"]["uid"]);
  EXPECT_EQ(rs["spec"]["template"]["spec"], d["spec"]["template"]["spec"]);
  EXPECT_EQ(rs["status"]["availableReplicas"], 1);
  EXPECT_EQ(Do("GET", "/apis/apps/v1/namespaces/a/replicasets/" +
                          rs["metadata"]["name"].get<std::string>())
                .status,
            200);
  // The GET above found this same path, so the 405 means that the ReplicaSet exists but cannot be
  // deleted by a client.
  EXPECT_EQ(Do("DELETE", "/apis/apps/v1/namespaces/a/replicasets/" +
                             rs["metadata"]["name"].get<std::string>())
                .status,
            405);

  auto reasons = [&](const std::string& selector) {
    std::vector<std::string> out;
    Response r = Do("GET", "/api/v1/namespaces/a/events?fieldSelector=" + selector);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a lambda
    // that returns one.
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
  // The wanted reasons are compared in order, so the pod's four events have to be listed as they
  // happened. In the last case the name fits but the uid does not, and one failed requirement is
  // enough to select nothing.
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
  // Without this check an empty list would pass the loop below without testing anything.
  ASSERT_FALSE(events["items"].empty());
  for (const json& e : events["items"]) {
    EXPECT_EQ(e["metadata"]["namespace"], "a");
    // The dump of the event is printed on failure, to show which one lacks the uid.
    EXPECT_FALSE(e["involvedObject"]["uid"].get<std::string>().empty()) << e.dump();
  }
  // `get events --sort-by` reads the whole objects from the table.
  json table = Body(Do("GET", "/api/v1/namespaces/a/events?includeObject=Object", "", "",
                       "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"));
  EXPECT_EQ(table["columnDefinitions"][0]["name"], "LAST SEEN");
  // The time is a field of the event itself, outside its metadata, so it is there only because
  // whole objects were asked for.
  EXPECT_TRUE(table["rows"][0]["object"].contains("lastTimestamp"));
}

}  // namespace
}  // namespace sim::api
