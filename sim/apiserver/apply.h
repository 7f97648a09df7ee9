// Field managers and server-side apply, as a real server keeps them: every
// write records which manager (the request's fieldManager, else its client's
// name) set which fields, and an apply (`kubectl apply --server-side`, PATCH
// as application/apply-patch+yaml) merges the fields it gives into the object,
// drops those its manager applied before and no longer gives (when nobody
// else owns them), and refuses with 409 to change a field another manager
// owns unless forced. The record lives in the object's simulator notes and is
// shown as metadata.managedFields.
//
// Example:
//   Result<Applied> a = Apply(live, notes, config, "kubectl", false, "apps/v1", nowMs);
//   if (!a) return a.Error();   // 409 Conflict naming the fields and their managers
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"

namespace sim::api {

// The manager a write is recorded under: ?fieldManager=, else the client's
// name from its User-Agent ("kubectl/v1.33.1 (linux/amd64) ..." -> "kubectl").
std::string FieldManager(const Request& req);

// The notes of an object after `manager` wrote it with an ordinary write
// (create, update or patch): it owns every field that changed from `before`
// (null for a create) to `after`, which no other manager owns any longer, and
// fields `after` lacks leave every manager.
nlohmann::json RecordUpdate(nlohmann::json notes, const std::string& manager,
                            const nlohmann::json& before, const nlohmann::json& after,
                            const std::string& apiVersion, int64_t nowMs);

struct Applied {
  nlohmann::json object;  // the live object with the configuration applied
  nlohmann::json notes;   // its managers afterwards
};

// Applies `config` as `manager` to `live` (null when the object does not exist
// yet, which the apply then creates). 409 Conflict when the apply changes a
// field another manager owns and `force` is false; with `force` the field
// changes hands.
Result<Applied> Apply(const nlohmann::json& live, nlohmann::json notes,
                      const nlohmann::json& config, const std::string& manager, bool force,
                      const std::string& apiVersion, int64_t nowMs);

// metadata.managedFields for the object with these notes; empty when none.
nlohmann::json ManagedFields(const nlohmann::json& notes);
// The notes with the managers a writer set as metadata.managedFields (as
// kubectl does when it hands a client-side apply's fields to server-side apply).
nlohmann::json AdoptManagedFields(nlohmann::json notes, const nlohmann::json& managedFields);

}  // namespace sim::api
