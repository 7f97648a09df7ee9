#include "sim/apiserver/exec.h"

#include <fmt/format.h>

#include <chrono>

#include "sim/apiserver/stream/exec.h"

namespace sim::api {

namespace {

// A client gets this long to take an exec's result before the server hangs up.
constexpr auto kExecDeadline = std::chrono::seconds(60);

}  // namespace

text::Error StreamExec(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                       const HttpRequest& in, const ExecAnswer& answer) {
  stream::ExecResult result{answer.out, answer.err, answer.code};
  if (!answer.failure.empty()) {
    // The error channel carries exit statuses only: a command that could not
    // start reads as the shell's "cannot run", with the runtime's words on stderr.
    result.err += fmt::format("{}\n", answer.failure);
    result.exitCode = 127;
  }
  return stream::ServeExec(ioc, stream, in, result,
                           std::chrono::steady_clock::now() + kExecDeadline);
}

}  // namespace sim::api
