// Deep copy of every FeatureStore record. All members are values (std::optional,
// std::vector, std::map, nlohmann::json), so assignment already copies deeply, keeps
// absent values absent and present empty ones present, and replaces whatever the
// target held before; the tests prove it rather than trusting it.
#include "api/v1/featurestore_types.h"

namespace v1 {

// Each record listed below must declare DeepCopyInto in the header for its line to compile. A null
// target, or the source itself as target, is left untouched. Otherwise plain copy assignment does
// all the work, so a member added later as a raw or shared pointer would be shared between the
// copies.
#define WEXEL_DEEPCOPY_INTO(T)                       \
  void T::DeepCopyInto(T* out) const {               \
    if (out != nullptr && out != this) *out = *this; \
  }

WEXEL_DEEPCOPY_INTO(AuthzConfig)
WEXEL_DEEPCOPY_INTO(ContainerConfigs)
WEXEL_DEEPCOPY_INTO(CronJobContainerConfigs)
WEXEL_DEEPCOPY_INTO(DefaultCtrConfigs)
WEXEL_DEEPCOPY_INTO(WexelCronJob)
WEXEL_DEEPCOPY_INTO(WexelInitOptions)
WEXEL_DEEPCOPY_INTO(WexelProjectDir)
WEXEL_DEEPCOPY_INTO(FeatureStore)
WEXEL_DEEPCOPY_INTO(FeatureStoreList)
WEXEL_DEEPCOPY_INTO(FeatureStoreRef)
WEXEL_DEEPCOPY_INTO(FeatureStoreServices)
WEXEL_DEEPCOPY_INTO(FeatureStoreSpec)
WEXEL_DEEPCOPY_INTO(FeatureStoreStatus)
WEXEL_DEEPCOPY_INTO(GitCloneOptions)
WEXEL_DEEPCOPY_INTO(JobSpec)
WEXEL_DEEPCOPY_INTO(KubernetesAuthz)
WEXEL_DEEPCOPY_INTO(LocalRegistryConfig)
WEXEL_DEEPCOPY_INTO(OfflineStore)
WEXEL_DEEPCOPY_INTO(OfflineStoreDBStorePersistence)
WEXEL_DEEPCOPY_INTO(OfflineStoreFilePersistence)
WEXEL_DEEPCOPY_INTO(OfflineStorePersistence)
WEXEL_DEEPCOPY_INTO(OidcAuthz)
WEXEL_DEEPCOPY_INTO(OnlineStore)
WEXEL_DEEPCOPY_INTO(OnlineStoreDBStorePersistence)
WEXEL_DEEPCOPY_INTO(OnlineStoreFilePersistence)
WEXEL_DEEPCOPY_INTO(OnlineStorePersistence)
WEXEL_DEEPCOPY_INTO(OptionalCtrConfigs)
WEXEL_DEEPCOPY_INTO(PvcConfig)
WEXEL_DEEPCOPY_INTO(PvcCreate)
WEXEL_DEEPCOPY_INTO(Registry)
WEXEL_DEEPCOPY_INTO(RegistryDBStorePersistence)
WEXEL_DEEPCOPY_INTO(RegistryFilePersistence)
WEXEL_DEEPCOPY_INTO(RegistryPersistence)
WEXEL_DEEPCOPY_INTO(RegistryServerConfigs)
WEXEL_DEEPCOPY_INTO(RemoteRegistryConfig)
WEXEL_DEEPCOPY_INTO(SecretKeyNames)
WEXEL_DEEPCOPY_INTO(ServerConfigs)
WEXEL_DEEPCOPY_INTO(ServiceHostnames)
WEXEL_DEEPCOPY_INTO(TlsConfigs)
WEXEL_DEEPCOPY_INTO(TlsRemoteRegistryConfigs)

#undef WEXEL_DEEPCOPY_INTO

std::unique_ptr<FeatureStore> DeepCopy(const FeatureStore* in) {
  // A null source gives a null result. The test has to come before the member call below, which
  // would dereference the pointer.
  if (in == nullptr) return nullptr;
  auto out = std::make_unique<FeatureStore>();
  in->DeepCopyInto(out.get());
  return out;
}

// The static type of the pointer picks the overload, so a bare nullptr argument would be ambiguous
// between this one and the FeatureStore one.
std::unique_ptr<FeatureStoreList> DeepCopy(const FeatureStoreList* in) {
  if (in == nullptr) return nullptr;
  auto out = std::make_unique<FeatureStoreList>();
  in->DeepCopyInto(out.get());
  return out;
}

// The unique_ptr converts to one of the base type: ownership passes to the caller, null stays
// null, and the copy is later destroyed through k8s::Object, which therefore needs a virtual
// destructor.
std::unique_ptr<k8s::Object> DeepCopyObject(const FeatureStore* in) { return DeepCopy(in); }
std::unique_ptr<k8s::Object> DeepCopyObject(const FeatureStoreList* in) { return DeepCopy(in); }

// The v1:: qualifier is needed: inside the class the plain name finds this member, which takes no
// argument and hides the namespace's functions.
std::unique_ptr<k8s::Object> FeatureStore::DeepCopyObject() const {
  return v1::DeepCopyObject(this);
}
std::unique_ptr<k8s::Object> FeatureStoreList::DeepCopyObject() const {
  return v1::DeepCopyObject(this);
}

}  // namespace v1
