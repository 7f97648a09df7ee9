// The controller's parts that need no server: its work queue, how it compares
// and writes owned objects, and how it reads a kubeconfig.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/controller/kubeconfig.h"
#include "sim/controller/owned.h"
#include "sim/controller/queue.h"

namespace sim::controller {
namespace {

using nlohmann::json;

// A queue on a clock the test moves.
struct ManualQueue {
  // Declared before the queue, whose clock reads it through `this`. A copy of this struct would
  // still read the original's time, so tests use it in place.
  int64_t now = 1000;
  WorkQueue q{[this] { return now; }};

  // Takes whatever is due at the present `now` without blocking, in the order the queue hands it
  // out; keys that are still delayed stay behind.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (std::optional<std::string> k = q.TryNext()) out.push_back(*k);
    return out;
  }
};

TEST(WorkQueue, ABurstOfEventsForOneKeyIsOneReconcile) {
  ManualQueue m;
  for (int i = 0; i < 5; ++i) m.q.Add("a/x");
  m.q.Add("a/y");
  // Five adds of a/x collapse into one entry, so two keys are waiting, not six.
  EXPECT_EQ(m.q.Size(), 2u);
  EXPECT_EQ(m.Drain(), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(m.Drain(), std::vector<std::string>{});
  m.q.Add("a/x");  // an event after the reconcile took it: one more
  EXPECT_EQ(m.Drain(), std::vector<std::string>{"a/x"});
}

// The clock starts at 1000, so a/late is due at 1500, a/soon at 1100 and a/now at 1300 until the
// plain Add makes it due at once.
TEST(WorkQueue, DelayedKeysComeDueInTimeAndTheEarliestDueTimeWins) {
  ManualQueue m;
  m.q.AddAfter("a/late", 500);
  m.q.AddAfter("a/soon", 100);
  m.q.AddAfter("a/soon", 400);  // a later retry does not postpone it
  m.q.AddAfter("a/now", 300);
  m.q.Add("a/now");  // an event brings a delayed key forward
  EXPECT_EQ(m.Drain(), std::vector<std::string>{"a/now"});
  // At 1099 a/soon is one millisecond short; at 1100 it is due, which pins the boundary as
  // inclusive.
  m.now += 99;
  EXPECT_EQ(m.Drain(), std::vector<std::string>{});
  m.now += 1;
  EXPECT_EQ(m.Drain(), std::vector<std::string>{"a/soon"});
  // At 2100 the dropped times for a/soon (1400) and a/now (1300) have passed too. Only a/late
  // coming out shows that a key holds one due time, not one for each call.
  m.now += 1000;
  EXPECT_EQ(m.Drain(), std::vector<std::string>{"a/late"});
}

TEST(WorkQueue, BlockingNextWakesForAnAddAndForStop) {
  ManualQueue m;
  std::optional<std::string> got;
  // The Add may run before or after the thread reaches Next; the result must be the same either
  // way. `got` is read only after the join, so it needs no lock.
  std::thread waiter([&] { got = m.q.Next(); });
  m.q.Add("a/x");
  waiter.join();  // returns only because the Add woke it
  EXPECT_EQ(got, "a/x");

  // Due at 1001000 while the clock stays at 1000, so only Stop can release the second waiter.
  m.q.AddAfter("a/never", 1'000'000);  // never due on this clock
  std::thread stopped([&] { got = m.q.Next(); });
  m.q.Stop();
  stopped.join();
  EXPECT_EQ(got, std::nullopt);
  // An Add after Stop is harmless but has no effect that a consumer could see.
  m.q.Add("a/x");
  EXPECT_EQ(m.q.TryNext(), std::nullopt) << "a stopped queue hands out nothing";
}

// What a real API server adds to an object must not count as a difference, or
// every update would cause another watch event and another update.
TEST(Owned, CoversLooksOnlyAtTheFieldsTheControllerSets) {
  // Stands for what the controller would write; each case below is an object as the server might
  // return it.
  const json desired = json::parse(R"({"metadata":{"name":"s","labels":{"a":"1"}},
      "spec":{"ports":[{"port":80,"targetPort":6566}],"selector":{"app":"x"}}})");
  struct Case {
    const char* name;
    const char* actual;
    bool covers;
  };
  // Extra keys are accepted at any depth, even inside a list element (protocol in the port), but a
  // list must have the same number of elements. The last case differs only in type: the string
  // "80" is not the number 80.
  const std::vector<Case> cases = {
      {"the server's defaults and stamps",
       R"({"metadata":{"name":"s","labels":{"a":"1","extra":"2"},"uid":"u","resourceVersion":"7"},
           "spec":{"ports":[{"port":80,"targetPort":6566,"protocol":"TCP"}],"selector":{"app":"x"},
                   "clusterIP":"10.0.0.1","type":"ClusterIP"},"status":{}})",
       true},
      {"a changed value", R"({"metadata":{"name":"s","labels":{"a":"2"}},
           "spec":{"ports":[{"port":80,"targetPort":6566}],"selector":{"app":"x"}}})",
       false},
      {"a missing key", R"({"metadata":{"name":"s","labels":{"a":"1"}},
           "spec":{"ports":[{"port":80,"targetPort":6566}]}})",
       false},
      {"an extra list element", R"({"metadata":{"name":"s","labels":{"a":"1"}},
           "spec":{"ports":[{"port":80,"targetPort":6566},{"port":81}],"selector":{"app":"x"}}})",
       false},
      {"a different type", R"({"metadata":{"name":"s","labels":{"a":"1"}},
           "spec":{"ports":[{"port":"80","targetPort":6566}],"selector":{"app":"x"}}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Covers(json::parse(c.actual), desired), c.covers);
  }
}

