// The words both front ends give for the model's refusals. The API server
// imitates the same messages the kubectl imitation prints, so the wording is
// shared here rather than held by the model, which only returns the reason.
//
// Example:
//   sim::ApplyResult r = cluster.Apply(manifest, "demo", now);
//   if (r.refusal != sim::ApplyRefusal::kNone) print("error: " + sim::ApplyRefusalCause(r));
#pragma once

#include <string>
#include <string_view>

#include "sim/model/cluster.h"

namespace sim {

// Why the cluster refused a manifest, without the frame ("error: ...",
// "Error from server ...") the caller sets it in; "" when applied.
std::string ApplyRefusalCause(const ApplyResult& r);

// Why a Job could not be made from a CronJob; "" when it was.
std::string CronJobRefusalCause(CronJobRefusal why, std::string_view cronJob, std::string_view job);

}  // namespace sim
