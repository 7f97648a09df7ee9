// Shared by the two exec protocols: which channels the client asked for, and
// running one asynchronous operation of the connection's io_context to its end.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "pkg/text/error.h"
#include "sim/apiserver/stream/exec.h"

namespace sim::stream::internal {

// The exec request's query flags, read as Kubernetes reads booleans.
struct Channels {
  bool in = false;
  bool out = false;
  bool err = false;
  bool tty = false;
};
Channels ChannelsOf(std::string_view target);

// Output goes out in pieces of at most this size (one message or data frame each).
inline constexpr size_t kChunk = 32 * 1024;

// Starts an operation through `start(handler)` and runs `ioc` until it ends;
// the connection's deadline (set on the stream) ends it with a timeout.
template <class Start>
boost::system::error_code Await(boost::asio::io_context& ioc, Start&& start) {
  boost::system::error_code out;
  start([&out](boost::system::error_code ec, auto&&...) { out = ec; });
  ioc.restart();
  ioc.run();
  return out;
}

text::Error ServeWebSocket(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                           const boost::beast::http::request_header<>& req,
                           const std::string& subprotocol, const ExecResult& result);
text::Error ServeSpdy(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                      const boost::beast::http::request_header<>& req,
                      const std::string& subprotocol, const ExecResult& result);

}  // namespace sim::stream::internal
