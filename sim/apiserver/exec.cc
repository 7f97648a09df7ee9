#include "sim/apiserver/exec.h"

#include <chrono>

#include "sim/apiserver/stream/exec.h"

namespace sim::api {

namespace {

// A client gets this long to take an exec's result before the server hangs up.
constexpr auto kExecDeadline = std::chrono::seconds(60);

}  // namespace

text::Error StreamExec(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                       const HttpRequest& in, const ExecAnswer& answer) {
  stream::ExecResult result{answer.out, answer.err, answer.code, answer.failure};
  return stream::ServeExec(ioc, stream, in, result,
                           std::chrono::steady_clock::now() + kExecDeadline);
}

}  // namespace sim::api
