// Field tables for JSON records. A record lists its fields once, in declaration
// order, each with its JSON key, member pointer and write rule; Parse/FromJSON and
// ToJSON/Dump walk that list, so presence rules live here and nowhere else.
//
// Decoding skips keys a record does not list, treats a missing key or JSON null as
// absent (std::optional) or empty (everything else), and fails on a wrong JSON type,
// a fractional number for an integer (an integral one such as 1e3 passes up to 2^53),
// or an integer outside the field's range, with the key path in the message
// ("spec.services.registry.remote.hostname: expected string, got number").
// Encoding writes keys in table order.
//
// Example:
//   struct Ref {
//     std::string Name;
//     std::optional<std::int32_t> Port;
//   };
//   constexpr auto JsonFields(jsonform::Tag<Ref>) {
//     return jsonform::Fields(jsonform::Always("name", &Ref::Name),
//                             jsonform::IfPresent("port", &Ref::Port));
//   }
//   Ref ref;
//   text::Error err = jsonform::Parse(R"({"name":"a","port":80})", &ref);
//   std::string out = jsonform::Dump(ref);  // {"name":"a","port":80}
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/text/error.h"

namespace jsonform {

// How a field is written; decoding is the same for all keyed rules.
enum class Write {
  kAlways,      // written even when empty
  kIfNonEmpty,  // left out for "", false, 0, an empty list or map
  kIfPresent,   // std::optional: left out only when absent
  kInline,      // a record whose own keys stand at this level
  kRest,        // a JSON object holding every key the table does not list
};

template <Write W, class R, class T>
struct Field {
  static constexpr Write kRule = W;
  using Record = R;
  using Type = T;
  std::string_view key;  // empty for kInline and kRest
  T R::*member;
};

// Marks the record type whose table JsonFields returns; found by argument-dependent
// lookup, so a record's table lives in the record's own namespace.
template <class R>
struct Tag {};

void JsonFields() = delete;  // anchors the unqualified lookup below

template <class T>
concept Record = requires {
  JsonFields(Tag<T>{});
};

namespace internal {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsStringMap = false;
template <class T, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, T, C, A>> = true;

template <class T>
inline constexpr bool kIsInt = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;

// Types that "if non-empty" can test.
template <class T>
inline constexpr bool kHasEmptiness = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                      kIsInt<T> || kIsVector<T> || kIsStringMap<T>;

template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace internal

template <class R, class T>
constexpr Field<Write::kAlways, R, T> Always(std::string_view key, T R::*member) {
  return {key, member};
}

template <class R, class T>
constexpr Field<Write::kIfNonEmpty, R, T> IfNonEmpty(std::string_view key, T R::*member) {
  static_assert(internal::kHasEmptiness<T>,
                "if non-empty needs a string, bool, integer, list or map");
  return {key, member};
}

template <class R, class T>
constexpr Field<Write::kIfPresent, R, std::optional<T>> IfPresent(std::string_view key,
                                                                  std::optional<T> R::*member) {
  return {key, member};
}

template <class R, class T>
constexpr Field<Write::kInline, R, T> Inline(T R::*member) {
  static_assert(Record<T>, "only a record with a field table can be inlined");
  return {{}, member};
}

// Unlisted keys are kept here on decode and written back after the listed ones.
template <class R>
constexpr Field<Write::kRest, R, nlohmann::json> Rest(nlohmann::json R::*member) {
  return {{}, member};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return {fields...};
}

namespace internal {

// One step of the key path, kept on the stack and rendered only for an error.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
};

std::string Render(const Path& path);
text::Error TypeError(const Path& path, std::string_view want, const nlohmann::json& got);
text::Error RangeError(const Path& path, const nlohmann::json& got, int bits);
text::Error FractionError(const Path& path, double got);
text::Error InexactError(const Path& path, double got);

template <class I>
text::Error DecodeInt(const nlohmann::json& j, I* out, const Path& path) {
  constexpr int kBits = sizeof(I) * 8;
  std::int64_t v = 0;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return RangeError(path, j, kBits);
    }
    v = static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    v = j.get<std::int64_t>();
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::trunc(d) != d) return FractionError(path, d);
    // -2^63 and 2^63 are exact doubles; the cast below is defined only between them.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return RangeError(path, j, kBits);
    }
    v = static_cast<std::int64_t>(d);
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return RangeError(path, j, kBits);
    }
    // Beyond 2^53 a double may be a rounded literal that was out of range
    // (-9223372036854775809 parses as -2^63), so only exact integers pass.
    if (d < -9007199254740992.0 || d > 9007199254740992.0) return InexactError(path, d);
  } else {
    return TypeError(path, "integer", j);
  }
  if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
    return RangeError(path, j, kBits);
  }
  *out = static_cast<I>(v);
  return {};
}

