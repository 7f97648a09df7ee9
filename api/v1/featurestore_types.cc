/*
 * Binds the jsonform templates to the three types that can stand at the root of a document:
 * FeatureStore, FeatureStoreList and Registry. Text goes through Parse and Dump, already parsed
 * values through FromJSON and ToJSON. These functions add no logic, so a change of wire format
 * belongs in the records' JsonFields tables.
 */
#include "api/v1/featurestore_types.h"

namespace v1 {

text::Error Decode(std::string_view json, FeatureStore* out) { return jsonform::Parse(json, out); }
text::Error Decode(std::string_view json, FeatureStoreList* out) {
  return jsonform::Parse(json, out);
}
// Lets a registry block be decoded by itself, without a FeatureStore around it; key paths in
// errors then start at the registry.
text::Error Decode(std::string_view json, Registry* out) { return jsonform::Parse(json, out); }

text::Error DecodeJSON(const nlohmann::json& json, FeatureStore* out) {
  return jsonform::FromJSON(json, out);
}
text::Error DecodeJSON(const nlohmann::json& json, FeatureStoreList* out) {
  return jsonform::FromJSON(json, out);
}
text::Error DecodeJSON(const nlohmann::json& json, Registry* out) {
  return jsonform::FromJSON(json, out);
}

std::string Encode(const FeatureStore& fs) { return jsonform::Dump(fs); }
std::string Encode(const FeatureStoreList& list) { return jsonform::Dump(list); }
std::string Encode(const Registry& registry) { return jsonform::Dump(registry); }

nlohmann::ordered_json EncodeJSON(const FeatureStore& fs) { return jsonform::ToJSON(fs); }
nlohmann::ordered_json EncodeJSON(const FeatureStoreList& list) { return jsonform::ToJSON(list); }
nlohmann::ordered_json EncodeJSON(const Registry& registry) { return jsonform::ToJSON(registry); }

}  // namespace v1
