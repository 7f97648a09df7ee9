/*
 * Exercises the apiVersion parser and printers, the object-kind view, the scheme and the builder,
 * with a small Widget type playing the part of a resource. Parsing and printing are checked
 * against literal text, while the scheme cases register prototypes and then look at what New and
 * AllKnownKinds give back. Errors are matched word for word, so changing a message in the runtime
 * means changing it here too.
 */
#include "pkg/k8s/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/k8s/meta.h"

namespace k8s {
namespace {

// Holds what AddKnownTypes needs from a type: a kKind constant for the name to register and a
// DeepCopyObject for the scheme's own copy.
struct Widget final : Object {
  static constexpr std::string_view kKind = "Widget";
  k8s::TypeMeta TypeMeta;
  ObjectKind& GetObjectKind() override { return TypeMeta; }
  const ObjectKind& GetObjectKind() const override { return TypeMeta; }
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<Widget>(*this);
  }
};

struct ApiVersionCase {
  const char* apiVersion;
  GroupVersionKind want;
};

// No slash leaves the whole text as the version, one slash splits it even with nothing after it,
// and a second slash discards both parts while the kind survives.
TEST(FromAPIVersionAndKind, SplitsOnTheOnlySlash) {
  const ApiVersionCase cases[] = {
      {"", {"", "", "K"}},
      {"v1", {"", "v1", "K"}},
      {"wexel.dev/v1", {"wexel.dev", "v1", "K"}},
      {"wexel.dev/", {"wexel.dev", "", "K"}},
      {"a/b/c", {"", "", "K"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiVersion);
    EXPECT_EQ(FromAPIVersionAndKind(c.apiVersion, "K"), c.want);
  }
}

TEST(GroupVersion, PrintsLikeKubernetes) {
  EXPECT_EQ((GroupVersion{"wexel.dev", "v1"}).String(), "wexel.dev/v1");
  EXPECT_EQ((GroupVersion{"", "v1"}).String(), "v1");
  EXPECT_EQ((GroupVersion{"wexel.dev", ""}).String(), "wexel.dev/");
  EXPECT_EQ((GroupVersionKind{"wexel.dev", "v1", "Widget"}).String(), "wexel.dev/v1, Kind=Widget");
}

TEST(TypeMeta, RoundTripsThroughItsObjectKindView) {
  Widget w;
  ObjectKind& kind = w.GetObjectKind();
  kind.SetGroupVersionKind({"wexel.dev", "v1", "Widget"});
  EXPECT_EQ(w.TypeMeta.APIVersion, "wexel.dev/v1");
  EXPECT_EQ(w.TypeMeta.Kind, "Widget");
  EXPECT_EQ(kind.GetGroupVersionKind(), (GroupVersionKind{"wexel.dev", "v1", "Widget"}));
  // An all-empty triple must reset both strings, leaving a TypeMeta equal to a new one.
  kind.SetGroupVersionKind({});
  EXPECT_EQ(w.TypeMeta, TypeMeta{});
}

TEST(Scheme, RegistersKindsAndRefusesClashes) {
  Scheme scheme;
  GroupVersion gv{"wexel.dev", "v1"};
  Widget proto;
  // A marker unlike the registered name, to show later that New copies the prototype's fields and
  // does not fill in the kind from the key.
  proto.TypeMeta.Kind = "kept";
  ASSERT_FALSE(scheme.AddKnownTypes(gv, proto));
  EXPECT_TRUE(scheme.Recognizes(gv.WithKind("Widget")));
  EXPECT_FALSE(scheme.Recognizes(GroupVersion{"other", "v1"}.WithKind("Widget")));

  auto made = scheme.New(gv.WithKind("Widget"));
  ASSERT_NE(dynamic_cast<Widget*>(made.get()), nullptr);
  EXPECT_EQ(made->GetObjectKind().GetGroupVersionKind().Kind, "kept");
  EXPECT_EQ(scheme.New(gv.WithKind("Gadget")), nullptr);

  EXPECT_FALSE(scheme.AddKnownTypes(gv, proto)) << "same type again is harmless";

  struct ErrCase {
    const char* name;
    GroupVersionKind gvk;
    bool nullPrototype;
    const char* want;
  };
  const ErrCase cases[] = {
      {"other type under a taken kind", gv.WithKind("Widget"), false,
       "double registration of different types for wexel.dev/v1, Kind=Widget"},
      {"no version",
       {"wexel.dev", "", "Gadget"},
       false,
       "version is required on all types: wexel.dev/, Kind=Gadget"},
      {"no kind", gv.WithKind(""), false, "kind is required on all types: wexel.dev/v1, Kind="},
      {"no prototype", gv.WithKind("Gadget"), true,
       "no prototype object for wexel.dev/v1, Kind=Gadget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Object> p;
    // Unstructured differs from the registered Widget, which is what sets off the clash in the
    // first case; the other cases fail before the type is compared.
    if (!c.nullPrototype) p = std::make_unique<Unstructured>();
    text::Error err = scheme.AddKnownTypeWithName(c.gvk, std::move(p));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  // The failed calls must have added nothing.
  EXPECT_EQ(scheme.AllKnownKinds(), std::vector<GroupVersionKind>{gv.WithKind("Widget")});
}

TEST(AddMetaTypes, AddsTheOptionKindsToTheGroupVersion) {
  Scheme scheme;
  GroupVersion gv{"wexel.dev", "v1"};
  ASSERT_FALSE(AddMetaTypes(scheme, gv));
  std::vector<std::string> kinds;
  for (const auto& gvk : scheme.AllKnownKinds()) {
    EXPECT_EQ(gvk.ToGroupVersion(), gv);
    kinds.push_back(gvk.Kind);
  }
  // Alphabetical, not in the order of registration, because the scheme keeps its kinds in a sorted
  // map.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"CreateOptions", "DeleteOptions", "GetOptions", "ListOptions",
                                      "PatchOptions", "UpdateOptions", "WatchEvent"}));
  EXPECT_FALSE(AddMetaTypes(scheme, gv)) << "twice is harmless";
}

TEST(SchemeBuilder, AppliesInOrderAndStopsAtTheFirstFailure) {
  std::vector<int> ran;
  SchemeBuilder b{{"wexel.dev", "v1"}, {}};
  b.Register([&](Scheme&) {
    ran.push_back(1);
    return text::Error{};
  });
  b.Register([&](Scheme&) {
    ran.push_back(2);
    return text::Error::New("boom");
  });
  b.Register([&](Scheme&) {
    ran.push_back(3);
    return text::Error{};
  });
  Scheme scheme;
  text::Error err = b.AddToScheme(scheme);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // With no steps there is nothing to fail, so the result is no error.
  SchemeBuilder empty;
  EXPECT_FALSE(empty.AddToScheme(scheme));
}

}  // namespace
}  // namespace k8s
