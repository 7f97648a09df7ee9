// Exec over WebSocket (channel.k8s.io v4 and v5): every message is binary,
// its first byte the channel. The result goes out as stdout and stderr
// messages, then the Status on the error channel, then a normal close; the
// client ends its streams when the connection closes, so nothing else is
// needed. What the client sends (stdin, resize, v5's close signals) is read
// and dropped.
//
// The client registers its channels only after the handshake, in a goroutine
// racing its reader; in the releases here (seen with 1.31) a message
// that arrives first is dropped with "Unknown stream id 1, discarding
// message". A real container's output comes late enough; ours is ready at
// once, so we wait for the client to answer a ping (its reader is then
// running, and the channels were set up when it started), then a little
// longer, before writing.
#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "sim/apiserver/stream/internal/serve.h"

namespace sim::stream::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

enum Channel : char { kStdout = 1, kStderr = 2, kError = 3 };

// After the pong, before the first message: room for the client's channel
// set-up to finish in the goroutine that started its reader.
constexpr auto kSettle = 20ms;

class Session {
 public:
  Session(boost::asio::io_context& ioc, beast::tcp_stream& stream) : ioc_(ioc), ws_(stream) {}
  text::Error Run(const http::request_header<>& req, const std::string& subprotocol,
                  const ExecResult& result) {
    text::Error err = Serve(req, subprotocol, result);
    if (!readDone_) {
      // A failure left the drain read pending: end it before this object goes.
      boost::system::error_code ignored;
      ws_.next_layer().socket().close(ignored);
      RunUntil(readDone_);
    }
    return err;
  }

 private:
  // Runs the io_context until `done` (or until nothing is left to run); the
  // drain read stays pending across calls.
  void RunUntil(const bool& done) {
    ioc_.restart();
    while (!done && ioc_.run_one() != 0) {
    }
  }
  text::Error Serve(const http::request_header<>& req, const std::string& subprotocol,
                    const ExecResult& result);
  void Drain();
  boost::system::error_code Send(Channel ch, std::string_view data);
  text::Error Fail(std::string_view what, const boost::system::error_code& ec) const {
    return text::Errorf("exec over WebSocket: {}: {}", what, ec.message());
  }

  boost::asio::io_context& ioc_;
  websocket::stream<beast::tcp_stream&> ws_;
  beast::flat_buffer in_;
  bool readDone_ = true;  // no drain read pending
  boost::system::error_code readError_;
};

// Reads and drops client messages for as long as the connection lasts; this
// pending read is also what answers pings and takes the pong and the close.
void Session::Drain() {
  readDone_ = false;
  ws_.async_read(in_, [this](boost::system::error_code ec, size_t) {
    in_.clear();
    if (ec) {
      readDone_ = true;
      readError_ = ec;
      return;
    }
    Drain();
  });
}

boost::system::error_code Session::Send(Channel ch, std::string_view data) {
  // An empty stream sends nothing: the client sees it end at the close.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    std::string msg(1, ch);
    msg.append(data.substr(at, kChunk));
    bool done = false;
    boost::system::error_code out;
    ws_.async_write(boost::asio::buffer(msg), [&](boost::system::error_code ec, size_t) {
      out = ec;
      done = true;
    });
    RunUntil(done);
    if (out) return out;
  }
  return {};
}

text::Error Session::Serve(const http::request_header<>& req, const std::string& subprotocol,
                           const ExecResult& result) {
  ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  http::request<http::empty_body> upgrade(req);
  if (auto ec = Await(ioc_, [&](auto h) { ws_.async_accept(upgrade, std::move(h)); })) {
    return Fail("handshake", ec);
  }
  ws_.binary(true);

  bool pong = false;
  ws_.control_callback([&pong](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong = true;
  });
  Drain();
  bool pinged = false;
  boost::system::error_code pingError;
  ws_.async_ping({}, [&](boost::system::error_code ec) {
    pingError = ec;
    pinged = true;
  });
  // Ends at the pong, or when the read fails (client gone, deadline).
  RunUntil(pong);
  if (!pong) return Fail("waiting for the pong", pingError ? pingError : readError_);
  boost::asio::steady_timer settle(ioc_, kSettle);
  bool settled = false;
  settle.async_wait([&settled](boost::system::error_code) { settled = true; });
  RunUntil(settled);

  Channels want = ChannelsOf(std::string_view(req.target().data(), req.target().size()));
  if (want.out) {
    if (auto ec = Send(kStdout, result.out)) return Fail("writing stdout", ec);
  }
  if (want.err && !want.tty) {
    if (auto ec = Send(kStderr, result.err)) return Fail("writing stderr", ec);
  }
  if (auto ec = Send(kError, ErrorChannelJson(result))) {
    return Fail("writing the status", ec);
  }
  bool closed = false;
  boost::system::error_code closeError;
  ws_.async_close(websocket::close_code::normal, [&](boost::system::error_code ec) {
    closeError = ec;
    closed = true;
  });
  RunUntil(closed);
  // The pending read ends with the close handshake (or with the deadline).
  RunUntil(readDone_);
  if (closeError) return Fail("closing", closeError);
  return {};
}

}  // namespace

text::Error ServeWebSocket(boost::asio::io_context& ioc, beast::tcp_stream& stream,
                           const http::request_header<>& req, const std::string& subprotocol,
                           const ExecResult& result) {
  return Session(ioc, stream).Run(req, subprotocol, result);
}

}  // namespace sim::stream::internal
