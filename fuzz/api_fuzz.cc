// The API server's handlers and the model behind them, in process, on any
// method, path, media type and body against a small cluster: the operator
// deployed, a namespace with a ConfigMap and a FeatureStore. No crash,
// exception or UB; every answer is a status the server can give with a JSON
// body; and after it the model still reconciles, its index and saved text
// agree with its objects, and it still answers a list.
//
// Input: a byte choosing the media type, then METHOD\nTARGET\nBODY.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/apiserver/router.h"
#include "sim/model/cluster.h"
#include "sim/model/scenario.h"

namespace {

constexpr int64_t kNow = 1'000'000;

sim::Cluster Seeded() {
  sim::Cluster c{sim::Scenario{}};
  c.Seed(kNow);
  c.BuildImage("localhost/op:v1");
  c.LoadImage("localhost/op:v1");
  c.InstallCrds(kNow);
  c.CreateNamespace(sim::kManagerNamespace, kNow);
  c.DeployOperator("localhost/op:v1", "fs:v1", kNow);
  auto post = [&](const std::string& path, const std::string& body) {
    sim::api::Request r;
    r.method = "POST";
    r.path = path;
    r.contentType = "application/json";
    r.body = body;
    sim::api::Handle(c, r, kNow);
  };
  post("/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
  post("/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"c"},"data":{"k":"v"}})");
  post("/apis/wexel.dev/v1/namespaces/a/featurestores",
       R"({"metadata":{"name":"f"},"spec":{"wexelProject":"p"}})");
  c.Reconcile(kNow + 5000);
  return c;
}

void Fail(const char* what, int status) {
  std::fprintf(stderr, "api_fuzz: %s (status %d)\n", what, status);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sim::Cluster seeded = Seeded();
  if (size < 1) return 0;
  static const char* const kTypes[] = {"application/json", "application/merge-patch+json",
                                       "application/strategic-merge-patch+json",
                                       "application/json-patch+json", ""};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  sim::api::Request req;
  req.contentType = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  size_t nl = in.find('\n');
  req.method = std::string(in.substr(0, nl));
  std::string_view rest = nl == in.npos ? "" : in.substr(nl + 1);
  nl = rest.find('\n');
  std::string_view target = rest.substr(0, nl);
  req.body = nl == rest.npos ? "" : std::string(rest.substr(nl + 1));
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != target.npos) {
    req.query = sim::api::ParseQuery(target.substr(q + 1)).value_or(decltype(req.query){});
  }
  // Streams (watch, follow, exec) are the server's, not Handle's.
  if (sim::api::StreamOf(req, sim::api::ParseRoute(req.path)) != sim::api::Stream::kNone) return 0;

  sim::Cluster c = seeded;
  c.Reconcile(kNow + 6000);
  sim::api::Response r = sim::api::Handle(c, req, kNow + 6000);
  if (r.status < 200 || r.status >= 600) Fail("a status no server gives", r.status);
  if (r.status >= 500) Fail("a failure of the server's own", r.status);
  if (r.contentType == "application/json" && nlohmann::json::accept(r.body) == false) {
    Fail("an answer that is not JSON", r.status);
  }
  // Whatever the request stored, the model goes on and lists are answered.
  c.Reconcile(kNow + 60000);
  // Its index finds every object, and the saved text kept for each is the object's own.
  nlohmann::json saved = nlohmann::json::parse(c.Dump());
  size_t i = 0;
  for (const sim::Object& o : c.Objects()) {
    if (c.Find(*o.type, o.Namespace(), o.Name()) != &o) Fail("an object its index misses", 0);
    nlohmann::json fresh = {{"createdMs", o.createdMs}, {"sim", o.sim}, {"object", o.body}};
    std::string text = fresh.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (saved["objects"][i++] != nlohmann::json::parse(text)) {
      Fail("a saved text older than its object", 0);
    }
  }
  sim::api::Request list;
  list.method = "GET";
  for (const char* path :
       {"/api/v1/namespaces/a/configmaps", "/apis/wexel.dev/v1/namespaces/a/featurestores",
        "/apis/apps/v1/namespaces/a/deployments", "/api/v1/namespaces"}) {
    list.path = path;
    sim::api::Response after = sim::api::Handle(c, list, kNow + 60000);
    if (after.status != 200) Fail("a list not answered after the request", after.status);
  }
  return 0;
}
