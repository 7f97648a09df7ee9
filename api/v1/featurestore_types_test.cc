/*
 * Pins down the JSON form of the FeatureStore resource and its blocks, in both directions. The
 * encoding cases compare complete strings, so key order, left-out keys and empty values all count.
 * The decoding tests cover presence against emptiness, replacement of old target content, unknown
 * keys and the exact error text with its key path. The round trips join both directions, starting
 * from a shared fixture that must fill the whole resource. Decode and DecodeJSON return a
 * text::Error that tests true on failure, which is why calls expected to succeed sit inside
 * ASSERT_FALSE.
 */
#include "api/v1/featurestore_types.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/v1/testing/full_fixture.h"

namespace v1 {
namespace {

// One row of the encoding table. The value is built inside a callable, so a row can set fields
// step by step, and it runs in the loop under that row's trace.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  const char* want;
};

// Shows which empty values are written and which are dropped. Top-level types and Registry go
// through Encode, the inner blocks straight through jsonform::Dump, so a block's rule can be
// checked without the resource around it.
TEST(Encode, WritesEachKeyByItsRule) {
  // In the first row kind and apiVersion vanish because they are empty, while metadata, spec and
  // status stay. The project key appears twice because status.applied is itself a
  // FeatureStoreSpec.
  const EncodeCase cases[] = {
      {"empty object is metadata, spec and status", [] { return Encode(FeatureStore{}); },
       R"({"metadata":{},"spec":{"wexelProject":""},"status":{"applied":{"wexelProject":""},"serviceHostnames":{}}})"},
      {"type metadata stands inline",
       [] {
         FeatureStore fs;
         // The braces fill Kind first and APIVersion second, which is also their order in the
         // JSON. Both keys land at the top level, with no object of their own around them.
         fs.TypeMeta = {"FeatureStore", "wexel.dev/v1"};
         fs.ObjectMeta.Name = "a";
         return Encode(fs);
       },
       R"({"kind":"FeatureStore","apiVersion":"wexel.dev/v1","metadata":{"name":"a"},"spec":{"wexelProject":""},"status":{"applied":{"wexelProject":""},"serviceHostnames":{}}})"},
      {"list without items keeps items", [] { return Encode(FeatureStoreList{}); },
       R"({"metadata":{},"items":[]})"},
      {"list metadata with remaining count zero",
       [] {
         FeatureStoreList l;
         // Assigning zero makes the count present, so it is written; the untouched list in the row
         // before has no such key.
         l.ListMeta.RemainingItemCount = 0;
         return Encode(l);
       },
       R"({"metadata":{"remainingItemCount":0},"items":[]})"},
      {"spec with every block absent is the project key alone",
       [] { return jsonform::Dump(FeatureStoreSpec{}); }, R"({"wexelProject":""})"},
      {"empty conditions list is left out",
       [] {
         FeatureStoreStatus s;
         // Phase is set so that the status has something optional to show; Conditions stays an
         // empty vector, and its key must not appear.
         s.Phase = "Ready";
         return jsonform::Dump(s);
       },
       R"({"applied":{"wexelProject":""},"phase":"Ready","serviceHostnames":{}})"},
      {"condition keeps its empty texts",
       [] {
         FeatureStoreStatus s;
         k8s::Condition c;
         // Just two of the five texts are set. The other three still come out as "", since a
         // condition writes its keys even when they are empty. Phase is unset here and is left
         // out.
         c.Type = "Ready";
         c.Status = "True";
         s.Conditions.push_back(c);
         return jsonform::Dump(s);
       },
       R"({"applied":{"wexelProject":""},"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"","reason":"","message":""}],"serviceHostnames":{}})"},
      {"authz block uses its own keys",
       [] {
         FeatureStoreSpec s;
         // Both optionals are engaged with default values. That alone is enough for the keys to
         // appear: kubernetes becomes {}, and oidc carries its constant secretRef.
         s.AuthzConfig = AuthzConfig{KubernetesAuthz{}, OidcAuthz{}};
         return jsonform::Dump(s);
       },
       R"({"wexelProject":"","authz":{"kubernetes":{},"oidc":{"secretRef":{}}}})"},
      {"server with only an image",
       [] {
         ServerConfigs s;
         // The image lives two structs down, yet the expected text has it at the top level: the
         // nested config structs add no JSON level.
         s.ContainerConfigs.DefaultCtrConfigs.Image = "wexel:1";
         return jsonform::Dump(s);
       },
       R"({"image":"wexel:1"})"},
      {"present empty image is written",
       [] {
         ServerConfigs s;
         // Assigning an empty string engages the optional, so the key is written. Leaving Image
         // alone would give no key.
         s.ContainerConfigs.DefaultCtrConfigs.Image = "";
         return jsonform::Dump(s);
       },
       R"({"image":""})"},
      {"present false metrics is written",
       [] {
         ServerConfigs s;
         // Metrics can be absent, false or true, so false is a value worth writing. Compare
         // disableInitContainers below, where false counts as unset.
         s.Metrics = false;
         return jsonform::Dump(s);
       },
       R"({"metrics":false})"},
      {"present empty env and node selector are written",
       [] {
         ServerConfigs s;
         // emplace() without arguments engages the optional with an empty container, which is
         // written as [] or {} rather than dropped.
         s.ContainerConfigs.OptionalCtrConfigs.Env.emplace();
         s.ContainerConfigs.OptionalCtrConfigs.NodeSelector.emplace();
         return jsonform::Dump(s);
       },
       R"({"env":[],"nodeSelector":{}})"},
      {"registry server keys stand at one level",
       [] {
         RegistryServerConfigs s;
         // The image is now three structs deep and still lands at the top level. The embedded
         // server's keys come first, then the two that the registry server adds.
         s.ServerConfigs.ContainerConfigs.DefaultCtrConfigs.Image = "i";
         s.ServerConfigs.LogLevel = "debug";
         s.RestAPI = true;
         s.GRPC = false;
         return jsonform::Dump(s);
       },
       R"({"image":"i","logLevel":"debug","restAPI":true,"grpc":false})"},
      {"tls with only disable keeps secretKeyNames",
       [] {
         TlsConfigs t;
         // secretKeyNames is written although nothing in it was set, and it precedes disable
         // whatever was assigned.
         t.Disable = true;
         return jsonform::Dump(t);
       },
       R"({"secretKeyNames":{},"disable":true})"},
      {"git clone with empty url", [] { return jsonform::Dump(GitCloneOptions{}); },
       R"({"url":""})"},
      {"init options with minimal false", [] { return jsonform::Dump(WexelInitOptions{}); }, "{}"},
      {"oidc with empty secret name", [] { return jsonform::Dump(OidcAuthz{}); },
       R"({"secretRef":{}})"},
      {"cron container with no commands",
       [] {
         CronJobContainerConfigs c;
         // Commands is untouched and must leave no trace; the image again comes from the nested
         // container config.
         c.ContainerConfigs.DefaultCtrConfigs.Image = "cli";
         return jsonform::Dump(c);
       },
       R"({"image":"cli"})"},
      {"cron job with empty schedule and policy, present zero limits",
       [] {
         WexelCronJob c;
         // The assignments are not in output order: the keys follow the field table, so the
         // deadline comes first. 5000000000 does not fit in 32 bits, so this row also proves that
         // the deadline is held in a wider integer. The empty schedule is left out, while false
         // and 0 are present values and stay.
         c.Suspend = false;
         c.SuccessfulJobsHistoryLimit = 0;
         c.StartingDeadlineSeconds = 5000000000;
         return jsonform::Dump(c);
       },
       R"({"startingDeadlineSeconds":5000000000,"suspend":false,"successfulJobsHistoryLimit":0})"},
      {"feature store ref with empty name", [] { return jsonform::Dump(FeatureStoreRef{}); },
       R"({"name":""})"},
      {"store variant with empty type and secret",
       [] { return jsonform::Dump(RegistryDBStorePersistence{}); },
       R"({"type":"","secretRef":{}})"},
      {"offline file variant with empty type",
       [] { return jsonform::Dump(OfflineStoreFilePersistence{}); }, "{}"},
      {"volume claim always has mountPath", [] { return jsonform::Dump(PvcConfig{}); },
       R"({"mountPath":""})"},
      {"claim to create with nothing set", [] { return jsonform::Dump(PvcCreate{}); },
       R"({"resources":{}})"},
      {"registry file cache ttl zero is written",
       [] {
         RegistryFilePersistence f;
         // Zero is a present value here, distinct from a cache lifetime that was never given.
         f.CacheTTLSeconds = 0;
         return jsonform::Dump(f);
       },
       R"({"cache_ttl_seconds":0})"},
      {"disableInitContainers false is left out",
       [] { return jsonform::Dump(FeatureStoreServices{}); }, "{}"},
      {"disableInitContainers true is written",
       [] {
         FeatureStoreServices s;
         // This field is a plain bool, so true is the one value that reaches the JSON.
         s.DisableInitContainers = true;
         return jsonform::Dump(s);
       },
       R"({"disableInitContainers":true})"},
      {"remote registry with empty host name",
       [] {
         Registry r;
         // emplace() creates the remote block and returns a reference to it, so the host name can
         // be set in the same statement. The empty name must still be written.
         r.Remote.emplace().Hostname = "";
         return Encode(r);
       },
       R"({"remote":{"hostname":""}})"},
      {"remote tls always names its config map and cert",
       [] { return jsonform::Dump(TlsRemoteRegistryConfigs{}); },
       R"({"configMapRef":{},"certName":""})"},
  };
  for (const auto& c : cases) {
    // Set before encode() runs, so a failure is reported with the name of its row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// The same Registry is decoded into four times without a reset, so each step also relies on Decode
// replacing what the step before left behind.
TEST(DecodeRegistry, TellsPresenceApartFromEmptiness) {
  Registry r;
  ASSERT_FALSE(Decode("{}", &r));
  EXPECT_FALSE(r.Local.has_value());
  EXPECT_FALSE(r.Remote.has_value());

  ASSERT_FALSE(Decode(R"({"remote":{}})", &r));
  ASSERT_TRUE(r.Remote.has_value());
  // Equality with a default config means that the block is present while its host name, reference
  // and TLS settings are all absent.
  EXPECT_EQ(*r.Remote, RemoteRegistryConfig{});

  ASSERT_FALSE(Decode(R"({"remote":{"hostname":""}})", &r));
  // The && keeps the second test from dereferencing an empty optional, and ASSERT ends the test
  // before the line below could do so.
  ASSERT_TRUE(r.Remote && r.Remote->Hostname);
  EXPECT_EQ(*r.Remote->Hostname, "");
  EXPECT_EQ(Encode(r), R"({"remote":{"hostname":""}})");

  // A null counts as an absent key. Hostname held "" from the step before, so finding it
  // disengaged shows that null clears it and does not become an empty string.
  ASSERT_FALSE(Decode(R"({"remote":{"hostname":null,"wexelRef":{"name":"up"}},"local":null})", &r));
  EXPECT_FALSE(r.Local.has_value());
  ASSERT_TRUE(r.Remote && r.Remote->WexelRef);
  EXPECT_FALSE(r.Remote->Hostname.has_value());
  EXPECT_EQ(r.Remote->WexelRef->Name, "up");
}

TEST(DecodeFeatureStore, ResourceWithoutStatusHasEmptyStatus) {
  FeatureStore fs;
  // A leftover value that must be gone after decoding JSON without a status: Decode replaces the
  // object and does not merge into it.
  fs.Status.Phase = "stale";
  ASSERT_FALSE(Decode(R"({"metadata":{"name":"a"},"spec":{"wexelProject":"p"}})", &fs));
  EXPECT_EQ(fs.ObjectMeta.Name, "a");
  EXPECT_EQ(fs.Spec.WexelProject, "p");
  EXPECT_EQ(fs.Status, FeatureStoreStatus{});
  EXPECT_TRUE(fs.Status.Conditions.empty());
  EXPECT_EQ(fs.Status.Applied, FeatureStoreSpec{});
}

TEST(DecodeFeatureStore, EnvPresentEmptyDiffersFromAbsent) {
  FeatureStore fs;
  ASSERT_FALSE(Decode(
      R"({"spec":{"services":{"ui":{"env":[]},"offlineStore":{"server":{"image":"i"}}}}})", &fs));
  // The arrows need engaged optionals; the JSON above names services and ui, and a successful
  // decode has filled both.
  const auto& ui = fs.Spec.Services->UI->ContainerConfigs.OptionalCtrConfigs;
  ASSERT_TRUE(ui.Env.has_value());
  EXPECT_TRUE(ui.Env->empty());
  EXPECT_FALSE(fs.Spec.Services->OfflineStore->Server->ContainerConfigs.OptionalCtrConfigs.Env);
  // Looks for the fragment alone, since the rest of the text is not the point here. The full
  // encoding is printed when it is missing.
  EXPECT_EQ(Encode(fs).find(R"("ui":{"env":[]})") != std::string::npos, true) << Encode(fs);
}

// Decodes one document with extra keys and one without, then compares the results. The extras sit
// at the top level, in nested blocks and inside an array element, and have number, array, object,
// boolean and string values.
TEST(DecodeFeatureStore, SkipsUnknownKeysAtEveryLevel) {
  const char* withExtras = R"({
    "x": 1, "kind": "FeatureStore",
    "metadata": {"name": "a"},
    "spec": {"wexelProject": "p", "future": [1, 2],
      "services": {"extra": {}, "registry": {"remote": {"hostname": "h", "port": 1}, "mirror": true},
        "ui": {"image": "i", "sidecars": [{"a": 1}]}},
      "cronJob": {"containerConfigs": {"commands": ["c"], "shell": "sh"}, "jitter": "1m"}},
    "status": {"phase": "Ready", "observedGeneration": 2,
      "conditions": [{"type": "Ready", "status": "True", "severity": "Info"}],
      "serviceHostnames": {"ui": "u", "grafana": "g"}}
  })";
  // The same resource with the unknown keys taken out. A known key added to one text has to be
  // added to the other too, or the comparison fails.
  const char* plain = R"({
    "kind": "FeatureStore",
    "metadata": {"name": "a"},
    "spec": {"wexelProject": "p",
      "services": {"registry": {"remote": {"hostname": "h"}}, "ui": {"image": "i"}},
      "cronJob": {"containerConfigs": {"commands": ["c"]}}},
    "status": {"phase": "Ready", "conditions": [{"type": "Ready", "status": "True"}],
      "serviceHostnames": {"ui": "u"}}
  })";
  FeatureStore a, b;
  ASSERT_FALSE(Decode(withExtras, &a));
  ASSERT_FALSE(Decode(plain, &b));
  EXPECT_EQ(a, b);
}