// Objects merge key by key while lists are replaced whole. So both labels survive, and so do
// strategy and resourceVersion, but container b disappears and container a loses its
// imagePullPolicy.
TEST(Owned, OverlayKeepsTheServersFieldsAndReplacesLists) {
  json actual = json::parse(R"({"metadata":{"name":"d","resourceVersion":"7","labels":{"x":"1"}},
      "spec":{"replicas":3,"strategy":{"type":"RollingUpdate"},
              "containers":[{"name":"a","image":"old","imagePullPolicy":"Always"},{"name":"b"}]}})");
  json desired = json::parse(R"({"metadata":{"name":"d","labels":{"y":"2"}},
      "spec":{"replicas":1,"containers":[{"name":"a","image":"new"}]}})");
  json merged = Overlay(actual, desired);
  EXPECT_EQ(merged, json::parse(R"({"metadata":{"name":"d","resourceVersion":"7",
      "labels":{"x":"1","y":"2"}},"spec":{"replicas":1,"strategy":{"type":"RollingUpdate"},
      "containers":[{"name":"a","image":"new"}]}})"));
  // The two functions have to agree: if a merged object did not cover the desired one, it would
  // still count as different after being written.
  EXPECT_TRUE(Covers(merged, desired));
}

TEST(Owned, PathsAndAvailability) {
  json d = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"namespace":"n","name":"w"},
      "status":{"conditions":[{"type":"Progressing","status":"True"},
                              {"type":"Available","status":"False"}]}})");
  // A version with a group goes under /apis, the plain v1 under /api.
  EXPECT_EQ(ObjectPath(d), "/apis/apps/v1/namespaces/n/deployments/w");
  EXPECT_EQ(CollectionPath("v1", "ConfigMap", "n"), "/api/v1/namespaces/n/configmaps");
  // An empty namespace leaves out the namespaces segment, which gives the collection across all
  // namespaces.
  EXPECT_EQ(CollectionPath("wexel.dev/v1", "FeatureStore", ""), "/apis/wexel.dev/v1/featurestores");
  // An unknown kind yields an empty path rather than a guessed plural.
  EXPECT_EQ(CollectionPath("v9", "Nothing", "n"), "");
  // The first condition is "True" but of type Progressing, so this fails if the type is ignored.
  // Flipping the second one is what makes the Deployment available.
  EXPECT_FALSE(DeploymentAvailable(d));
  d["status"]["conditions"][1]["status"] = "True";
  EXPECT_TRUE(DeploymentAvailable(d));
  // Conditions of the wrong type count as not available instead of throwing.
  EXPECT_FALSE(DeploymentAvailable(json::parse(R"({"status":{"conditions":"bad"}})")));
}

