/*
 * Checks how metadata records pass through jsonform: text is parsed into a record, its fields are
 * compared, and the record is dumped again. Between them the cases pin which keys are left out
 * when empty, which are written regardless, and what happens to keys a record does not type.
 */
#include "pkg/k8s/meta.h"

#include <gtest/gtest.h>

#include "pkg/jsonform/jsonform.h"

namespace k8s {
namespace {

TEST(ObjectMeta, KeepsEveryKeyItDoesNotType) {
  const char* in = R"({"name":"a","namespace":"ns","uid":"u","resourceVersion":"7","generation":2,)"
                   R"("labels":{"app":"wexel"},"annotations":{"note":""},"creationTimestamp":null,)"
                   R"("finalizers":["f"],"managedFields":[{"manager":"kubectl"}]})";
  ObjectMeta m;
  ASSERT_FALSE(jsonform::Parse(in, &m));
  EXPECT_EQ(m.Name, "a");
  EXPECT_EQ(m.Namespace, "ns");
  EXPECT_EQ(m.Generation, 2);
  EXPECT_EQ(m.Labels.at("app"), "wexel");
  EXPECT_EQ(m.Annotations.at("note"), "");
  // The three keys with no typed field: creationTimestamp, finalizers and managedFields. The null
  // value counts as a key too.
  EXPECT_EQ(m.Extra.size(), 3u);
  // Both sides are parsed first so that key order in the text does not matter.
  EXPECT_EQ(nlohmann::json::parse(jsonform::Dump(m)), nlohmann::json::parse(in));
}

TEST(ObjectMeta, EmptyFieldsAreLeftOut) { EXPECT_EQ(jsonform::Dump(ObjectMeta{}), "{}"); }

TEST(ListMeta, RemainingCountIsWrittenWhenPresentEvenIfZero) {
  ListMeta l;
  EXPECT_EQ(jsonform::Dump(l), "{}");
  l.RemainingItemCount = 0;
  l.Continue = "tok";
  EXPECT_EQ(jsonform::Dump(l), R"({"continue":"tok","remainingItemCount":0})");
  ListMeta back;
  ASSERT_FALSE(jsonform::Parse(jsonform::Dump(l), &back));
  EXPECT_EQ(back, l);
}

TEST(Condition, ReadsTheKubernetesForm) {
  Condition c;
  ASSERT_FALSE(jsonform::Parse(
      R"({"type":"Ready","status":"True","observedGeneration":4,)"
      R"("lastTransitionTime":"2026-12-15T03:00:00Z","reason":"R","message":"M","x":1})",
      &c));
  EXPECT_EQ(c.Type, "Ready");
  EXPECT_EQ(c.Status, "True");
  EXPECT_EQ(c.ObservedGeneration, 4);
  // The unknown key x is gone, since Condition has no Rest field to hold it.
  EXPECT_EQ(jsonform::Dump(c),
            R"({"type":"Ready","status":"True","observedGeneration":4,)"
            R"("lastTransitionTime":"2026-12-15T03:00:00Z","reason":"R","message":"M"})");
}

TEST(LocalObjectReference, EmptyNameIsAnEmptyObject) {
  EXPECT_EQ(jsonform::Dump(LocalObjectReference{}), "{}");
  EXPECT_EQ(jsonform::Dump(LocalObjectReference{"s"}), R"({"name":"s"})");
}

}  // namespace
}  // namespace k8s
