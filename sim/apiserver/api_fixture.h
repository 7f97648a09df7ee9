// The API layer's tests share this: a model cluster and requests against it,
// through the router as the server would send them, at a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/apiserver/router.h"
#include "sim/model/cluster.h"
#include "sim/model/scenario.h"

namespace sim::api::fixture {

using nlohmann::json;

// A cluster and requests against it at a clock the test moves.
class Api : public ::testing::Test {
 protected:
  using Query = std::multimap<std::string, std::string>;

  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& contentType = "application/json", const std::string& accept = "") {
    Request req;
    req.method = method;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = ParseQuery(target.substr(q + 1)).value_or(Query{});
    req.body = body;
    req.contentType = contentType;
    req.accept = accept;
    cluster_.Seed(now_);
    cluster_.Reconcile(now_);
    return Handle(cluster_, req, now_);
  }
  static json Body(const Response& r) { return json::parse(r.body); }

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
    now_ += 2000;
    Do("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})");
    return Body(Do("POST", "/apis/apps/v1/namespaces/a/deployments", deployment));
  }

  Cluster cluster_{Scenario{}};
  int64_t now_ = 1'000'000;
};

// A fresh directory under /tmp for each test, removed after it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wexel-apiserver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

}  // namespace sim::api::fixture
