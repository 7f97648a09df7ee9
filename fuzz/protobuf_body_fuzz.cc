// sim::stream::DecodeProtobufBody on arbitrary bytes. No crash, exception,
// hang or UB; beyond that, exactly one of object and error is set, and a
// decoded object always serialises (its strings are valid UTF-8) and names
// its apiVersion and kind, since the server stores and prints it as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sim/apiserver/stream/protobuf_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  sim::stream::DecodedBody d = sim::stream::DecodeProtobufBody(in);
  if (static_cast<bool>(d.error) == !d.object.is_null()) {
    std::fprintf(stderr, "protobuf_body_fuzz: object and error disagree\n");
    std::abort();
  }
  if (d.error) return 0;
  if (!d.object.contains("apiVersion") || !d.object.contains("kind")) {
    std::fprintf(stderr, "protobuf_body_fuzz: object without apiVersion or kind\n");
    std::abort();
  }
  // Throws (and so aborts the fuzzer) on invalid UTF-8.
  (void)d.object.dump();
  return 0;
}
