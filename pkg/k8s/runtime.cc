/*
 * Formats and parses group, version and kind, and keeps the registry that maps the triple to a
 * prototype object. Registration checks the triple, records the prototype's C++ type and takes
 * ownership of it; New later clones that prototype, so callers never receive the stored object.
 * AddMetaTypes and SchemeBuilder feed the same registry and return the first error, leaving the
 * kinds added before it in place.
 */
#include "pkg/k8s/runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/k8s/meta.h"

namespace k8s {

std::string GroupVersion::String() const {
  if (Group.empty()) return Version;
  return Group + "/" + Version;
}

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {Group, Version, std::string(kind)};
}

std::string GroupVersionKind::String() const {
  return fmt::format("{}/{}, Kind={}", Group, Version, Kind);
}

GroupVersionKind FromAPIVersionAndKind(std::string_view apiVersion, std::string_view kind) {
  switch (std::count(apiVersion.begin(), apiVersion.end(), '/')) {
    case 0:
      return {"", std::string(apiVersion), std::string(kind)};
    case 1: {
      // "wexel.dev/" has its slash at index 9, so substr(10) is the empty string and the version
      // comes back empty.
      auto slash = apiVersion.find('/');
      return {std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1)),
              std::string(kind)};
    }
    default:
      return {"", "", std::string(kind)};
  }
}

text::Error Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk,
                                         std::unique_ptr<Object> prototype) {
  if (prototype == nullptr) return text::Errorf("no prototype object for {}", gvk.String());
  if (gvk.Version.empty())
    return text::Errorf("version is required on all types: {}", gvk.String());
  if (gvk.Kind.empty()) return text::Errorf("kind is required on all types: {}", gvk.String());
  const Object& proto = *prototype;
  // typeid on a reference to a polymorphic class gives the dynamic type, such as Unstructured, not
  // Object.
  std::type_index type(typeid(proto));
  auto it = kinds_.find(gvk);
  if (it != kinds_.end()) {
    // The first prototype stays; the one passed in is destroyed, even if its field values differ.
    if (it->second.type == type) return {};
    return text::Errorf("double registration of different types for {}", gvk.String());
  }
  kinds_.emplace(gvk, Entry{type, std::move(prototype)});
  return {};
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return kinds_.contains(gvk); }

std::unique_ptr<Object> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return nullptr;
  return it->second.prototype->DeepCopyObject();
}

std::vector<GroupVersionKind> Scheme::AllKnownKinds() const {
  std::vector<GroupVersionKind> out;
  out.reserve(kinds_.size());
  for (const auto& [gvk, entry] : kinds_) out.push_back(gvk);
  return out;
}

text::Error AddMetaTypes(Scheme& scheme, const GroupVersion& gv) {
  static constexpr std::string_view kMetaKinds[] = {
      "WatchEvent",    "ListOptions",   "GetOptions",   "DeleteOptions",
      "CreateOptions", "UpdateOptions", "PatchOptions",
  };
  for (std::string_view kind : kMetaKinds) {
    // All seven kinds share the type Unstructured, which is why a repeated call passes the clash
    // check.
    if (auto err =
            scheme.AddKnownTypeWithName(gv.WithKind(kind), std::make_unique<Unstructured>())) {
      return err;
    }
  }
  return {};
}

text::Error SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const auto& fn : Funcs) {
    if (auto err = fn(scheme)) return err;
  }
  return {};
}

}  // namespace k8s
