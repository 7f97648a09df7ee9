// Test support: the resource that sets every key of every record, and a check that
// a decoded record really has every field set, so the round-trip test cannot pass on
// a fixture that silently skips a record or key.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/v1/featurestore_types.h"
#include "pkg/jsonform/jsonform.h"

namespace v1::testing_fixture {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

#ifdef WEXEL_V1_TESTDATA
inline std::string FullFeatureStoreText() {
  return ReadFile(std::string(WEXEL_V1_TESTDATA) + "/featurestore_full.json");
}

inline FeatureStore FullFeatureStore() {
  FeatureStore fs;
  text::Error err = Decode(FullFeatureStoreText(), &fs);
  if (err) throw std::runtime_error(err.Message());
  return fs;
}
#endif

// Appends the path of every field that holds its empty value. A value reached through
// a present optional counts as set, whatever it holds.
template <class T>
void CollectUnset(const T& v, const std::string& path, std::vector<std::string>* unset,
                  bool present = false) {
  using namespace jsonform::internal;
  if constexpr (kIsOptional<T>) {
    if (!v) {
      unset->push_back(path);
    } else {
      CollectUnset(*v, path, unset, true);
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || kIsInt<T>) {
    if (!present && v == T{}) unset->push_back(path);
  } else if constexpr (kIsVector<T>) {
    if (v.empty()) unset->push_back(path);
    for (std::size_t i = 0; i < v.size(); ++i) {
      CollectUnset(v[i], path + "[" + std::to_string(i) + "]", unset);
    }
  } else if constexpr (kIsStringMap<T>) {
    if (v.empty()) unset->push_back(path);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (v.empty()) unset->push_back(path);
  } else {
    std::apply(
        [&](const auto&... f) {
          (
              [&](const auto& field) {
                using F = std::decay_t<decltype(field)>;
                if constexpr (F::kRule == jsonform::Write::kInline) {
                  CollectUnset(v.*field.member, path, unset);
                } else {
                  std::string at =
                      path.empty() ? std::string(field.key) : path + "." + std::string(field.key);
                  if constexpr (F::kRule == jsonform::Write::kRest) at = path + ".(rest)";
                  CollectUnset(v.*field.member, at, unset);
                }
              }(f),
              ...);
        },
        JsonFields(jsonform::Tag<T>{}));
  }
}

}  // namespace v1::testing_fixture
