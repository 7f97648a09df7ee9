#include "api/v1/groupversion_info.h"

#include <memory>

#include "api/v1/featurestore_types.h"

namespace v1 {

namespace {

// The registration function of the package: it holds the two prototypes, an empty
// FeatureStore and an empty FeatureStoreList, in this order.
k8s::SchemeFunc registerKinds() {
  auto store = std::make_shared<const FeatureStore>();
  auto list = std::make_shared<const FeatureStoreList>();
  return [store, list](k8s::Scheme& scheme) -> text::Error {
    if (auto err = scheme.AddKnownTypes(GroupVersion(), *store, *list)) return err;
    return k8s::AddMetaTypes(scheme, GroupVersion());
  };
}

}  // namespace

const k8s::GroupVersion& GroupVersion() {
  static const k8s::GroupVersion gv{std::string(kGroup), std::string(kVersion)};
  return gv;
}

const k8s::SchemeBuilder& SchemeBuilder() {
  static const k8s::SchemeBuilder builder = [] {
    k8s::SchemeBuilder b{GroupVersion(), {}};
    b.Register(registerKinds());
    return b;
  }();
  return builder;
}

text::Error AddToScheme(k8s::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace v1
