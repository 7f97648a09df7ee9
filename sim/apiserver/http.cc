#include "sim/apiserver/http.h"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>

#include "sim/apiserver/stream/protobuf_body.h"

namespace sim::api {

namespace http = boost::beast::http;

void Bound(HttpParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
}

int ReadErrorStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec.category() == boost::system::error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::need_more) {
    return 400;
  }
  return 0;
}

int ToApiRequest(const HttpRequest& in, Request& out, std::string& why) {
  std::string_view target(in.target().data(), in.target().size());
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? "" : target.substr(q + 1);
  out = Request{};
  out.method = std::string(in.method_string().data(), in.method_string().size());
  if (rawPath.empty() || rawPath[0] != '/' || !PercentDecode(rawPath, out.path) ||
      out.path.find('\0') != std::string::npos) {
    why = "malformed request target";
    return 400;
  }
  if (!ParseQuery(rawQuery, out.query)) {
    why = "malformed query";
    return 400;
  }
  auto header = [&](http::field f) {
    auto v = in[f];
    return std::string(v.data(), v.size());
  };
  out.accept = header(http::field::accept);
  out.contentType = header(http::field::content_type);
  out.body = in.body();
  std::string_view type(out.contentType);
  type = type.substr(0, type.find(';'));
  if (type == stream::kProtobufContentType) {
    // Answered in JSON all the same: the client accepts both.
    stream::DecodedBody decoded = stream::DecodeProtobufBody(out.body);
    if (decoded.error) {
      why = decoded.error.Message();
      return 400;
    }
    out.body = decoded.object.dump();
    out.contentType = "application/json";
  } else if (!out.body.empty() && type != "application/json" &&
             type.find("patch+json") == type.npos && type.find("patch+yaml") == type.npos) {
    why = fmt::format("unsupported media type {}", type);
    return 415;
  }
  return 0;
}

int ParseRequest(std::string_view bytes, Request& out, std::string& why) {
  HttpParser parser;
  Bound(parser);
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser.is_done()) {
    // The rest of a body that is not all here: as a socket read that ends early.
    (void)used;
    parser.put_eof(ec);
  }
  if (ec) {
    int status = ReadErrorStatus(ec);
    why = ec.message();
    return status == 0 ? 400 : status;
  }
  return ToApiRequest(parser.get(), out, why);
}

}  // namespace sim::api
