// The resource files the suite applies are ours: decode each one the way the
// cluster would see it and pin the names and blocks the scenarios rely on.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/v1/featurestore_types.h"
#include "api/v1/groupversion_info.h"
#include "test/utils/operator_under_test.h"

namespace {

using nlohmann::json;

// The compiler may record this file's path relative to the build directory,
// so the root comes from the build, not from source_location.
std::string RepoRoot() { return E2E_REPO_ROOT; }

// Plain scalars get the YAML 1.2 core types; quoted ones stay strings, which is
// how the API server reads a manifest.
json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const YAML::Node& item : node) out.push_back(ToJson(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      // Keys are read as strings whatever they look like, since a JSON object has no other kind: a
      // plain `5432:` becomes "5432". If a key were repeated, the assignment would let the later
      // value replace the earlier.
      for (const auto& kv : node) out[kv.first.as<std::string>()] = ToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string s = node.Scalar();
  // yaml-cpp tags a quoted or block scalar "!" and an untagged plain one "?". This test has to
  // come before the conversions below: a quoted "true" leaves here as text, while a plain true
  // goes on to become a boolean.
  if (node.Tag() == "!") return s;  // quoted
  if (s == "true") return true;
  if (s == "false") return false;
  if (s == "null" || s == "~") return nullptr;
  // The empty check matters because find_first_not_of also returns npos for "", and stoll throws
  // on it. Plain 6379 passes and becomes an integer; 1.5 has a dot, which is outside the set, and
  // stays a string.
  if (!s.empty() && s.find_first_not_of("-0123456789") == std::string::npos) {
    return std::stoll(s);
  }
  return s;
}

// Splits a file into its YAML documents and converts each through ToJson, keeping file order.
// `relPath` is taken from the repository root; a file that cannot be opened makes yaml-cpp throw,
// which GoogleTest reports as a failure of the running test.
std::vector<json> LoadDocs(std::string_view relPath) {
  std::vector<json> docs;
  for (const YAML::Node& doc : YAML::LoadAllFromFile(RepoRoot() + "/" + std::string(relPath))) {
    // An empty document, such as a trailing `---` leaves behind, is dropped here: as JSON null it
    // would make the later value() calls throw.
    if (!doc.IsNull()) docs.push_back(ToJson(doc));
  }
  return docs;
}

// Decodes the FeatureStore documents of a file into the API type and passes over the other kinds.
// A decode error is recorded without stopping, and the object is still appended, so the caller's
// size check counts documents and not successful decodes.
std::vector<v1::FeatureStore> FeatureStores(std::string_view relPath) {
  std::vector<v1::FeatureStore> out;
  for (const json& doc : LoadDocs(relPath)) {
    if (doc.value("kind", "") != "FeatureStore") continue;
    v1::FeatureStore fs;
    text::Error err = v1::DecodeJSON(doc, &fs);
    EXPECT_FALSE(err) << relPath << ": " << err.Message();
    out.push_back(fs);
  }
  return out;
}

// Returns the first document with this kind and name, or null. The pointer leads into `docs`, so
// the vector has to outlive it and stay unchanged. Metadata is read after the kind has matched,
// and a document of that kind must have it, since operator[] on a const json cannot add a missing
// key.
const json* Find(const std::vector<json>& docs, std::string_view kind, std::string_view name) {
  for (const json& d : docs) {
    if (d.value("kind", "") == kind && d["metadata"].value("name", "") == name) return &d;
  }
  return nullptr;
}

const std::string_view kAllFiles[] = {utils::kDefaultFeatureStoreYaml,
                                      utils::kRemoteRegistryFeatureStoreYaml, utils::kPostgresYaml,
                                      utils::kRedisYaml, utils::kWexelYaml};

// Applied with "-n <namespace>": a namespace in a file would send it elsewhere
// (kubectl refuses the mismatch).
TEST(TestData, EveryDocumentIsANamespacelessManifest) {
  for (std::string_view file : kAllFiles) {
    SCOPED_TRACE(file);
    const std::vector<json> docs = LoadDocs(file);
    // Without this an empty file would pass, as the loop below would have nothing to check.
    ASSERT_FALSE(docs.empty());
    for (const json& d : docs) {
      EXPECT_TRUE(d.contains("apiVersion") && d.contains("kind")) << d.dump();
      EXPECT_FALSE(d["metadata"].value("name", "").empty()) << d.dump();
      EXPECT_FALSE(d["metadata"].contains("namespace")) << d.dump();
      if (d["kind"] == "FeatureStore") {
        EXPECT_EQ(d["apiVersion"], v1::kAPIVersion);
      }
    }
  }
}

TEST(TestData, DefaultFeatureStoreServesEverythingWithALocalRegistry) {
  const auto stores = FeatureStores(utils::kDefaultFeatureStoreYaml);
  ASSERT_EQ(stores.size(), 1u);
  const v1::FeatureStore& fs = stores[0];
  EXPECT_EQ(fs.ObjectMeta.Name, utils::kDefaultFeatureStoreName);
  ASSERT_TRUE(fs.Spec.Services.has_value());
  const v1::FeatureStoreServices& s = *fs.Spec.Services;
  // One Service each for "-offline", "-online", "-ui" and, local, "-registry".
  EXPECT_TRUE(s.OfflineStore && s.OfflineStore->Server);
  EXPECT_TRUE(s.OnlineStore && s.OnlineStore->Server);
  EXPECT_TRUE(s.UI.has_value());
  // ASSERT and not EXPECT: the next line dereferences the optional, so the test has to stop here
  // when it is empty.
  ASSERT_TRUE(s.Registry.has_value());
  EXPECT_TRUE(s.Registry->Local && s.Registry->Local->Server);
  EXPECT_FALSE(s.Registry->Remote.has_value());
}

TEST(TestData, RemoteFeatureStoreUsesTheDefaultOnesRegistry) {
  const auto stores = FeatureStores(utils::kRemoteRegistryFeatureStoreYaml);
  ASSERT_EQ(stores.size(), 1u);
  const v1::FeatureStore& fs = stores[0];
  EXPECT_EQ(fs.ObjectMeta.Name, utils::kRemoteFeatureStoreName);
  ASSERT_TRUE(fs.Spec.Services && fs.Spec.Services->Registry);
  const v1::Registry& reg = *fs.Spec.Services->Registry;
  EXPECT_FALSE(reg.Local.has_value());
  ASSERT_TRUE(reg.Remote && reg.Remote->WexelRef);
  EXPECT_EQ(reg.Remote->WexelRef->Name, utils::kDefaultFeatureStoreName);
  // The namespace has to be spelled out, because the remote store is applied in a namespace of its
  // own, away from the default store.
  EXPECT_EQ(reg.Remote->WexelRef->Namespace, utils::kTestNamespace);
  EXPECT_TRUE(fs.Spec.Services->OfflineStore && fs.Spec.Services->OnlineStore &&
              fs.Spec.Services->UI);
}

TEST(TestData, CreditScoringStoreMatchesTheWorkflowChecks) {
  const auto stores = FeatureStores(utils::kWexelYaml);
  ASSERT_EQ(stores.size(), 1u);
  const v1::FeatureStore& fs = stores[0];
  EXPECT_EQ(fs.ObjectMeta.Name, "credit-scoring");
  EXPECT_EQ(fs.Spec.WexelProject, "credit_scoring_local");
  ASSERT_TRUE(fs.Spec.WexelProjectDir && fs.Spec.WexelProjectDir->Git);
  EXPECT_FALSE(fs.Spec.WexelProjectDir->Git->URL.empty());

  ASSERT_TRUE(fs.Spec.Services);
  const v1::FeatureStoreServices& s = *fs.Spec.Services;
  ASSERT_TRUE(s.OfflineStore && s.OfflineStore->Persistence &&
              s.OfflineStore->Persistence->FilePersistence);
  EXPECT_EQ(s.OfflineStore->Persistence->FilePersistence->Type, "duckdb");
  ASSERT_TRUE(s.OnlineStore && s.OnlineStore->Persistence &&
              s.OnlineStore->Persistence->DBPersistence);
  EXPECT_EQ(s.OnlineStore->Persistence->DBPersistence->Type, "redis");
  ASSERT_TRUE(s.Registry && s.Registry->Local && s.Registry->Local->Persistence &&
              s.Registry->Local->Persistence->DBPersistence);
  EXPECT_EQ(s.Registry->Local->Persistence->DBPersistence->Type, "sql");

  // Every store configuration it names is a Secret of the same file.
  const std::vector<json> docs = LoadDocs(utils::kWexelYaml);
  // Both references are checked for both keys, "redis" and "sql", the same words as the store
  // types pinned above. If they name one Secret, it is simply checked twice.
  for (const std::string& secret :
       {s.OnlineStore->Persistence->DBPersistence->SecretRef.Name,
        s.Registry->Local->Persistence->DBPersistence->SecretRef.Name}) {
    SCOPED_TRACE(secret);
    const json* doc = Find(docs, "Secret", secret);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE((*doc)["stringData"].contains("redis") && (*doc)["stringData"].contains("sql"));
  }

  // The two commands exactly as the CronJob check compares them, '%' and all.
  ASSERT_TRUE(fs.Spec.CronJob && fs.Spec.CronJob->ContainerConfigs);
  EXPECT_EQ(fs.Spec.CronJob->ContainerConfigs->Commands,
            (std::vector<std::string>{
                "wexel apply", "wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')"}));
}

TEST(TestData, BackingServicesAreDeploymentsWithServices) {
  for (auto [file, name] :
       {std::pair{utils::kPostgresYaml, "postgres"}, std::pair{utils::kRedisYaml, "redis"}}) {
    SCOPED_TRACE(name);
    const std::vector<json> docs = LoadDocs(file);
    EXPECT_NE(Find(docs, "Deployment", name), nullptr);
    EXPECT_NE(Find(docs, "Service", name), nullptr);
  }
}

// psql connects as "wexel" to "wexel" with no password argument; the password
// reaches the pod only from the Secret, never from a command or an argument.
TEST(TestData, PostgresCredentialsComeFromItsSecret) {
  const std::vector<json> docs = LoadDocs(utils::kPostgresYaml);
  const json* secret = Find(docs, "Secret", "postgres-secret");
  ASSERT_NE(secret, nullptr);
  const json& data = (*secret)["stringData"];
  EXPECT_EQ(data.value("POSTGRES_USER", ""), "wexel");
  EXPECT_EQ(data.value("POSTGRES_DB", ""), "wexel");
  const std::string password = data.value("POSTGRES_PASSWORD", "");
  // An empty password would be found at position 0 of any text, and the searches below would fail
  // for the wrong reason.
  ASSERT_FALSE(password.empty());

  const json* deployment = Find(docs, "Deployment", "postgres");
  ASSERT_NE(deployment, nullptr);
  for (const json& c : (*deployment)["spec"]["template"]["spec"]["containers"]) {
    // dump() turns the whole array into text, so the password is also found inside a longer
    // argument. A container without the field falls back to [] and passes; an env entry that
    // merely names the Secret passes too.
    EXPECT_EQ(c.value("command", json::array()).dump().find(password), std::string::npos);
    EXPECT_EQ(c.value("args", json::array()).dump().find(password), std::string::npos);
    EXPECT_EQ(c.value("env", json::array()).dump().find(password), std::string::npos);
  }
  for (const json& d : LoadDocs(utils::kWexelYaml)) {
    EXPECT_EQ(d.dump().find(password), std::string::npos) << "password copied into wexel.yaml";
  }
}

}  // namespace
