// The CustomResourceDefinition that serves FeatureStore on a real cluster, built from
// the records' own field tables (see pkg/jsonform/schema.h), so what the API server
// validates and prunes is exactly what the records read and write: the names, the
// status subresource and the printer columns that `kubectl get wexel` shows.
//
// Example:
//   std::string manifest = v1::CustomResourceDefinition().dump(2);
//   // kubectl apply -f - < manifest
#pragma once

#include <nlohmann/json.hpp>

namespace v1 {

// The apiextensions.k8s.io/v1 object, keys in the order a reader expects them.
nlohmann::ordered_json CustomResourceDefinition();

// The openAPIV3Schema of the served version alone: apiVersion, kind, metadata,
// spec and status, with spec.wexelProject required.
nlohmann::ordered_json FeatureStoreSchema();

}  // namespace v1
