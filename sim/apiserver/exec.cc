#include "sim/apiserver/exec.h"

#include <boost/beast/http.hpp>

namespace sim::api {

void StreamExec(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                const HttpRequest& in, const ExecAnswer& answer) {
  (void)ioc;
  (void)in;
  (void)answer;
  namespace http = boost::beast::http;
  Response r = Status(400, "BadRequest", "exec streaming is not built in yet");
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, r.contentType);
  res.body() = r.body;
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, res, ec);
}

}  // namespace sim::api