template <Record R>
text::Error DecodeFields(nlohmann::json& obj, R* out, const Path& path);

// Decodes into a freshly constructed value; a null leaves it as constructed. Moves
// strings and opaque values out of `j` instead of copying them.
template <class T>
text::Error DecodeValue(nlohmann::json& j, T* out, const Path& path) {
  if (j.is_null()) return {};
  if constexpr (kIsOptional<T>) {
    return DecodeValue(j, &out->emplace(), path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(path, "string", j);
    *out = std::move(j.get_ref<std::string&>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(path, "boolean", j);
    *out = j.get<bool>();
  } else if constexpr (kIsInt<T>) {
    return DecodeInt(j, out, path);
  } else if constexpr (kIsVector<T>) {
    if (!j.is_array()) return TypeError(path, "array", j);
    auto& items = j.get_ref<nlohmann::json::array_t&>();
    out->resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      Path at{&path, {}, i, true};
      if (auto err = DecodeValue(items[i], &(*out)[i], at)) return err;
    }
  } else if constexpr (kIsStringMap<T>) {
    if (!j.is_object()) return TypeError(path, "object", j);
    for (auto& [key, value] : j.get_ref<nlohmann::json::object_t&>()) {
      // The source is sorted by the same order, so every insert lands at the end.
      auto it = out->emplace_hint(out->end(), key, typename T::mapped_type{});
      Path at{&path, key};
      if (auto err = DecodeValue(value, &it->second, at)) return err;
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Opaque Kubernetes records: kept whole, but they must still be objects.
    if (!j.is_object()) return TypeError(path, "object", j);
    *out = std::move(j);
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return TypeError(path, "object", j);
    return DecodeFields(j, out, path);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type");
  }
  return {};
}

// True when the table, or a record it inlines, lists the key.
template <class Table>
bool IsListedKey(const Table& table, std::string_view key) {
  return std::apply(
      [&](const auto&... f) {
        return ([&](const auto& field) {
          using F = std::decay_t<decltype(field)>;
          if constexpr (F::kRule == Write::kInline) {
            return IsListedKey(JsonFields(Tag<typename F::Type>{}), key);
          } else {
            return F::kRule != Write::kRest && field.key == key;
          }
        }(f) || ...);
      },
      table);
}

template <class R, class F>
text::Error DecodeField(nlohmann::json& obj, R* out, const F& f, const Path& path) {
  if constexpr (F::kRule == Write::kInline) {
    return DecodeFields(obj, &(out->*f.member), path);
  } else if constexpr (F::kRule == Write::kRest) {
    return {};  // filled after the listed keys
  } else {
    auto it = obj.find(f.key);
    if (it == obj.end()) return {};
    Path at{&path, f.key};
    return DecodeValue(*it, &(out->*f.member), at);
  }
}

template <Record R>
text::Error DecodeFields(nlohmann::json& obj, R* out, const Path& path) {
  static constexpr auto kTable = JsonFields(Tag<R>{});
  text::Error err;
  std::apply([&](const auto&... f) { (void)((err = DecodeField(obj, out, f, path), !err) && ...); },
             kTable);
  if (err) return err;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              if constexpr (std::decay_t<decltype(field)>::kRule == Write::kRest) {
                nlohmann::json& rest = out->*field.member;
                for (auto& [key, value] : obj.get_ref<nlohmann::json::object_t&>()) {
                  if (!IsListedKey(kTable, key)) rest[key] = std::move(value);
                }
              }
            }(f),
            ...);
      },
      kTable);
  return {};
}

