/*
 * Checks the Endpoints and EndpointSlices derived from a small in-memory cluster, and the table
 * cells printed for Endpoints. The fixture applies one Deployment and a set of Services to
 * namespace "a"; tests that depend on pod readiness move the cluster to a moment with Reconcile
 * and only then ask for the derived objects. Expected pod IPs and names are read back from the
 * same cluster, so the case tables hold only what differs between cases. The column test needs no
 * cluster: it builds bodies by hand and formats them directly.
 */
#include "sim/model/endpoints.h"

#include <gtest/gtest.h>

#include <optional>

#include "sim/model/columns.h"
#include "sim/model/manifest.h"
#include "sim/model/testing/small_cluster.h"

namespace sim {
namespace {

using nlohmann::json;
using testing::kRunning;
using testing::kStarting;
using testing::kT0;

// SmallCluster's namespace "a" (Deployment "postgres", labels app=pg, and the
// Job "once"), with a Deployment "web" that names its container port and the
// Services of the cases below.
class EndpointsOfACluster : public ::testing::Test {
 protected:
  // The manifests name no namespace, so the "a" given to Apply decides where they land. All of
  // them are applied at the same moment, kT0 + 1002.
  EndpointsOfACluster() : c_(testing::SmallCluster()) {
    // Each Service stands for one rule. "web" selects by tier, a label that only the pod template
    // carries, so it matches only if selectors are compared with the pod's labels. "elsewhere" has
    // a selector that would pick the postgres pod, which shows that ExternalName wins over a
    // selector. "headless" has no ports, so its subset must do without them.
    auto [docs, err] = ParseManifests(R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web, tier: front}}
    spec:
      containers:
      - name: web
        image: web:1
        ports: [{name: http, containerPort: 8080}]
---
apiVersion: v1
kind: Service
metadata: {name: pg, labels: {team: data}}
spec:
  selector: {app: pg}
  ports: [{name: sql, port: 5432}]
---
apiVersion: v1
kind: Service
metadata: {name: web}
spec:
  selector: {tier: front}
  ports: [{name: http, port: 80, targetPort: http}, {name: admin, port: 81, targetPort: admin}]
---
apiVersion: v1
kind: Service
metadata: {name: nobody}
spec:
  selector: {app: none}
  ports: [{port: 80}]
---
apiVersion: v1
kind: Service
metadata: {name: headless}
spec:
  clusterIP: None
  selector: {app: pg}
---
apiVersion: v1
kind: Service
metadata: {name: by-hand}
spec:
  ports: [{port: 80}]
---
apiVersion: v1
kind: Service
metadata: {name: elsewhere}
spec:
  type: ExternalName
  externalName: example.invalid
  selector: {app: pg}
---
apiVersion: v1
kind: Service
metadata: {name: job}
spec:
  selector: {job-name: once}
  ports: [{port: 9000}]
)");
    // EXPECT, not ASSERT: GoogleTest's fatal assertions return from the function and so cannot be
    // used in a constructor.
    EXPECT_FALSE(err);
    for (const json& doc : docs) EXPECT_FALSE(c_.Apply(doc, "a", kT0 + 1002).IsRefused());
  }

  // Returns a copy, not a pointer, because the Endpoints live only in the vector made for this
  // call. Moving out of the element is fine since the loop ends there. With an empty ns the first
  // match of any namespace would win.
  std::optional<Object> Find(std::string_view ns, std::string_view name) const {
    for (Object& e : EndpointsOf(c_, ns)) {
      if (e.Name() == name) return std::move(e);
    }
    return std::nullopt;
  }

  // The pod's IP as the pod reports it.
  std::string PodIp(const char* deployment) const {
    // The Deployment must exist in "a", as the result is dereferenced at once. The IP is expected
    // even before the pod is ready: the kStarting rows compare with it too. A null IP would throw
    // on conversion to a string.
    const Object* d = c_.Find(*FindByName("deployment"), "a", deployment);
    return PodOf(c_, *d).body["status"]["podIP"];
  }

  Cluster c_;
};

