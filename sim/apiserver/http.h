// Reading one HTTP/1.1 request within fixed bounds, and turning it into the
// API layer's request. The server and the fuzz target share these, so what
// the fuzzer proves is what the server runs.
//
// Example:
//   Result<Request> req = ParseRequest("GET /api HTTP/1.1\r\n\r\n");   // req->path == "/api"
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"

namespace sim::api {

// Request line and headers: 431 past it. A real server takes 1 MiB and 4 KiB
// of slack (long label selectors in the URL, say); an idle connection's
// buffer shrinks back after one (sim/apiserver/connection.cc).
inline constexpr size_t kHeaderLimit = (1 << 20) + 4096;
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;  // 413 past it

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the bounds above on a fresh parser.
void Bound(HttpParser& parser);

// The Status to answer a read error with: 431, 413 or 400; none when the error
// means the peer went away or timed out (close without answering).
std::optional<StatusError> ReadErrorStatus(const boost::system::error_code& ec);

// 501 for a request whose body comes in a transfer coding other than chunked
// (gzip, say): its length is unknown, so the connection must end with it.
Result<Ok> CheckHead(const HttpRequest& in);

// Splits the target, decodes path and query, and turns a protobuf body into
// JSON: 400 for a target, query or protobuf body that does not decode, 415 for
// a body of another media type than JSON, its patches and protobuf.
Result<Request> ToApiRequest(const HttpRequest& in);

// Parses a whole request held in memory, as the server would read it from a
// socket: the request, or the Status the server answers it with.
Result<Request> ParseRequest(std::string_view bytes);

}  // namespace sim::api