template <Record R>
void EncodeFields(const R& record, nlohmann::ordered_json& obj);

template <class T>
nlohmann::ordered_json EncodeValue(const T& v) {
  if constexpr (kIsOptional<T>) {
    return v ? EncodeValue(*v) : nlohmann::ordered_json();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || kIsInt<T>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (kIsVector<T>) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    auto& items = arr.get_ref<nlohmann::ordered_json::array_t&>();
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(EncodeValue(e));
    return arr;
  } else if constexpr (kIsStringMap<T>) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    auto& entries = obj.get_ref<nlohmann::ordered_json::object_t&>();
    for (const auto& [key, value] : v) entries.emplace_back(key, EncodeValue(value));
    return obj;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (Record<T>) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    EncodeFields(v, obj);
    return obj;
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInt<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

template <class R, class F>
void EncodeField(const R& record, const F& f, nlohmann::ordered_json& obj) {
  const auto& value = record.*f.member;
  auto& entries = obj.get_ref<nlohmann::ordered_json::object_t&>();
  if constexpr (F::kRule == Write::kInline) {
    EncodeFields(value, obj);
  } else if constexpr (F::kRule == Write::kRest) {
    if (!value.is_object()) return;
    // A listed key always wins over a stray copy of it in the rest.
    for (const auto& [key, v] : value.items()) {
      if (obj.find(key) == obj.end()) entries.emplace_back(key, nlohmann::ordered_json(v));
    }
  } else if constexpr (F::kRule == Write::kIfPresent) {
    if (value) entries.emplace_back(std::string(f.key), EncodeValue(*value));
  } else if constexpr (F::kRule == Write::kIfNonEmpty) {
    if (!IsEmpty(value)) entries.emplace_back(std::string(f.key), EncodeValue(value));
  } else {
    entries.emplace_back(std::string(f.key), EncodeValue(value));
  }
}

template <Record R>
void EncodeFields(const R& record, nlohmann::ordered_json& obj) {
  static constexpr auto kTable = JsonFields(Tag<R>{});
  std::apply([&](const auto&... f) { (EncodeField(record, f, obj), ...); }, kTable);
}

}  // namespace internal

// Decodes a parsed document into *out. On failure *out is left unchanged. A JSON null
// gives an empty record; any other non-object fails.
template <Record R>
text::Error FromJSON(nlohmann::json j, R* out) {
  R fresh;
  internal::Path root;
  if (auto err = internal::DecodeValue(j, &fresh, root)) return err;
  *out = std::move(fresh);
  return {};
}

// Parses text and decodes it; malformed JSON, including a number beyond the range
// of a double, fails with "invalid JSON: <reason>".
template <Record R>
text::Error Parse(std::string_view input, R* out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(input);
  } catch (const nlohmann::json::exception& e) {
    // Not only parse_error: a number too large for a double ("1e400") is out_of_range.
    return text::Errorf("invalid JSON: {}", e.what());
  }
  return FromJSON(std::move(j), out);
}

// The record as a JSON object, keys in table order.
template <Record R>
nlohmann::ordered_json ToJSON(const R& record) {
  return internal::EncodeValue(record);
}

// Compact JSON text; bytes that are not UTF-8 are written as U+FFFD instead of throwing.
template <Record R>
std::string Dump(const R& record) {
  return ToJSON(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace jsonform
