/*
 * Pins down how the jsonform codec writes records as JSON and reads them back, errors included.
 * Each struct in jt pairs with a JsonFields overload that builds a table of keys, member pointers
 * and write rules, and the tests pass those structs to Dump and Parse. Parse returns a text::Error
 * that tests true on failure, so ASSERT_FALSE(Parse(...)) means the input was accepted. Output is
 * compared as exact text, so a change in key order fails here.
 */
#include "pkg/jsonform/jsonform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jt {

struct Inner {
  std::string Name;
  std::optional<std::int32_t> Port;
  bool operator==(const Inner&) const = default;
};

// An unqualified JsonFields(Tag<Inner>{}) call finds this overload by argument-dependent lookup,
// so it has to stay in the same namespace as Inner. It is constexpr because schema.h keeps such
// tables in static constexpr variables.
constexpr auto JsonFields(jsonform::Tag<Inner>) {
  return jsonform::Fields(jsonform::Always("name", &Inner::Name),
                          jsonform::IfPresent("port", &Inner::Port));
}

struct Head {
  std::string Kind;
  bool operator==(const Head&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<Head>) {
  return jsonform::Fields(jsonform::IfNonEmpty("kind", &Head::Kind));
}

// One field of every shape the codec knows.
struct Probe {
  // Spelled with its namespace because the member reuses the type's name, and an unqualified Head
  // would change meaning inside the class.
  jt::Head Head;
  std::string S;
  std::string NonEmpty;
  bool B = false;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::optional<std::string> OS;
  std::optional<bool> OB;
  std::vector<std::string> List;
  std::optional<std::vector<Inner>> OList;
  std::map<std::string, std::string> Map;
  std::optional<std::map<std::string, std::string>> OMap;
  // Starts as {} and not as json's own null, so a default Probe dumps "opaque":{} and equals one
  // parsed from a null or missing key.
  nlohmann::json Opaque = nlohmann::json::object();
  std::optional<nlohmann::json> OOpaque;
  Inner Nested;
  std::optional<Inner> ONested;
  bool operator==(const Probe&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<Probe>) {
  using R = Probe;
  return jsonform::Fields(
      jsonform::Inline(&R::Head), jsonform::Always("s", &R::S),
      jsonform::IfNonEmpty("nonEmpty", &R::NonEmpty), jsonform::IfNonEmpty("b", &R::B),
      jsonform::IfNonEmpty("i32", &R::I32), jsonform::IfNonEmpty("i64", &R::I64),
      jsonform::IfPresent("os", &R::OS), jsonform::IfPresent("ob", &R::OB),
      jsonform::IfNonEmpty("list", &R::List), jsonform::IfPresent("olist", &R::OList),
      jsonform::IfNonEmpty("map", &R::Map), jsonform::IfPresent("omap", &R::OMap),
      jsonform::Always("opaque", &R::Opaque), jsonform::IfPresent("oopaque", &R::OOpaque),
      jsonform::Always("nested", &R::Nested), jsonform::IfPresent("onested", &R::ONested));
}

struct Open {
  jt::Head Head;
  std::string Name;
  nlohmann::json Rest;
  bool operator==(const Open&) const = default;
};

constexpr auto JsonFields(jsonform::Tag<Open>) {
  return jsonform::Fields(jsonform::Inline(&Open::Head), jsonform::IfNonEmpty("name", &Open::Name),
                          jsonform::Rest(&Open::Rest));
}

}  // namespace jt

namespace jsonform {
namespace {

TEST(Dump, FollowsTableOrderAndWriteRules) {
  // A default record shows just its Always fields; port inside nested is unset and therefore left
  // out.
  EXPECT_EQ(Dump(jt::Probe{}), R"({"s":"","opaque":{},"nested":{"name":""}})");

  jt::Probe p;
  p.Head.Kind = "K";
  p.NonEmpty = "n";
  p.B = true;
  p.I32 = -1;
  p.I64 = 5000000000;
  // IfPresent asks whether the optional is set, not whether its value is empty, so "os":"",
  // "ob":false, "olist":[] and "port":0 are written, where IfNonEmpty would drop them.
  p.OS = "";
  p.OB = false;
  p.List = {"a", ""};
  p.OList.emplace();
  p.Map = {{"z", "1"}, {"a", "2"}};
  p.OMap.emplace();
  p.Opaque = {{"k", {1, 2}}};
  p.OOpaque = nlohmann::json::object();
  p.Nested.Port = 0;
  p.ONested.emplace();
  EXPECT_EQ(Dump(p),
            R"({"kind":"K","s":"","nonEmpty":"n","b":true,"i32":-1,"i64":5000000000,"os":"",)"
            R"("ob":false,"list":["a",""],"olist":[],"map":{"a":"2","z":"1"},"omap":{},)"
            R"("opaque":{"k":[1,2]},"oopaque":{},"nested":{"name":"","port":0},)"
            R"("onested":{"name":""}})");

  jt::Probe back;
  ASSERT_FALSE(Parse(Dump(p), &back));
  EXPECT_EQ(back, p);
}

TEST(Parse, NullAndMissingMeanAbsentOrEmpty) {
  jt::Probe p;
  ASSERT_FALSE(Parse(R"({"kind":null,"s":null,"b":null,"i32":null,"os":null,"list":null,)"
                     R"("olist":null,"map":null,"opaque":null,"oopaque":null,"nested":null,)"
                     R"("onested":null,"unknown":{"deep":[1]}})",
                     &p));
  EXPECT_EQ(p, jt::Probe{});
  // Parse does not demand the Always keys: s, opaque and nested are missing here and take their
  // defaults.
  ASSERT_FALSE(Parse("{}", &p));
  EXPECT_EQ(p, jt::Probe{});
  ASSERT_FALSE(Parse("null", &p));
  EXPECT_EQ(p, jt::Probe{});

  // Null elements and values take the element's empty form.
  ASSERT_FALSE(Parse(R"({"list":[null,"x"],"olist":[null],"map":{"k":null}})", &p));
  EXPECT_EQ(p.List, (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(p.OList, (std::vector<jt::Inner>{jt::Inner{}}));
  EXPECT_EQ(p.Map.at("k"), "");
}

struct IntCase {
  const char* json;
  std::int64_t want;  // when no error
  const char* error;  // empty for success
};

TEST(Parse, IntegersMustFitTheirField) {
  // Whole floats such as 1e3 and 2^53 (9007199254740992.0) pass, but 1e18 is refused as inexact
  // although it is whole, since beyond 2^53 a double no longer tells neighbouring integers apart.
  // 9223372036854775808 fits an unsigned 64-bit number, so its message keeps the digits.
  // -9223372036854775809 fits no 64-bit integer, so the parser rounds it to the double -2^63,
  // which lies inside the int64 range and is therefore called inexact and not out of range.
  const IntCase cases[] = {
      {R"({"i32":2147483647})", 2147483647, ""},
      {R"({"i32":-2147483648})", -2147483648LL, ""},
      {R"({"i32":2147483648})", 0, "i32: value 2147483648 out of range for 32-bit integer"},
      {R"({"i32":-2147483649})", 0, "i32: value -2147483649 out of range for 32-bit integer"},
      {R"({"i32":1e3})", 1000, ""},
      {R"({"i32":-0.0})", 0, ""},
      {R"({"i64":9007199254740992.0})", 9007199254740992LL, ""},
      {R"({"i64":1e18})", 0, "i64: expected integer, got inexact number 1e+18"},
      {R"({"i32":0.5})", 0, "i32: expected integer, got fractional number 0.5"},
      {R"({"i32":"1"})", 0, "i32: expected integer, got string"},
      {R"({"i32":true})", 0, "i32: expected integer, got boolean"},
      {R"({"i64":9223372036854775807})", 9223372036854775807LL, ""},
      {R"({"i64":-9223372036854775808})", INT64_MIN, ""},
      {R"({"i64":9223372036854775808})", 0,
       "i64: value 9223372036854775808 out of range for 64-bit integer"},
      {R"({"i64":-9223372036854775809})", 0,
       "i64: expected integer, got inexact number -9.223372036854776e+18"},
      {R"({"i64":1e300})", 0, "i64: value 1e+300 out of range for 64-bit integer"},
      {R"({"i64":-1e19})", 0, "i64: value -1e+19 out of range for 64-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    jt::Probe p;
    text::Error err = Parse(c.json, &p);
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << err.Message();
      // Each row sets one of the two fields and the other stays 0, so the sum is the parsed value
      // whichever field was used.
      EXPECT_EQ(p.I32 + p.I64, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

struct TypeCase {
  const char* json;
  const char* error;
};

TEST(Parse, WrongTypeNamesTheKeyPath) {
  // Paths join record and map keys with a dot and add list positions in brackets, as in
  // olist[1].port; a wrong type at the top level has no path prefix.
  const TypeCase cases[] = {
      {R"({"kind":1})", "kind: expected string, got number"},
      {R"({"s":{}})", "s: expected string, got object"},
      {R"({"b":"true"})", "b: expected boolean, got string"},
      {R"({"ob":0})", "ob: expected boolean, got number"},
      {R"({"list":"a"})", "list: expected array, got string"},
      {R"({"list":["a",2]})", "list[1]: expected string, got number"},
      {R"({"olist":[{},{"name":"x","port":"80"}]})", "olist[1].port: expected integer, got string"},
      {R"({"map":{"a":"1","b":[]}})", "map.b: expected string, got array"},
      {R"({"omap":[]})", "omap: expected object, got array"},
      {R"({"opaque":[]})", "opaque: expected object, got array"},
      {R"({"oopaque":"x"})", "oopaque: expected object, got string"},
      {R"({"nested":{"name":false}})", "nested.name: expected string, got boolean"},
      {R"({"onested":7})", "onested: expected object, got number"},
      {"[1]", "expected object, got array"},
      {"3", "expected object, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    jt::Probe p;
    text::Error err = Parse(c.json, &p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(Parse, FailureLeavesTheTargetAlone) {
  jt::Probe p;
  p.S = "kept";
  // s is valid and comes first, yet the bad list[0] must keep it from reaching p, so the caller
  // does not see a half-read record.
  EXPECT_TRUE(Parse(R"({"s":"new","list":[1]})", &p));
  EXPECT_EQ(p.S, "kept");
  text::Error err = Parse(R"({"s":)", &p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("invalid JSON: [json.exception.parse_error.101]", 0), 0u)
      << err.Message();
  EXPECT_EQ(p.S, "kept");

  // Found by fuzzing: the parser reports this overflow as out_of_range, not parse_error.
  err = Parse(R"({"unknown":1e400})", &p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "invalid JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'");
}

TEST(Rest, KeepsUnlistedKeysAndWritesThemAfterTheListedOnes) {
  jt::Open o;
  ASSERT_FALSE(Parse(R"({"zeta":null,"name":"n","alpha":{"x":[1]},"kind":"K"})", &o));
  EXPECT_EQ(o.Name, "n");
  EXPECT_EQ(o.Head.Kind, "K");
  // A null under an unlisted key is kept as it came, unlike a null for a listed field, which turns
  // into the empty value.
  EXPECT_EQ(o.Rest, nlohmann::json::parse(R"({"zeta":null,"alpha":{"x":[1]}})"));
  // nlohmann::json sorts object keys, so alpha precedes zeta although the input had them the other
  // way round.
  EXPECT_EQ(Dump(o), R"({"kind":"K","name":"n","alpha":{"x":[1]},"zeta":null})");

  // A listed key that also sits in the rest is written once, from the field.
  o.Rest["name"] = "stray";
  EXPECT_EQ(Dump(o), R"({"kind":"K","name":"n","alpha":{"x":[1]},"zeta":null})");

  jt::Open none;
  ASSERT_FALSE(Parse(R"({"name":"n"})", &none));
  EXPECT_TRUE(none.Rest.is_null());
  EXPECT_EQ(Dump(none), R"({"name":"n"})");
}

TEST(Dump, ReplacesInvalidUtf8InsteadOfThrowing) {
  jt::Inner in;
  in.Name = "a\xff";
  // The lone byte 0xFF is not valid UTF-8 and becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(Dump(in), "{\"name\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace jsonform
