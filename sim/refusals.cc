/*
 * Turns the model's refusal codes into the messages users read. Both functions are pure: they map
 * a code and the names involved to text, and give an empty string when nothing was refused.
 */
#include "sim/refusals.h"

#include <fmt/format.h>

#include "pkg/text/text.h"

namespace sim {

std::string ApplyRefusalCause(const ApplyResult& r) {
  // With no default case, a compiler can warn when a new refusal lacks its message; the return
  // after the switch covers values outside the enum.
  switch (r.refusal) {
    case ApplyRefusal::kNone:
      return "";
    case ApplyRefusal::kNotAnObject:
      return "error validating data: the document is not an object";
    case ApplyRefusal::kNoMatch:
      return fmt::format("no matches for kind {} in version {}", text::Quote(r.kind),
                         text::Quote(r.apiVersion));
    case ApplyRefusal::kNameMissing:
      return "error validating data: ValidationError(metadata): name is required";
    // The object's namespace appears twice, quoted in the sentence but bare inside the flag, so
    // the flag can be copied as it stands.
    case ApplyRefusal::kNamespaceMismatch:
      return fmt::format(
          "the namespace from the provided object {} does not match the namespace {}. You must "
          "pass '--namespace={}' to perform this operation.",
          text::Quote(r.objectNamespace), text::Quote(r.askedNamespace), r.objectNamespace);
    case ApplyRefusal::kNamespaceMissing:
      return fmt::format("namespaces {} not found", text::Quote(r.objectNamespace));
  }
  return "";
}

std::string CronJobRefusalCause(CronJobRefusal why, std::string_view cronJob,
                                std::string_view job) {
  switch (why) {
    case CronJobRefusal::kNone:
      return "";
    case CronJobRefusal::kNoCronJob:
      return fmt::format("from must be an existing cronjob: cronjobs.batch {} not found",
                         text::Quote(cronJob));
    case CronJobRefusal::kJobExists:
      return fmt::format("failed to create job: jobs.batch {} already exists", text::Quote(job));
  }
  return "";
}

}  // namespace sim