// Which Services get Endpoints, and which pods each lists where, before and
// after the pods are ready.
TEST_F(EndpointsOfACluster, ListThePodsEachSelectorPicksByReadiness) {
  // The rows share one cluster and run in order, so their times go forward: the kStarting row
  // comes before the kRunning ones. Null ports mean that the subset has no "ports" key at all.
  struct Case {
    int64_t at;
    const char* service;
    bool exists;
    const char* where;  // "addresses", "notReadyAddresses", or null for no subsets
    const char* pod;    // the Deployment whose pod is listed
    json ports;
  } cases[] = {
      {kStarting, "pg", true, "notReadyAddresses", "postgres",
       json::parse(R"([{"name":"sql","port":5432,"protocol":"TCP"}])")},
      {kRunning, "pg", true, "addresses", "postgres",
       json::parse(R"([{"name":"sql","port":5432,"protocol":"TCP"}])")},
      // A named target port resolves on the container; one the pod lacks is left out.
      {kRunning, "web", true, "addresses", "web",
       json::parse(R"([{"name":"http","port":8080,"protocol":"TCP"}])")},
      {kRunning, "headless", true, "addresses", "postgres", nullptr},
      {kRunning, "nobody", true, nullptr, nullptr, nullptr},
      // A finished Job's pod is no endpoint.
      {kRunning, "job", true, nullptr, nullptr, nullptr},
      // Without a selector, or for an external name, the controller keeps none.
      {kRunning, "by-hand", false, nullptr, nullptr, nullptr},
      {kRunning, "elsewhere", false, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " at " + std::to_string(c.at - kT0));
    c_.Reconcile(c.at);
    std::optional<Object> e = Find("a", c.service);
    // Fatal on purpose: e is dereferenced below, so a Service without its Endpoints has to end the
    // test here.
    ASSERT_EQ(e.has_value(), c.exists);
    if (!c.exists) continue;
    const json& body = e->body;
    if (c.where == nullptr) {
      // With no pod to list, the key is left out altogether; an empty array would fail here.
      EXPECT_FALSE(body.contains("subsets")) << body.dump();
      continue;
    }
    ASSERT_EQ(body["subsets"].size(), 1u) << body.dump();
    const json& subset = body["subsets"][0];
    // Counting keys also proves that the other readiness list is absent. For "pg" at kRunning the
    // two keys are addresses and ports; a notReadyAddresses beside them would make three.
    EXPECT_EQ(subset.size(), c.ports.is_null() ? 1u : 2u) << subset.dump();
    if (!c.ports.is_null()) {
      EXPECT_EQ(subset["ports"], c.ports);
    }
    ASSERT_EQ(subset[c.where].size(), 1u) << subset.dump();
    const json& address = subset[c.where][0];
    EXPECT_EQ(address["ip"], PodIp(c.pod));
    EXPECT_EQ(address["nodeName"], "kind-control-plane");
    EXPECT_EQ(address["targetRef"]["kind"], "Pod");
    // The expected name is computed from the Deployment, independently of the Endpoints under
    // test.
    const Object* owner = c_.Find(*FindByName("deployment"), "a", c.pod);
    EXPECT_EQ(address["targetRef"]["name"], PodName(*owner));
  }
}

TEST_F(EndpointsOfACluster, CarryTheServicesLabelsAndFollowItsLife) {
  c_.Reconcile(kStarting);
  // Taken while the pod is still starting, to compare with the version after kRunning below. The
  // copy is needed because the object it comes from is a temporary.
  json starting = Find("a", "pg")->body["metadata"]["resourceVersion"];
  c_.Reconcile(kRunning);
  std::optional<Object> pg = Find("a", "pg");
  ASSERT_TRUE(pg.has_value());
  // Compares the whole label set, so a label too many fails as well, such as the headless one on
  // this Service that is not headless.
  EXPECT_EQ(
      pg->body["metadata"]["labels"],
      json({{"team", "data"}, {"endpoints.kubernetes.io/managed-by", "endpoint-controller"}}));
  EXPECT_EQ(Find("a", "headless")->body["metadata"]["labels"]["service.kubernetes.io/headless"],
            "");
  const Object* svc = c_.Find(*FindByName("service"), "a", "pg");
  EXPECT_EQ(pg->createdMs, svc->createdMs);
  // A pod becoming ready changes the object, so watchers see a new version.
  EXPECT_NE(pg->body["metadata"]["resourceVersion"], starting);
  // No Reconcile follows the deletion: the Endpoints are worked out anew at each call, so they
  // must be gone at once.
  ASSERT_TRUE(c_.Delete(*FindByName("service"), "a", "pg"));
  EXPECT_FALSE(Find("a", "pg").has_value());
}

TEST_F(EndpointsOfACluster, TheApiServersOwnPointAtTheNodeAndTheServicesTargetPort) {
  // The whole subsets value is compared, so this address must carry an IP alone, without the
  // nodeName and targetRef that pod addresses have.
  std::optional<Object> e = Find("default", "kubernetes");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->body["subsets"], json::parse(R"([{"addresses":[{"ip":"172.18.0.2"}],
      "ports":[{"name":"https","port":6443,"protocol":"TCP"}]}])"));
  // An empty namespace must give the sum of the three that hold Services, with nothing dropped or
  // counted twice. Giving the small cluster a Service in a fourth namespace means adding it to
  // this sum.
  EXPECT_EQ(EndpointsOf(c_, "").size(), EndpointsOf(c_, "default").size() +
                                            EndpointsOf(c_, "a").size() +
                                            EndpointsOf(c_, kManagerNamespace).size());
}

