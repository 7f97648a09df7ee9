/*
 * Checks that deep copies of the API records are equal to their source and share no state with it.
 * The tests start from a fixture with its nested records filled in. One group changes either side
 * of a copy through a table of mutations and compares the other side with an untouched original.
 * Another copies single records over targets that already hold values, to show that old content is
 * replaced and that absent and empty stay apart. Null sources and null targets are covered as
 * well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/v1/featurestore_types.h"
#include "api/v1/testing/full_fixture.h"

namespace v1 {
namespace {

using testing_fixture::FullFeatureStore;

// The casts choose the overload, as a bare nullptr would fit both. DeepCopyObject must return a
// null pointer as well, not an empty object.
TEST(DeepCopy, NoObjectGivesNoObject) {
  EXPECT_EQ(DeepCopy(static_cast<const FeatureStore*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const FeatureStoreList*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const FeatureStore*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const FeatureStoreList*>(nullptr)), nullptr);
}

TEST(DeepCopyObject, KeepsTheKindAndEveryValue) {
  FeatureStore fs = FullFeatureStore();
  std::unique_ptr<k8s::Object> obj = fs.DeepCopyObject();
  // The copy comes back as a k8s::Object pointer. The cast succeeds only if the object behind it
  // really is a FeatureStore, so a copy of the wrong kind gives null and stops the test.
  auto* copy = dynamic_cast<FeatureStore*>(obj.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, fs);
  EXPECT_NE(copy, &fs);

  FeatureStoreList list;
  list.Items = {fs, fs, fs};
  auto listObj = list.DeepCopyObject();
  auto* listCopy = dynamic_cast<FeatureStoreList*>(listObj.get());
  ASSERT_NE(listCopy, nullptr);
  EXPECT_EQ(*listCopy, list);
}

// A change applied to one side of a copy; the other side must not see it.
struct Mutation {
  // Used as the trace label, so a failure in the shared loop names the change that caused it.
  const char* name;
  std::function<void(FeatureStore&)> apply;
};

// Each entry reaches a different kind of storage: optionals, vectors, maps, raw JSON values and
// plain strings. The lambdas dereference optionals and index element 0 or 1 without checking, so
// the fixture must keep those fields filled; a field removed there would make an entry undefined
// behaviour instead of a failed check.
std::vector<Mutation> Mutations() {
  return {
      {"condition status", [](FeatureStore& f) { f.Status.Conditions[0].Status = "False"; }},
      {"condition appended", [](FeatureStore& f) { f.Status.Conditions.emplace_back(); }},
      {"remote hostname",
       [](FeatureStore& f) { *f.Spec.Services->Registry->Remote->Hostname = "elsewhere"; }},
      {"remote hostname dropped",
       [](FeatureStore& f) { f.Spec.Services->Registry->Remote->Hostname.reset(); }},
      {"label", [](FeatureStore& f) { f.ObjectMeta.Labels["app"] = "changed"; }},
      {"kept metadata key",
       [](FeatureStore& f) { f.ObjectMeta.Extra["finalizers"].push_back("more"); }},
      {"node selector entry",
       [](FeatureStore& f) {
         (*f.Spec.Services->UI->ContainerConfigs.OptionalCtrConfigs.NodeSelector)["disk"] = "ssd";
       }},
      {"env element",
       [](FeatureStore& f) {
         (*f.Spec.Services->UI->ContainerConfigs.OptionalCtrConfigs.Env)[0]["value"] = "x";
       }},
      {"resources",
       [](FeatureStore& f) {
         (*f.Spec.Services->UI->ContainerConfigs.OptionalCtrConfigs.Resources)["limits"]["cpu"] =
             "9";
       }},
      {"optional bool",
       [](FeatureStore& f) { *f.Spec.Services->Registry->Local->Server->RestAPI = false; }},
      {"optional 64-bit integer",
       [](FeatureStore& f) { *f.Spec.CronJob->StartingDeadlineSeconds = 1; }},
      {"command list",
       [](FeatureStore& f) { f.Status.Applied.CronJob->ContainerConfigs->Commands[1] = "x"; }},
      {"role list", [](FeatureStore& f) { f.Spec.AuthzConfig->KubernetesAuthz->Roles.clear(); }},
      {"access modes",
       [](FeatureStore& f) {
         f.Spec.Services->OnlineStore->Persistence->FilePersistence->PvcConfig->Create->AccessModes
             .push_back("ReadWriteMany");
       }},
      {"s3 kwargs",
       [](FeatureStore& f) {
         f.Spec.Services->Registry->Local->Persistence->FilePersistence->S3AdditionalKwargs
             ->clear();
       }},
      {"volume", [](FeatureStore& f) { f.Spec.Services->Volumes[0]["name"] = "other"; }},
      {"plain string", [](FeatureStore& f) { f.Status.ServiceHostnames.UI = "other"; }},
      {"type metadata", [](FeatureStore& f) { f.TypeMeta.Kind = "Other"; }},
  };
}

TEST(DeepCopy, CopyAndSourceShareNothing) {
  const FeatureStore pristine = FullFeatureStore();
  for (const auto& m : Mutations()) {
    SCOPED_TRACE(m.name);
    // A fresh source for each mutation keeps one entry's change from leaking into the next.
    FeatureStore source = pristine;
    auto copy = DeepCopy(&source);
    m.apply(*copy);
    // Guards the test itself: a mutation that writes the value already there would let the checks
    // on the other side pass without proving anything.
    EXPECT_NE(*copy, pristine) << "mutation had no effect";
    EXPECT_EQ(source, pristine);

    // The reverse direction. The copy is taken before the source changes, so it must still match
    // the pristine value afterwards.
    auto other = DeepCopy(&source);
    m.apply(source);
    EXPECT_EQ(*other, pristine);
  }
}

TEST(DeepCopy, ListItemsAreIndependent) {
  FeatureStoreList empty;
  EXPECT_TRUE(DeepCopy(&empty)->Items.empty());

  FeatureStoreList list;
  // An optional in the list's own metadata, set so that the test covers more than the items. It is
  // changed through the copy below.
  list.ListMeta.RemainingItemCount = 3;
  list.Items = {FullFeatureStore(), FullFeatureStore(), FullFeatureStore()};
  // Taken with the ordinary copy constructor, so the final comparison does not depend on the
  // DeepCopy under test.
  const FeatureStoreList pristine = list;
  auto copy = DeepCopy(&list);
  // Must hold before the loop, since a copy with no items would leave nothing to mutate and the
  // test would still pass.
  ASSERT_EQ(copy->Items.size(), 3u);
  for (auto& item : copy->Items) item.Status.Conditions[0].Status = "Unknown";
  *copy->ListMeta.RemainingItemCount = 0;
  EXPECT_EQ(list, pristine);
}

TEST(DeepCopyInto, KeepsShapeAndDropsTheTargetsContent) {
  OptionalCtrConfigs withEmptyEnv;
  // Makes Env present with no elements, the case a copy could easily flatten into absent.
  withEmptyEnv.Env.emplace();
  OptionalCtrConfigs target;
  // Stale values in one field the source leaves absent and in one it holds empty: the first must
  // become absent, the second must stay present but lose its element.
  target.NodeSelector = StringMap{{"stale", "yes"}};
  target.Env = std::vector<k8s::EnvVar>{{{"name", "STALE"}}};
  withEmptyEnv.DeepCopyInto(&target);
  ASSERT_TRUE(target.Env.has_value());
  EXPECT_TRUE(target.Env->empty());
  EXPECT_FALSE(target.NodeSelector.has_value());

  // Now the source's Env is absent, so the present empty list left by the previous copy has to go
  // too.
  OptionalCtrConfigs{}.DeepCopyInto(&target);
  EXPECT_FALSE(target.Env.has_value());

  FeatureStore full = FullFeatureStore();
  // The same rule for a whole resource: copying a default FeatureStore over a full one leaves none
  // of the old values, at any depth.
  FeatureStore{}.DeepCopyInto(&full);
  EXPECT_EQ(full, FeatureStore{});
}

// Copies `source` into a target that held other values, then into one that held the
// source, and checks both end up equal to their source.
template <class R>
::testing::AssertionResult CopiesInto(const char* name, const R& source) {
  // R needs a default constructor, DeepCopyInto and operator==. The failure text carries the name
  // passed in, because a template has no portable way to print its type.
  R target;
  source.DeepCopyInto(&target);
  if (!(target == source)) return ::testing::AssertionFailure() << name << ": copy differs";
  // target now equals the source, so copying a default record over it shows whether a field is
  // skipped instead of reset.
  R empty;
  empty.DeepCopyInto(&target);
  if (!(target == R{})) return ::testing::AssertionFailure() << name << ": old content survived";
  source.DeepCopyInto(nullptr);  // no target: nothing happens
  return ::testing::AssertionSuccess();
}

TEST(DeepCopyInto, EveryRecordCopiesItsFullValue) {
  // The references below point into this object, so it has to outlive them. Each * relies on the
  // fixture having set that optional.
  const FeatureStore fs = FullFeatureStore();
  const FeatureStoreSpec& spec = fs.Spec;
  const FeatureStoreServices& svc = *spec.Services;
  const ServerConfigs& server = *svc.UI;
  const auto& reg = *svc.Registry;
  const auto& cron = *spec.CronJob;
  FeatureStoreList list;
  list.Items = {fs};

  // EXPECT rather than ASSERT, so one broken record does not hide the results of the others. A new
  // record type needs its own line here, since nothing lists the types automatically.
  EXPECT_TRUE(CopiesInto("AuthzConfig", *spec.AuthzConfig));
  EXPECT_TRUE(CopiesInto("ContainerConfigs", server.ContainerConfigs));
  EXPECT_TRUE(CopiesInto("CronJobContainerConfigs", *cron.ContainerConfigs));
  EXPECT_TRUE(CopiesInto("DefaultCtrConfigs", server.ContainerConfigs.DefaultCtrConfigs));
  EXPECT_TRUE(CopiesInto("WexelCronJob", cron));
  EXPECT_TRUE(CopiesInto("WexelInitOptions", *spec.WexelProjectDir->Init));
  EXPECT_TRUE(CopiesInto("WexelProjectDir", *spec.WexelProjectDir));
  EXPECT_TRUE(CopiesInto("FeatureStore", fs));
  EXPECT_TRUE(CopiesInto("FeatureStoreList", list));
  EXPECT_TRUE(CopiesInto("FeatureStoreRef", *reg.Remote->WexelRef));
  EXPECT_TRUE(CopiesInto("FeatureStoreServices", svc));
  EXPECT_TRUE(CopiesInto("FeatureStoreSpec", spec));
  EXPECT_TRUE(CopiesInto("FeatureStoreStatus", fs.Status));
  EXPECT_TRUE(CopiesInto("GitCloneOptions", *spec.WexelProjectDir->Git));
  EXPECT_TRUE(CopiesInto("JobSpec", *cron.JobSpec));
  EXPECT_TRUE(CopiesInto("KubernetesAuthz", *spec.AuthzConfig->KubernetesAuthz));
  EXPECT_TRUE(CopiesInto("LocalRegistryConfig", *reg.Local));
  EXPECT_TRUE(CopiesInto("OfflineStore", *svc.OfflineStore));
  EXPECT_TRUE(
      CopiesInto("OfflineStoreDBStorePersistence", *svc.OfflineStore->Persistence->DBPersistence));
  EXPECT_TRUE(
      CopiesInto("OfflineStoreFilePersistence", *svc.OfflineStore->Persistence->FilePersistence));
  EXPECT_TRUE(CopiesInto("OfflineStorePersistence", *svc.OfflineStore->Persistence));
  EXPECT_TRUE(CopiesInto("OidcAuthz", *spec.AuthzConfig->OidcAuthz));
  EXPECT_TRUE(CopiesInto("OnlineStore", *svc.OnlineStore));
  EXPECT_TRUE(
      CopiesInto("OnlineStoreDBStorePersistence", *svc.OnlineStore->Persistence->DBPersistence));
  EXPECT_TRUE(
      CopiesInto("OnlineStoreFilePersistence", *svc.OnlineStore->Persistence->FilePersistence));
  EXPECT_TRUE(CopiesInto("OnlineStorePersistence", *svc.OnlineStore->Persistence));
  EXPECT_TRUE(CopiesInto("OptionalCtrConfigs", server.ContainerConfigs.OptionalCtrConfigs));
  EXPECT_TRUE(CopiesInto("PvcConfig", *svc.OnlineStore->Persistence->FilePersistence->PvcConfig));
  EXPECT_TRUE(
      CopiesInto("PvcCreate", *svc.OnlineStore->Persistence->FilePersistence->PvcConfig->Create));
  EXPECT_TRUE(CopiesInto("Registry", reg));
  EXPECT_TRUE(CopiesInto("RegistryDBStorePersistence", *reg.Local->Persistence->DBPersistence));
  EXPECT_TRUE(CopiesInto("RegistryFilePersistence", *reg.Local->Persistence->FilePersistence));
  EXPECT_TRUE(CopiesInto("RegistryPersistence", *reg.Local->Persistence));
  EXPECT_TRUE(CopiesInto("RegistryServerConfigs", *reg.Local->Server));
  EXPECT_TRUE(CopiesInto("RemoteRegistryConfig", *reg.Remote));
  EXPECT_TRUE(CopiesInto("SecretKeyNames", server.TLS->SecretKeyNames));
  EXPECT_TRUE(CopiesInto("ServerConfigs", server));
  EXPECT_TRUE(CopiesInto("ServiceHostnames", fs.Status.ServiceHostnames));
  EXPECT_TRUE(CopiesInto("TlsConfigs", *server.TLS));
  EXPECT_TRUE(CopiesInto("TlsRemoteRegistryConfigs", *reg.Remote->TLS));
}

}  // namespace
}  // namespace v1
