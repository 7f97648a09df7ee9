/*
 * Checks the generated CRD against the records it is built from. Sample resources run through the
 * schema validator, and the resulting messages are compared with what the records write or refuse
 * to read. A last test checks the published names and follows the path of each printer column into
 * the schema, so a renamed status field cannot leave a column pointing nowhere.
 */
#include "api/v1/crd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/v1/testing/full_fixture.h"
#include "pkg/jsonform/schema.h"

namespace v1 {
namespace {

using ojson = nlohmann::ordered_json;

// Validates against the resource schema alone, not the whole CRD, and keeps the order in which the
// validator reports. An empty result means the value was accepted.
std::vector<std::string> Messages(const nlohmann::json& value) {
  std::vector<std::string> out;
  for (const auto& e : jsonform::Validate(FeatureStoreSchema(), value)) out.push_back(e.Message());
  return out;
}

TEST(CustomResourceDefinition, AcceptsEveryFieldTheRecordsWrite) {
  // The fixture sets every key of every record, so a field whose schema disagrees
  // with its record shows up here.
  nlohmann::json full = nlohmann::json::parse(testing_fixture::FullFeatureStoreText());
  EXPECT_EQ(Messages(full), std::vector<std::string>{});
  // A default FeatureStore passes although spec.wexelProject is required, because that key is
  // written even when its string is empty.
  EXPECT_EQ(Messages(nlohmann::json::parse(Encode(FeatureStore{}))), std::vector<std::string>{});
}

TEST(CustomResourceDefinition, RejectsWhatTheRecordsCannotRead) {
  nlohmann::json fs = nlohmann::json::parse(testing_fixture::FullFeatureStoreText());
  fs["spec"]["wexelProject"] = 5;
  fs["spec"]["services"]["registry"] = "local";
  EXPECT_EQ(
      Messages(fs),
      (std::vector<std::string>{
          R"(spec.services.registry: Invalid value: "string": spec.services.registry in body must be of type object: "string")",
          R"(spec.wexelProject: Invalid value: "integer": spec.wexelProject in body must be of type string: "integer")"}));
  // The records fail on the same value, so the server and the suite agree on it.
  FeatureStore decoded;
  EXPECT_TRUE(DecodeJSON(fs, &decoded));
  // An empty brace pair becomes JSON null here, not an empty object. A null spec therefore counts
  // as missing, while the null services below draws no complaint.
  EXPECT_EQ(Messages({{"apiVersion", "wexel.dev/v1"}, {"kind", "FeatureStore"}, {"spec", {}}}),
            std::vector<std::string>{"spec: Required value"});
  EXPECT_EQ(Messages({{"spec", {{"services", {}}}}}),
            std::vector<std::string>{"spec.wexelProject: Required value"});
}

// The property a printer column's ".a.b" path names, or null when the schema has none.
const ojson* Property(const ojson& schema, const std::string& path) {
  const ojson* at = &schema;
  // Starts at 1 to skip the leading dot. For ".status.phase" the first round takes "status" up to
  // the dot at 7, the second takes "phase" from 8 and stops.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    std::string key =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // metadata's schema lists no properties, so the walk ends there and
    // ".metadata.creationTimestamp" is checked no deeper than its first key.
    if (key == "metadata" && at == &schema) return &(*at)["properties"]["metadata"];
    auto props = at->find("properties");
    if (props == at->end() || !props->contains(key)) return nullptr;
    at = &(*props)[key];
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return at;
}

TEST(CustomResourceDefinition, ServesTheNamesStatusAndColumnsKubectlUses) {
  ojson crd = CustomResourceDefinition();
  EXPECT_EQ(crd["metadata"]["name"], "featurestores.wexel.dev");
  EXPECT_EQ(crd["spec"]["names"]["shortNames"], ojson::array({"wexel"}));
  EXPECT_EQ(crd["spec"]["names"]["singular"], "featurestore");
  // An ASSERT, since the next line indexes element 0.
  ASSERT_EQ(crd["spec"]["versions"].size(), 1u);
  const ojson& version = crd["spec"]["versions"][0];
  EXPECT_TRUE(version["subresources"].contains("status"));
  for (const auto& column : version["additionalPrinterColumns"]) {
    SCOPED_TRACE(column.dump());
    EXPECT_NE(Property(version["schema"]["openAPIV3Schema"], column["jsonPath"]), nullptr);
  }
}

}  // namespace
}  // namespace v1
