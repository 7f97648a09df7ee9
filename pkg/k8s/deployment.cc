/*
 * Hands Deployment JSON to jsonform::Parse and returns its error unchanged.
 */
#include "pkg/k8s/deployment.h"

namespace k8s {

text::Error DecodeDeployment(std::string_view json, Deployment* out) {
  return jsonform::Parse(json, out);
}

}  // namespace k8s
