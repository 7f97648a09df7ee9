/*
 * Takes a request from raw bytes to the API layer's Request, or to the error Status that answers
 * it. ParseRequest bounds a parser, feeds it the bytes, runs CheckHead, maps a read error through
 * ReadErrorStatus and hands a complete message to ToApiRequest. The order matters, as ToApiRequest
 * takes the message to be whole and looks at no transfer coding itself.
 */
#include "sim/apiserver/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cctype>
#include <string>

#include "sim/apiserver/stream/protobuf_body.h"

namespace sim::api {

namespace http = boost::beast::http;

void Bound(HttpParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
}

std::optional<StatusError> ReadErrorStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit)
    return StatusError{431, "RequestEntityTooLarge", ec.message()};
  if (ec == http::error::body_limit) return StatusError{413, "RequestEntityTooLarge", ec.message()};
  // bad_method only supplies the category here: other errors of Beast's HTTP parser are a 400. The
  // three left out mean that the input stopped early, not that it was wrong.
  if (ec.category() == boost::system::error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::need_more) {
    return StatusError{400, "BadRequest", ec.message()};
  }
  return std::nullopt;
}

Result<Ok> CheckHead(const HttpRequest& in) {
  auto te = in[http::field::transfer_encoding];
  std::string coding(te.data(), te.size());
  std::transform(coding.begin(), coding.end(), coding.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // For a value of blanks alone find_first_not_of gives npos, so this erases everything; the next
  // line then computes npos + 1, which is 0, on an empty string.
  coding.erase(0, coding.find_first_not_of(" \t"));
  coding.erase(coding.find_last_not_of(" \t") + 1);
  // The whole value is compared, so "gzip, chunked" is refused although its last coding is
  // chunked.
  if (coding.empty() || coding == "chunked") return Ok{};
  return StatusError{501, "NotImplemented",
                     fmt::format("transfer encoding {} is not supported", std::string(te))};
}

Result<Request> ToApiRequest(const HttpRequest& in) {
  std::string_view target(in.target().data(), in.target().size());
  size_t q = target.find('?');
  // Split before decoding, so an escaped %3F stays part of the path. Without a '?' q is npos and
  // the path is the whole target.
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? "" : target.substr(q + 1);
  Request out;
  out.method = std::string(in.method_string().data(), in.method_string().size());
  std::optional<std::string> path;
  if (!rawPath.empty() && rawPath[0] == '/') path = PercentDecode(rawPath);
  if (!path || path->find('\0') != std::string::npos) {
    return StatusError{400, "BadRequest", "malformed request target"};
  }
  out.path = std::move(*path);
  auto query = ParseQuery(rawQuery);
  if (!query) return StatusError{400, "BadRequest", "malformed query"};
  out.query = std::move(*query);
  auto header = [&](http::field f) {
    auto v = in[f];
    return std::string(v.data(), v.size());
  };
  out.accept = header(http::field::accept);
  out.contentType = header(http::field::content_type);
  out.userAgent = header(http::field::user_agent);
  out.body = in.body();
  std::string_view type(out.contentType);
  // Parameters are dropped: "application/json; charset=utf-8" is compared as "application/json".
  type = type.substr(0, type.find(';'));
  if (type == stream::kProtobufContentType) {
    // Answered in JSON all the same: the client accepts both.
    stream::DecodedBody decoded = stream::DecodeProtobufBody(out.body);
    if (decoded.error) return StatusError{400, "BadRequest", decoded.error.Message()};
    out.body = decoded.object.dump();
    // `type` is a view into contentType, so nothing may read it after this assignment.
    out.contentType = "application/json";
  } else if (!out.body.empty() && type != "application/json" &&
             type.find("patch+json") == type.npos && type.find("patch+yaml") == type.npos) {
    return StatusError{415, "UnsupportedMediaType", fmt::format("unsupported media type {}", type)};
  }
  // Whatever handler takes the body next, it never sees one nested too deep.
  if (Result<Ok> shallow = CheckDepth(out.body); !shallow) return shallow.Error();
  return out;
}

Result<Request> ParseRequest(std::string_view bytes) {
  HttpParser parser;
  Bound(parser);
  // Without eager, put can stop after the header even when body bytes follow.
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser.is_done()) {
    // The rest of a body that is not all here: as a socket read that ends early.
    parser.put_eof(ec);
  }
  // Looked at before ec, so an unsupported coding gets its 501 even if reading the body failed as
  // well.
  if (parser.is_header_done()) {
    if (Result<Ok> head = CheckHead(parser.get()); !head) return head.Error();
  }
  if (ec) {
    std::optional<StatusError> status = ReadErrorStatus(ec);
    // ReadErrorStatus has no answer for input cut short, such as {} under Content-Length: 10; with
    // no connection to close, that becomes a 400.
    return status ? *status : StatusError{400, "BadRequest", ec.message()};
  }
  return ToApiRequest(parser.get());
}

}  // namespace sim::api
