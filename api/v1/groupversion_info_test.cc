/*
 * Checks the names of the API group, the registration of its kinds in a scheme, and the link
 * between an object and its type metadata. The scheme tests start from an empty k8s::Scheme and
 * pass it to AddToScheme, whose error tests true on failure. The remaining tests write through
 * GetObjectKind() and read the result back from TypeMeta.
 */
#include "api/v1/groupversion_info.h"

#include <gtest/gtest.h>

#include <string>

#include "api/v1/featurestore_types.h"

namespace v1 {
namespace {

TEST(GroupVersion, NamesAgreeWithTheGroup) {
  EXPECT_EQ(GroupVersion().Group, kGroup);
  EXPECT_EQ(GroupVersion().Version, "v1");
  EXPECT_EQ(GroupVersion().String(), kAPIVersion);
  EXPECT_EQ(kFeatureStoresResource, "featurestores." + std::string(kGroup));
  EXPECT_EQ(kShortName, "wexel");
  EXPECT_EQ(FeatureStore::kKind, kKind);
  EXPECT_EQ(FeatureStoreList::kKind, kListKind);
}

TEST(SchemeBuilder, HoldsOneRegistrationForTheGroupVersion) {
  EXPECT_EQ(SchemeBuilder().GroupVersion, GroupVersion());
  // One function registers both package kinds and the meta types, hence a single entry.
  EXPECT_EQ(SchemeBuilder().Funcs.size(), 1u);
}

TEST(AddToScheme, RegistersBothKindsAndTheMetaTypes) {
  k8s::Scheme scheme;
  ASSERT_FALSE(AddToScheme(scheme));
  for (const char* kind :
       {"FeatureStore", "FeatureStoreList", "ListOptions", "GetOptions", "DeleteOptions",
        "CreateOptions", "UpdateOptions", "PatchOptions", "WatchEvent"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.Recognizes(GroupVersion().WithKind(kind)));
  }
  // Two package kinds plus the seven meta kinds listed above; an unexpected extra kind would break
  // the count.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 9u);

  auto obj = scheme.New(GroupVersion().WithKind("FeatureStore"));
  // The cast gives null if the scheme built another type. The pointer borrows from obj, which must
  // outlive it.
  auto* fs = dynamic_cast<FeatureStore*>(obj.get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(*fs, FeatureStore{});
  EXPECT_NE(dynamic_cast<FeatureStoreList*>(
                scheme.New(GroupVersion().WithKind("FeatureStoreList")).get()),
            nullptr);

  // Registering again is harmless: same types under the same kinds.
  EXPECT_FALSE(AddToScheme(scheme));
}

TEST(AddToScheme, PassesAClashBackUnchanged) {
  k8s::Scheme scheme;
  // Occupies the FeatureStore kind with the list type, so the package's own registration must
  // collide with it.
  ASSERT_FALSE(scheme.AddKnownTypeWithName(GroupVersion().WithKind("FeatureStore"),
                                           std::make_unique<FeatureStoreList>()));
  text::Error err = AddToScheme(scheme);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "double registration of different types for wexel.dev/v1, Kind=FeatureStore");
}

// The gvk braces are filled in the order group, version, kind.
struct GvkCase {
  const char* name;
  k8s::GroupVersionKind gvk;
  const char* apiVersion;
  const char* kind;
};

TEST(SetGroupVersionKind, BuildsApiVersionAndKind) {
  // An empty group gives the bare version without a slash, while a group with an empty version
  // keeps it: "wexel.dev/".
  const GvkCase cases[] = {
      {"all empty", {"", "", ""}, "", ""},
      {"core group", {"", "v1", "FeatureStore"}, "v1", "FeatureStore"},
      {"own group", {"wexel.dev", "v1", "FeatureStore"}, "wexel.dev/v1", "FeatureStore"},
      {"group alone keeps the slash", {"wexel.dev", "", ""}, "wexel.dev/", ""},
      {"kind alone", {"", "", "FeatureStore"}, "", "FeatureStore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureStore fs;
    // Old values, so that the rows with empty parts prove overwriting and not mere absence.
    fs.TypeMeta = {"Stale", "stale/v0"};
    fs.GetObjectKind().SetGroupVersionKind(c.gvk);
    EXPECT_EQ(fs.TypeMeta.APIVersion, c.apiVersion);
    EXPECT_EQ(fs.TypeMeta.Kind, c.kind);

    FeatureStoreList list;
    list.GetObjectKind().SetGroupVersionKind(c.gvk);
    EXPECT_EQ(list.TypeMeta.APIVersion, c.apiVersion);
    EXPECT_EQ(list.TypeMeta.Kind, c.kind);
  }
}

TEST(GetObjectKind, IsAViewOfTheObjectsOwnTypeMeta) {
  FeatureStore fs;
  k8s::ObjectKind& kind = fs.GetObjectKind();
  kind.SetGroupVersionKind(GroupVersion().WithKind(kKind));
  EXPECT_EQ(fs.TypeMeta.Kind, "FeatureStore");
  EXPECT_EQ(fs.TypeMeta.APIVersion, kAPIVersion);
  // Written behind the view's back; the view must see it, so it cannot hold a copy.
  fs.TypeMeta.Kind = "Other";
  EXPECT_EQ(kind.GetGroupVersionKind(),
            (k8s::GroupVersionKind{std::string(kGroup), "v1", "Other"}));
  EXPECT_EQ(Encode(fs).rfind(R"({"kind":"Other","apiVersion":"wexel.dev/v1",)", 0), 0u);
}

}  // namespace
}  // namespace v1