// Builds a kubeconfig with one context c, cluster k and user u; the expected error messages below
// use these names. Both arguments are pasted in as YAML, so their lines need four spaces of indent
// and a closing newline.
std::string Config(const std::string& cluster, const std::string& user) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: c\ncontexts:\n- name: c\n  context:\n"
         "    cluster: k\n    user: u\nclusters:\n- name: k\n  cluster:\n" +
         cluster + "users:\n- name: u\n  user:\n" + user;
}

// "Q0E=" is "CA", "Q0VSVA==" is "CERT", "S0VZ" is "KEY".
TEST(Kubeconfig, ReadsServerAuthorityAndCredentials) {
  std::string dir = ::testing::TempDir() + "/kubeconfig-test";
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the parser reads them. The token file ends in a newline on purpose: the expected token has
  // none.
  std::ofstream(dir + "/ca.pem") << "CA FILE";
  std::ofstream(dir + "/token") << "file-token\n";
  const std::string ca =
      "    server: https://127.0.0.1:6443\n    certificate-authority-data: Q0E=\n";
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // "" for success
    Kubeconfig want;
  };
  // The expected values are in the order host, port, authority, token, certificate, key. Cases
  // that fail leave them empty, since only the message is compared.
  const std::vector<Case> cases = {
      {"a token", Config(ca, "    token: abc\n"), "", {"127.0.0.1", "6443", "CA", "abc", "", ""}},
      {"client certificate data",
       Config(ca, "    client-certificate-data: Q0VSVA==\n    client-key-data: S0VZ\n"),
       "",
       {"127.0.0.1", "6443", "CA", "", "CERT", "KEY"}},
      {"files relative to the kubeconfig",
       Config("    server: https://api.example\n    certificate-authority: ca.pem\n",
              "    tokenFile: token\n"),
       "",
       {"api.example", "443", "CA FILE", "file-token", "", ""}},
      {"an IPv6 server",
       Config("    server: https://[::1]:8443/\n    certificate-authority-data: Q0E=\n",
              "    token: t\n"),
       "",
       {"::1", "8443", "CA", "t", "", ""}},
      {"plain http",
       Config("    server: http://127.0.0.1:8080\n", "    token: t\n"),
       "kubeconfig: server http://127.0.0.1:8080 is not an https URL",
       {}},
      {"no authority",
       Config("    server: https://127.0.0.1:6443\n", "    token: t\n"),
       "kubeconfig: cluster k has no certificate authority",
       {}},
      {"a certificate without its key",
       Config(ca, "    client-certificate-data: Q0VSVA==\n"),
       "kubeconfig: user u needs both a client certificate and its key",
       {}},
      {"no credentials",
       Config(ca, "    username: admin\n"),
       "kubeconfig: user u has neither a token nor a client certificate",
       {}},
      {"bad base64",
       Config(ca, "    client-certificate-data: Q0V*\n    client-key-data: S0VZ\n"),
       "kubeconfig: client-certificate-data is not base64",
       {}},
      {"no such context",
       "current-context: other\ncontexts: []\n",
       "kubeconfig: context other not found",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `dir` plays the directory of the kubeconfig, against which ca.pem and token are resolved.
    LoadedKubeconfig k = ParseKubeconfig(c.doc, dir);
    EXPECT_EQ(k.err ? k.err.Message() : "", c.error);
    // After an error the config may be partly filled, so its fields are not checked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(k.config.host, c.want.host);
    EXPECT_EQ(k.config.port, c.want.port);
    EXPECT_EQ(k.config.caPem, c.want.caPem);
    EXPECT_EQ(k.config.token, c.want.token);
    EXPECT_EQ(k.config.certPem, c.want.certPem);
    EXPECT_EQ(k.config.keyPem, c.want.keyPem);
  }
  std::filesystem::remove_all(dir);
}

TEST(Kubeconfig, DecodesBase64WithOrWithoutPaddingAndRejectsStrayCharacters) {
  // Seven digits carry 42 bits: five bytes and two spare bits, which are dropped. The padding adds
  // nothing, so the form without it decodes alike.
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVsbG8"), "hello");
  EXPECT_EQ(DecodeBase64("aGVs\nbG8="), "hello");
  // Empty input is a valid empty result, distinct from the nullopt of a bad one.
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("aGV*"), std::nullopt);
  // The padding sign itself is accepted; it is the V after it that makes this fail.
  EXPECT_EQ(DecodeBase64("aG=Vs"), std::nullopt);
}

}  // namespace
}  // namespace sim::controller