// An input for a FeatureStore and the complete message expected from it.
struct ErrorCase {
  const char* json;
  const char* want;
};

TEST(DecodeFeatureStore, FailsOnWrongTypesWithKeyPath) {
  // Paths join keys with dots and put array positions in brackets, counted from zero; an error at
  // the root has no path prefix. The limits are tested one step outside: 2147483648 is one above
  // the 32-bit maximum and -2147483649 one below the minimum. 1.5 fails as fractional, whereas
  // 1e10 is a whole number and fails on range instead, printed as 10000000000.0.
  const ErrorCase cases[] = {
      {R"({"spec":{"services":{"registry":{"remote":{"hostname":42}}}}})",
       "spec.services.registry.remote.hostname: expected string, got number"},
      {R"({"spec":"credit"})", "spec: expected object, got string"},
      {R"({"status":{"conditions":"True"}})", "status.conditions: expected array, got string"},
      {R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"status":true}]}})",
       "status.conditions[1].status: expected string, got boolean"},
      {R"({"metadata":{"labels":{"app":1}}})", "metadata.labels.app: expected string, got number"},
      {R"({"spec":{"services":{"ui":{"env":[1]}}}})",
       "spec.services.ui.env[0]: expected object, got number"},
      {R"({"spec":{"services":{"registry":{"local":{"server":{"image":["i"]}}}}}})",
       "spec.services.registry.local.server.image: expected string, got array"},
      {R"({"spec":{"services":{"disableInitContainers":"true"}}})",
       "spec.services.disableInitContainers: expected boolean, got string"},
      {R"({"spec":{"wexelProjectDir":{"git":{"configs":[]}}}})",
       "spec.wexelProjectDir.git.configs: expected object, got array"},
      {R"({"spec":{"cronJob":{"successfulJobsHistoryLimit":2147483648}}})",
       "spec.cronJob.successfulJobsHistoryLimit: value 2147483648 out of range for 32-bit "
       "integer"},
      {R"({"spec":{"cronJob":{"failedJobsHistoryLimit":-2147483649}}})",
       "spec.cronJob.failedJobsHistoryLimit: value -2147483649 out of range for 32-bit integer"},
      {R"({"spec":{"cronJob":{"startingDeadlineSeconds":9223372036854775808}}})",
       "spec.cronJob.startingDeadlineSeconds: value 9223372036854775808 out of range for 64-bit "
       "integer"},
      {R"({"status":{"applied":{"cronJob":{"jobSpec":{"parallelism":1.5}}}}})",
       "status.applied.cronJob.jobSpec.parallelism: expected integer, got fractional number 1.5"},
      {R"({"spec":{"cronJob":{"jobSpec":{"backoffLimit":"6"}}}})",
       "spec.cronJob.jobSpec.backoffLimit: expected integer, got string"},
      {R"({"spec":{"services":{"registry":{"local":{"persistence":{"file":{"cache_ttl_seconds":1e10}}}}}}})",
       "spec.services.registry.local.persistence.file.cache_ttl_seconds: value 10000000000.0 out "
       "of range for 32-bit integer"},
      {"[]", "expected object, got array"},
      {R"("FeatureStore")", "expected object, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    FeatureStore fs;
    text::Error err = Decode(c.json, &fs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(DecodeFeatureStore, InvalidJsonFailsAndLeavesTargetUnchanged) {
  FeatureStore fs;
  fs.ObjectMeta.Name = "kept";
  // Empty text, an unclosed object, valid JSON followed by other text, and valid JSON with a wrong
  // type. The last one parses, so it shows that a failure during field decoding leaves the target
  // alone as well.
  for (const char* bad : {"", "{", R"({"spec":{}} trailing)", R"({"spec":{"wexelProject":1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Decode(bad, &fs));
    EXPECT_EQ(fs.ObjectMeta.Name, "kept");
  }
  text::Error err = Decode("{", &fs);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. What
  // follows the prefix is left open.
  EXPECT_EQ(err.Message().rfind("invalid JSON: ", 0), 0u) << err.Message();
}

TEST(DecodeFeatureStoreList, PathNamesTheItem) {
  FeatureStoreList list;
  // The first item is an empty object and decodes without error, so the failure belongs to index
  // 1.
  text::Error err = Decode(R"({"items":[{},{"spec":{"wexelProject":1}}]})", &list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "items[1].spec.wexelProject: expected string, got number");
}

TEST(RoundTrip, FullResourceSetsEveryKeyAndWritesItBackInOrder) {
  std::string fixture = testing_fixture::FullFeatureStoreText();
  FeatureStore fs;
  ASSERT_FALSE(Decode(fixture, &fs));
  std::vector<std::string> unset;
  // Gathers the fields that the fixture failed to fill. Without this check a new field missing
  // from the fixture would pass the round trip unnoticed, being absent on both sides.
  testing_fixture::CollectUnset(fs, "", &unset);
  EXPECT_TRUE(unset.empty()) << "fixture leaves unset: " << ::testing::PrintToString(unset);

  // Declaration order: the fixture is written in table order, so the texts agree.
  EXPECT_EQ(Encode(fs), nlohmann::ordered_json::parse(fixture).dump());
  // nlohmann::json sorts object keys, so this comparison ignores order. If the one above fails and
  // this one holds, the difference is in key order alone.
  EXPECT_EQ(nlohmann::json::parse(Encode(fs)), nlohmann::json::parse(fixture));

  FeatureStore again;
  // Goes through the entry point for already parsed JSON. Its keys arrive sorted, so the result
  // must not depend on their order.
  ASSERT_FALSE(DecodeJSON(nlohmann::json::parse(Encode(fs)), &again));
  EXPECT_EQ(again, fs);
}

TEST(RoundTrip, ListOfItemsAndRegistryBlock) {
  FeatureStore fs = testing_fixture::FullFeatureStore();
  FeatureStoreList list;
  list.TypeMeta = {"FeatureStoreList", "wexel.dev/v1"};
  list.ListMeta.ResourceVersion = "9";
  list.ListMeta.Continue = "c";
  list.ListMeta.RemainingItemCount = 7;
  // Full, empty and full again: the empty item in the middle must neither vanish nor pick up
  // values from its neighbours. The items are copies, so renaming the third leaves the first as it
  // was.
  list.Items = {fs, FeatureStore{}, fs};
  list.Items[2].ObjectMeta.Name = "third";

  FeatureStoreList decoded;
  ASSERT_FALSE(Decode(Encode(list), &decoded));
  EXPECT_EQ(decoded, list);

  Registry reg;
  // The registry block is encoded and decoded by itself, without the resource around it.
  ASSERT_FALSE(Decode(EncodeJSON(*fs.Spec.Services->Registry).dump(), &reg));
  EXPECT_EQ(reg, *fs.Spec.Services->Registry);
}

}  // namespace
}  // namespace v1
