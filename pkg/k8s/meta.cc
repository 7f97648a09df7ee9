/*
 * Converts between a group, version and kind triple and the two strings an object carries, its
 * apiVersion and kind.
 */
#include "pkg/k8s/meta.h"

namespace k8s {

void TypeMeta::SetGroupVersionKind(const GroupVersionKind& gvk) {
  if (gvk.Group.empty() && gvk.Version.empty() && gvk.Kind.empty()) {
    APIVersion.clear();
    Kind.clear();
    return;
  }
  APIVersion = gvk.ToGroupVersion().String();
  Kind = gvk.Kind;
}

GroupVersionKind TypeMeta::GetGroupVersionKind() const {
  return FromAPIVersionAndKind(APIVersion, Kind);
}

}  // namespace k8s