// The slices tell the same as the Endpoints, one per Service and the set of
// ports its pods serve; a Service that selects no pod keeps a placeholder.
TEST_F(EndpointsOfACluster, SlicesNameTheirServiceAndEachPodsReadiness) {
  // As above, the rows share one cluster and go forward in time. Null endpoints or ports stand for
  // a null value or an absent key alike, since reading an absent key of a non-const json yields
  // null.
  struct Case {
    int64_t at;
    const char* service;
    size_t slices;   // 0: none
    json endpoints;  // the first slice's, without targetRef and nodeName
    json ports;
  } cases[] = {
      {kStarting,
       "pg",
       1,
       {{{"addresses", {""}},
         {"conditions", {{"ready", false}, {"serving", false}, {"terminating", false}}}}},
       json::parse(R"([{"name":"sql","port":5432,"protocol":"TCP"}])")},
      {kRunning,
       "pg",
       1,
       {{{"addresses", {""}},
         {"conditions", {{"ready", true}, {"serving", true}, {"terminating", false}}}}},
       json::parse(R"([{"name":"sql","port":5432,"protocol":"TCP"}])")},
      {kRunning,
       "headless",
       1,
       {{{"addresses", {""}},
         {"conditions", {{"ready", true}, {"serving", true}, {"terminating", false}}}}},
       nullptr},
      {kRunning, "nobody", 1, nullptr, nullptr},
      {kRunning, "by-hand", 0, nullptr, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " at " + std::to_string(c.at - kT0));
    c_.Reconcile(c.at);
    std::vector<Object> slices;
    for (Object& o : EndpointSlicesOf(c_, "a")) {
      // Slices are found by label, as their names carry a suffix after the Service's name.
      if (o.body["metadata"]["labels"].value("kubernetes.io/service-name", "") == c.service) {
        slices.push_back(std::move(o));
      }
    }
    ASSERT_EQ(slices.size(), c.slices);
    if (c.slices == 0) continue;
    json body = slices[0].body;
    // rfind with position 0 looks only at the start, which makes this a prefix test: "pg-"
    // followed by anything passes.
    EXPECT_EQ(body["metadata"]["name"].get<std::string>().rfind(std::string(c.service) + "-", 0),
              0u);
    EXPECT_EQ(body["metadata"]["ownerReferences"][0]["name"], c.service);
    EXPECT_EQ(body["addressType"], "IPv4");
    EXPECT_EQ(body["ports"], c.ports);
    // A null "endpoints", as for "nobody", gives no iterations. The pod's address is checked here
    // and then replaced by the table's placeholder, so that the rest can be compared whole below.
    // Both Services whose slices list endpoints select the postgres pod; a row for another
    // Deployment would need its own name here.
    for (json& e : body["endpoints"]) {
      EXPECT_EQ(e["addresses"][0], PodIp("postgres"));
      e["addresses"][0] = "";
      e.erase("targetRef");
      e.erase("nodeName");
    }
    EXPECT_EQ(body["endpoints"], c.endpoints);
  }
  // The API server's own slice is named exactly like its Service, without the suffix checked
  // above.
  std::vector<Object> own = EndpointSlicesOf(c_, "default");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Name(), "kubernetes");
  EXPECT_EQ(own[0].body["ports"],
            json::parse(R"([{"name":"https","port":6443,"protocol":"TCP"}])"));
}

// The ENDPOINTS column as a real server prints it.
TEST(EndpointsColumn, ListsUpToThreeAddressPortPairs) {
  auto address = [](const char* ip) { return json{{"ip", ip}}; };
  json five = json::array();
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    five.push_back(address(ip));
  }
  // The limit counts address and port pairs, not addresses: one address with two ports makes two
  // pairs. Five addresses with one port make five, of which three are printed and 5 - 3 = 2 are
  // summed up as "+ 2 more...".
  struct Case {
    const char* name;
    json subsets;  // null: none
    const char* cell;
  } cases[] = {
      {"no subsets", nullptr, "<none>"},
      {"one", json::array({{{"addresses", {address("10.0.0.1")}}, {"ports", {{{"port", 80}}}}}}),
       "10.0.0.1:80"},
      {"each port of each address",
       json::array(
           {{{"addresses", {address("10.0.0.1")}}, {"ports", {{{"port", 80}}, {{"port", 81}}}}}}),
       "10.0.0.1:80,10.0.0.1:81"},
      {"no ports", json::array({{{"addresses", {address("10.0.0.1")}}}}), "10.0.0.1"},
      {"IPv6", json::array({{{"addresses", {address("fd00::1")}}, {"ports", {{{"port", 80}}}}}}),
       "[fd00::1]:80"},
      {"more than three", json::array({{{"addresses", five}, {"ports", {{{"port", 80}}}}}}),
       "10.0.0.1:80,10.0.0.2:80,10.0.0.3:80 + 2 more..."},
      {"not ready only",
       json::array({{{"notReadyAddresses", {address("10.0.0.1")}}, {"ports", {{{"port", 80}}}}}}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"metadata", {{"name", "svc"}}}};
    // A null row leaves the key out instead of storing a null, the shape the cluster gives a
    // Service without pods.
    if (!c.subsets.is_null()) body["subsets"] = c.subsets;
    // Created at 0 and formatted for time 0, hence the age "0s" in each row.
    Object o{&EndpointsType(), body, 0, json::object()};
    EXPECT_EQ(Cells(o, 0), (std::vector<std::string>{"svc", c.cell, "0s"}));
  }
}

}  // namespace
}  // namespace sim
