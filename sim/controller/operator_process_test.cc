// `wexel-sim operator` as a controller process against an API server where
// nothing else plays the operator: `wexel-sim serve` with the CRD installed but
// no controller manager (label cluster), and a real control plane from
// scripts/control-plane (label controlplane). Stores are applied with the real
// kubectl 1.33; everything they own and their status come from the controller
// alone, through the API. Skipped without kubectl 1.33 (or the control plane).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "sim/testing/sim_process.h"
#include "test/support/files.h"
#include "test/support/kubectl_releases.h"
#include "test/support/launch.h"
#include "test/support/processes.h"

namespace sim {
namespace {

using nlohmann::json;
using test_support::ReadFile;
using testing::Outcome;
using testing::SimHome;
using namespace std::chrono_literals;

constexpr auto kSettle = 120s;  // generous: the machine is shared and loaded
constexpr const char* kStore = "simple-wexel-setup";
constexpr const char* kNs = "ctl-test";

// kubectl.1.33 beside the kubectl that PATH finds; "" when there is none.
std::string Kubectl133() {
  for (const test_support::KubectlRelease& r : test_support::FindKubectlReleases()) {
    if (r.minor == 33) return r.path;
  }
  return "";
}

// A process with its output in files; SIGTERM on Stop, SIGKILL to its group
// when it outlives the bound.
class Background {
 public:
  Background(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             const std::string& outPath, const std::string& errPath) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = test_support::Launch({.program = testing::SimBinary(),
                                 .argv = std::move(argv),
                                 .env = test_support::EnvironmentWith(env, {}),
                                 .stdoutFd = out,
                                 .stderrFd = err});
    ::close(out);
    ::close(err);
  }
  ~Background() { Stop(); }

  // The exit status (128 + signal when a signal ended it); -1 once stopped.
  int Stop(std::chrono::seconds bound = 30s) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    if (!test_support::GoneWithin(pid_, bound)) ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Polls `ready` every 100 ms until it holds or `bound` passes.
bool Eventually(const std::function<bool()>& ready, std::chrono::seconds bound = kSettle) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Seconds since the epoch of an RFC 3339 time in UTC ("2026-01-02T03:04:05Z").
int64_t EpochSeconds(const std::string& rfc3339) {
  std::tm tm{};
  if (strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

enum class Backend { kServe, kControlPlane };

// How test names show the parameter.
void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kServe ? "wexel-sim-serve" : "control-plane");
}

// The control plane's launcher: $WEXEL_CONTROL_PLANE_SCRIPT, else the checkout's own.
std::string ControlPlaneScript() {
  const char* set = std::getenv("WEXEL_CONTROL_PLANE_SCRIPT");
  return set != nullptr && *set != '\0' ? set : WEXEL_CONTROL_PLANE_SCRIPT;
}

class OperatorProcess : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    kubectl_ = Kubectl133();
    if (kubectl_.empty()) GTEST_SKIP() << "no kubectl.1.33 beside the kubectl on PATH";
    env_ = home_.Env();
    kubeconfig_ = home_.Dir() + "/kubeconfig";
    if (GetParam() == Backend::kServe) {
      StartServer();
    } else {
      StartControlPlane();
    }
    env_["KUBECONFIG"] = kubeconfig_;
    env_["HOME"] = home_.Dir();
    env_["KUBECACHEDIR"] = home_.Dir() + "/kube-cache";
    if (GetParam() == Backend::kControlPlane && !HasFatalFailure() && !IsSkipped()) {
      // The CRD built from api/v1's field tables, so the real server checks what the
      // controller writes against the same schema the records read.
      Outcome printed =
          testing::RunProcess(testing::SimBinary(), "wexel-sim", {"crd"}, {}, {}, home_.Dir(), 10);
      ASSERT_EQ(printed.code, 0) << printed.stderrText;
      std::ofstream(home_.Dir() + "/crd.json") << printed.out;
      Outcome crd = Kubectl({"apply", "-f", home_.Dir() + "/crd.json"});
      ASSERT_EQ(crd.code, 0) << crd.stderrText;
      // Polled, not `kubectl wait`: a CRD just created has no conditions yet, and
      // kubectl gives up on that instead of waiting.
      ASSERT_TRUE(Eventually(
          [&] {
            return Kubectl({"get", "crd", "featurestores.wexel.dev", "-o",
                            "jsonpath={.status.conditions[?(@.type==\"Established\")].status}"})
                       .out == "True";
          },
          60s))
          << "the CRD never became established";
    }
  }

