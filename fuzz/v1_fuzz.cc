// libFuzzer target: arbitrary bytes decoded as each of the three records the suite
// decodes. Whatever decodes must encode, decode back to an equal record, and deep-copy
// to an equal record; anything else is a crash for the fuzzer to report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/v1/featurestore_types.h"

namespace {

template <class R>
void CheckRoundTrip(std::string_view input, const char* what) {
  R first;
  if (v1::Decode(input, &first)) return;  // rejecting input is fine
  std::string encoded = v1::Encode(first);
  R second;
  if (text::Error err = v1::Decode(encoded, &second)) {
    std::fprintf(stderr, "%s: own encoding does not decode: %s\n%s\n", what, err.Message().c_str(),
                 encoded.c_str());
    std::abort();
  }
  if (!(first == second)) {
    std::fprintf(stderr, "%s: round trip changed the record\n%s\n%s\n", what, encoded.c_str(),
                 v1::Encode(second).c_str());
    std::abort();
  }
  R copy;
  first.DeepCopyInto(&copy);
  if (!(copy == first)) {
    std::fprintf(stderr, "%s: deep copy differs\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip<v1::FeatureStore>(input, "FeatureStore");
  CheckRoundTrip<v1::FeatureStoreList>(input, "FeatureStoreList");
  CheckRoundTrip<v1::Registry>(input, "Registry");
  return 0;
}
