// Reading one HTTP/1.1 request within fixed bounds, and turning it into the
// API layer's request. The server and the fuzz target share these, so what
// the fuzzer proves is what the server runs.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "sim/apiserver/api.h"

namespace sim::api {

inline constexpr size_t kHeaderLimit = 16 * 1024;      // request line and headers: 431 past it
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;  // 413 past it

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the bounds above on a fresh parser.
void Bound(HttpParser& parser);

// The status to answer a read error with: 431, 413 or 400; 0 when the error
// means the peer went away or timed out (close without answering).
int ReadErrorStatus(const boost::system::error_code& ec);

// Splits the target, decodes path and query, and turns a protobuf body into
// JSON. A non-zero result is the status to answer with; `why` says why.
int ToApiRequest(const HttpRequest& in, Request& out, std::string& why);

// Parses a whole request held in memory, as the server would read it from a
// socket: 0 and `out` filled, or the status to answer.
int ParseRequest(std::string_view bytes, Request& out, std::string& why);

}  // namespace sim::api
