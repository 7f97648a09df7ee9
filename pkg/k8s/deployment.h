// The slice of a Kubernetes Deployment that the availability wait reads: the type
// and status of each status condition. Every other key is skipped.
//
// Example:
//   k8s::Deployment d;
//   if (text::Error err = k8s::DecodeDeployment(out, &d)) return err;
//   for (const auto& c : d.Status.Conditions) if (c.Type == "Available") ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/jsonform/jsonform.h"
#include "pkg/text/error.h"

namespace k8s {

struct DeploymentCondition {
  std::string Type;
  std::string Status;
  std::string Reason;
  std::string Message;

  bool operator==(const DeploymentCondition&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<DeploymentCondition>) {
  using R = DeploymentCondition;
  return jsonform::Fields(
      jsonform::Always("type", &R::Type), jsonform::Always("status", &R::Status),
      jsonform::IfNonEmpty("reason", &R::Reason), jsonform::IfNonEmpty("message", &R::Message));
}

struct DeploymentStatus {
  std::vector<DeploymentCondition> Conditions;

  bool operator==(const DeploymentStatus&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<DeploymentStatus>) {
  return jsonform::Fields(jsonform::IfNonEmpty("conditions", &DeploymentStatus::Conditions));
}

struct Deployment {
  DeploymentStatus Status;

  bool operator==(const Deployment&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<Deployment>) {
  return jsonform::Fields(jsonform::Always("status", &Deployment::Status));
}

// Decodes `kubectl get deployment -o json` output. Malformed JSON fails with
// "invalid JSON: ..."; a wrong type fails with its key path, e.g.
// "status.conditions[0].type: expected string, got number". On failure *out is
// left unchanged.
text::Error DecodeDeployment(std::string_view json, Deployment* out);

}  // namespace k8s
