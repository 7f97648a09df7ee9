/*
 * Builds the FeatureStore CustomResourceDefinition as one ordered JSON object. The spec and status
 * schemas are generated from the records' field tables, so a field added there reaches the
 * manifest without an edit here. FeatureStoreSchema wraps them in the resource's outer object, and
 * CustomResourceDefinition embeds the result in its single version.
 */
#include "api/v1/crd.h"

#include <string>

#include "api/v1/featurestore_types.h"
#include "api/v1/groupversion_info.h"
#include "pkg/jsonform/schema.h"

namespace v1 {

using json = nlohmann::ordered_json;

json FeatureStoreSchema() {
  json string = {{"type", "string"}};
  return {{"type", "object"},
          {"properties",
           {{"apiVersion", string},
            {"kind", string},
            // The API server owns metadata's schema; a CRD may only say it is an object.
            {"metadata", {{"type", "object"}}},
            {"spec", jsonform::Schema<FeatureStoreSpec>()},
            {"status", jsonform::Schema<FeatureStoreStatus>()}}},
          {"required", json::array({"spec"})}};
}

json CustomResourceDefinition() {
  // Dropping the last letter turns "featurestores" into "featurestore", which works just for
  // plurals formed with a single added letter. plural is declared first because singular reads it.
  std::string plural(kPlural), singular = plural.substr(0, plural.size() - 1);
  json columns = json::array({
      {{"name", "Status"}, {"type", "string"}, {"jsonPath", ".status.phase"}},
      {{"name", "Age"}, {"type", "date"}, {"jsonPath", ".metadata.creationTimestamp"}},
  });
  json version = {{"name", kVersion},
                  {"served", true},
                  {"storage", true},
                  {"schema", {{"openAPIV3Schema", FeatureStoreSchema()}}},
                  {"subresources", {{"status", json::object()}}},
                  {"additionalPrinterColumns", columns}};
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", kFeatureStoresResource}}},
          {"spec",
           {{"group", kGroup},
            {"names",
             {{"kind", kKind},
              {"listKind", kListKind},
              {"plural", kPlural},
              {"singular", singular},
              {"shortNames", json::array({kShortName})}}},
            {"scope", "Namespaced"},
            {"versions", json::array({version})}}}};
}

}  // namespace v1