  void TearDown() override {
    if (!controlPlane_) return;
    Outcome down = testing::RunProcess(ControlPlaneScript(), "control-plane",
                                       {"down", "--dir", home_.Dir() + "/cp"}, {}, {}, "", 120);
    EXPECT_EQ(down.code, 0) << down.out << down.stderrText;
  }

  // The CRD only: no controller manager, so the model never plays the operator.
  void StartServer() {
    ASSERT_EQ(home_.Run("make", {"install"}).code, 0);
    server_ = std::make_unique<Background>(
        std::vector<std::string>{"wexel-sim", "serve", "--kubeconfig", kubeconfig_}, env_,
        home_.Dir() + "/serve.out", home_.Dir() + "/serve.err");
    ASSERT_TRUE(Eventually(
        [&] { return ReadFile(home_.Dir() + "/serve.out").rfind("serving on ", 0) == 0; }, 20s))
        << ReadFile(home_.Dir() + "/serve.err");
  }

  void StartControlPlane() {
    std::string script = ControlPlaneScript();
    // A control plane that cannot start fails the test with the reason; it never skips.
    ASSERT_EQ(::access(script.c_str(), X_OK), 0) << "no control plane launcher " << script;
    controlPlane_ = true;
    Outcome up = testing::RunProcess(script, "control-plane", {"up", "--dir", home_.Dir() + "/cp"},
                                     {}, {}, "", 600);
    ASSERT_EQ(up.code, 0) << up.out << up.stderrText;
    kubeconfig_ = home_.Dir() + "/cp/kubeconfig";
  }

  Outcome Kubectl(const std::vector<std::string>& args) {
    return testing::RunProcess(kubectl_, "kubectl", args, env_, {}, home_.Dir(), 60);
  }

  // The object as JSON; null when kubectl cannot get it.
  json Get(const std::string& what) {
    Outcome o = Kubectl({"get", what, "-n", kNs, "-o", "json"});
    return o.code == 0 ? json::parse(o.out, nullptr, false) : json();
  }

  std::string OperatorLog() const { return ReadFile(home_.Dir() + "/operator.err"); }

  SimHome home_;
  std::string kubectl_;
  std::string kubeconfig_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Background> server_;
  bool controlPlane_ = false;
};

TEST_P(OperatorProcess, CreatesWhatTheStoreOwnsFillsItsStatusAndStopsOnSigterm) {
  Background controller({"wexel-sim", "operator", "--kubeconfig", kubeconfig_}, env_,
                        home_.Dir() + "/operator.out", home_.Dir() + "/operator.err");
  ASSERT_EQ(Kubectl({"create", "namespace", kNs}).code, 0);
  Outcome applied = Kubectl({"apply", "-n", kNs, "-f",
                             std::string(WEXEL_REPO_TESTDATA) +
                                 "/wexel_integration_test_crs/v1_default_featurestore.yaml"});
  ASSERT_EQ(applied.code, 0) << applied.stderrText;

  json store;
  ASSERT_TRUE(Eventually([&] {
    store = Get(std::string("featurestore/") + kStore);
    return store.value("/status/phase"_json_pointer, std::string()) == "Ready";
  })) << store.dump(2)
      << "\n"
      << OperatorLog();
  const json& status = store["status"];
  for (const json& c : status["conditions"]) EXPECT_EQ(c["status"], "True") << c.dump();
  EXPECT_EQ(status["serviceHostnames"]["registry"],
            "wexel-simple-wexel-setup-registry.ctl-test.svc.cluster.local:80");
  EXPECT_EQ(status["applied"]["wexelProject"], "simple_wexel_project");

  const std::string base = std::string("wexel-") + kStore;
  for (const std::string& what :
       {"deployment/" + base, "serviceaccount/" + base, "configmap/" + base + "-client",
        "service/" + base + "-online", "service/" + base + "-offline", "service/" + base + "-ui",
        "service/" + base + "-registry", "cronjob/" + base}) {
    SCOPED_TRACE(what);
    json o = Get(what);
    ASSERT_TRUE(o.is_object());
    EXPECT_EQ(o["metadata"]["ownerReferences"][0]["uid"], store["metadata"]["uid"]);
    EXPECT_EQ(o["metadata"]["labels"]["app.kubernetes.io/managed-by"], "wexel-operator");
  }
  EXPECT_NE(OperatorLog().find("created Deployment ctl-test/" + base), std::string::npos)
      << OperatorLog();

  // A change to the spec reaches the owned config map through the watch.
  ASSERT_EQ(Kubectl({"patch", std::string("featurestore/") + kStore, "-n", kNs, "--type=merge",
                     "-p", R"({"spec":{"wexelProject":"renamed"}})"})
                .code,
            0);
  json cm;
  EXPECT_TRUE(Eventually([&] {
    cm = Get("configmap/" + base + "-client");
    return cm.value("/data/feature_store.yaml"_json_pointer, std::string()) ==
           "project: renamed\nprovider: local\n";
  })) << cm.dump(2)
      << "\n"
      << OperatorLog();
  EXPECT_TRUE(Eventually([&] {
    return Get(std::string("featurestore/") + kStore)
               .value("/status/applied/wexelProject"_json_pointer, std::string()) == "renamed";
  })) << OperatorLog();

  EXPECT_EQ(controller.Stop(), 0) << OperatorLog();
  EXPECT_NE(OperatorLog().find("stopped"), std::string::npos) << OperatorLog();
  if (server_) {
    EXPECT_EQ(server_->Stop(), 0);
  }
}

