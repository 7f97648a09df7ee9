// The API server's request reader on arbitrary bytes: the bounded HTTP parse,
// the target's path and query decoding, the body's media type, and the route
// the path names. No crash, exception, hang or UB; beyond that, a result is
// either a request or one of the statuses the server answers bad input with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/apiserver/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  sim::api::Result<sim::api::Request> parsed = sim::api::ParseRequest(in);
  if (!parsed) {
    int status = parsed.Error().code;
    if (status != 400 && status != 413 && status != 415 && status != 431 && status != 501) {
      std::fprintf(stderr, "http_request_fuzz: unexpected status %d\n", status);
      std::abort();
    }
    return 0;
  }
  const sim::api::Request& req = *parsed;
  if (req.path.empty() || req.path[0] != '/' || req.body.size() > sim::api::kBodyLimit) {
    std::fprintf(stderr, "http_request_fuzz: accepted a request it should refuse\n");
    std::abort();
  }
  sim::api::Route route = sim::api::ParseRoute(req.path);
  if (route.kind == sim::api::Route::Kind::kObject && route.name.empty()) {
    std::fprintf(stderr, "http_request_fuzz: an object route without a name\n");
    std::abort();
  }
  return 0;
}