// The stores' registry comes from another store that is applied later: only
// that store's events can wake the waiting one. And a fault that turns a
// condition at a set time turns it with no event at all, and is reported.
TEST_P(OperatorProcess, ARemoteRegistryWaitsForItsStoreAndTimedFaultsTurnUnprompted) {
  const std::string dir = home_.Dir();
  std::ofstream(dir + "/faults.yaml")
      << "featureStores: [{name: served, falseCondition: UI, falseFromSeconds: 3}]\n";
  auto store = [&](const std::string& name, const std::string& services) {
    std::string path = dir + "/" + name + ".yaml";
    std::ofstream(path) << "apiVersion: wexel.dev/v1\nkind: FeatureStore\nmetadata:\n  name: "
                        << name << "\nspec:\n  wexelProject: demo\n"
                        << services;
    Outcome o = Kubectl({"apply", "-n", kNs, "-f", path});
    EXPECT_EQ(o.code, 0) << o.stderrText;
  };
  auto status = [&](const std::string& name, const char* pointer) {
    return Get("featurestore/" + name).value(json::json_pointer(pointer), json()).dump();
  };
  Background controller(
      {"wexel-sim", "operator", "--kubeconfig", kubeconfig_, "--scenario", dir + "/faults.yaml"},
      env_, dir + "/operator.out", dir + "/operator.err");
  ASSERT_EQ(Kubectl({"create", "namespace", kNs}).code, 0);

  store("remote",
        "  services:\n    registry:\n      remote:\n        wexelRef:\n          name: served\n");
  EXPECT_TRUE(Eventually([&] { return status("remote", "/status/phase") == R"("Failed")"; }))
      << OperatorLog();
  EXPECT_EQ(status("remote", "/status/conditions/0/reason"), R"("FailedCreate")");
  EXPECT_TRUE(Get("deployment/wexel-remote").is_null()) << "nothing is created without a registry";

  store("served", "");
  EXPECT_TRUE(Eventually([&] { return status("remote", "/status/phase") == R"("Ready")"; }))
      << OperatorLog();
  EXPECT_EQ(status("remote", "/status/serviceHostnames/registry"),
            R"("wexel-served-registry.ctl-test.svc.cluster.local:80")");
  EXPECT_TRUE(Get("service/wexel-remote-registry").is_null()) << "no registry of its own";

  // UI turns False 3 s after the store was seen, though nothing changes then.
  EXPECT_TRUE(Eventually([&] { return status("served", "/status/phase") == R"("Failed")"; }))
      << OperatorLog();
  json conditions = Get("featurestore/served").value("/status/conditions"_json_pointer, json());
  std::map<std::string, int64_t> turned;
  for (const json& c : conditions) {
    turned[c["type"].get<std::string>() + "=" + c["status"].get<std::string>()] =
        EpochSeconds(c["lastTransitionTime"].get<std::string>());
  }
  ASSERT_TRUE(turned.count("UI=False") && turned.count("FeatureStore=True")) << conditions.dump(2);
  EXPECT_EQ(turned["UI=False"] - turned["FeatureStore=True"], 3);

  // The fault is reported once, as the API's own Warning event on the store
  // and a line of the controller's log.
  const std::string line =
      "warning on FeatureStore ctl-test/served: UIFailed: UI installation failed: Error: "
      "simulated failure\n";
  EXPECT_TRUE(Eventually([&] { return OperatorLog().find(line) != std::string::npos; }))
      << OperatorLog();
  Outcome events = Kubectl({"get", "events", "-n", kNs, "--field-selector",
                            "involvedObject.name=served,type=Warning", "-o", "json"});
  ASSERT_EQ(events.code, 0) << events.stderrText;
  json items = json::parse(events.out, nullptr, false).value("items", json::array());
  ASSERT_EQ(items.size(), 1u) << events.out;
  EXPECT_EQ(items[0]["reason"], "UIFailed");
  EXPECT_EQ(items[0]["involvedObject"]["kind"], "FeatureStore");
  EXPECT_EQ(items[0]["involvedObject"]["uid"],
            Get("featurestore/served").value("/metadata/uid"_json_pointer, json()));
  EXPECT_EQ(items[0]["count"], 1);
  EXPECT_EQ(controller.Stop(), 0) << OperatorLog();
  std::string log = OperatorLog();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "reported once\n" << log;
}

// The server's certificate is checked against the kubeconfig's authority: with
// another server's authority the controller never gets as far as a list.
TEST_P(OperatorProcess, RefusesAServerItsAuthorityDidNotSign) {
  const std::string dir = home_.Dir();
  Background other({"wexel-sim", "serve", "--kubeconfig", dir + "/other.kubeconfig"}, env_,
                   dir + "/other.out", dir + "/other.err");
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(dir + "/other.out").rfind("serving on ", 0) == 0; }));
  auto authority = [](const std::string& config) {
    const std::string key = "certificate-authority-data: ";
    size_t at = config.find(key);
    if (at == std::string::npos) return std::pair<size_t, size_t>(std::string::npos, 0);
    at += key.size();
    return std::pair<size_t, size_t>(at, config.find('\n', at) - at);
  };
  std::string mine = ReadFile(kubeconfig_);
  std::string theirs = ReadFile(dir + "/other.kubeconfig");
  auto [at, len] = authority(mine);
  auto [otherAt, otherLen] = authority(theirs);
  ASSERT_NE(at, std::string::npos) << mine;
  ASSERT_NE(otherAt, std::string::npos) << theirs;
  mine.replace(at, len, theirs.substr(otherAt, otherLen));
  std::ofstream(dir + "/wrong-ca.kubeconfig") << mine;

  ASSERT_EQ(Kubectl({"create", "namespace", kNs}).code, 0);
  Outcome applied = Kubectl({"apply", "-n", kNs, "-f",
                             std::string(WEXEL_REPO_TESTDATA) +
                                 "/wexel_integration_test_crs/v1_default_featurestore.yaml"});
  ASSERT_EQ(applied.code, 0) << applied.stderrText;
  Background controller({"wexel-sim", "operator", "--kubeconfig", dir + "/wrong-ca.kubeconfig"},
                        env_, dir + "/operator.out", dir + "/operator.err");
  // Both watches fail and back off, at least once each.
  EXPECT_TRUE(Eventually([&] {
    std::string log = OperatorLog();
    return log.find("featurestores: list: tls handshake") != std::string::npos &&
           log.find("deployments: list: tls handshake") != std::string::npos;
  })) << OperatorLog();
  EXPECT_EQ(OperatorLog().find("created"), std::string::npos) << OperatorLog();
  EXPECT_TRUE(Get(std::string("deployment/wexel-") + kStore).is_null());
  EXPECT_EQ(controller.Stop(), 0) << OperatorLog();
  EXPECT_EQ(other.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Serve, OperatorProcess, ::testing::Values(Backend::kServe));
INSTANTIATE_TEST_SUITE_P(ControlPlane, OperatorProcess, ::testing::Values(Backend::kControlPlane));

TEST(OperatorCommand, RefusesBadArgumentsAndAnUnreadableKubeconfig) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"operator"}, 2, "--kubeconfig FILE is required"},
      {{"operator", "--bogus", "x"}, 1, "wexel-sim: operator: unknown flag --bogus"},
      {{"operator", "--kubeconfig"}, 1, "wexel-sim: operator: --kubeconfig needs a value"},
      {{"operator", "--kubeconfig", "/nonexistent/kubeconfig"},
       1,
       "kubeconfig: cannot read /nonexistent/kubeconfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Outcome o = testing::RunProcess(testing::SimBinary(), "wexel-sim", c.args, {}, {}, "", 30);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.stderrText.find(c.says), std::string::npos) << o.stderrText;
  }
}

}  // namespace
}  // namespace sim
