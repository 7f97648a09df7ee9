// One client connection of the API server, on the plain side of the TLS pump:
// a request read in two bounded steps (its head, then its body, so a request
// can be refused before its body is read) and answers written whole or in
// chunks, each step under its own timeout. It runs a private io_context on
// the session's thread, one operation at a time.
//
// Example:
//   Connection conn(fd);
//   HttpParser parser;
//   Bound(parser);
//   Result<Connection::Read> head = conn.ReadHead(parser);
//   if (head && *head == Connection::Read::kComplete) conn.Write(answer, /*keepAlive=*/true);
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>
#include <string_view>

#include "sim/apiserver/http.h"
#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"

namespace sim::api {

class Connection {
 public:
  // Takes the connected socket `fd` over; it is closed in any case.
  explicit Connection(int fd);
  // Shuts the socket down both ways and closes it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when `fd` could not be taken (already closed then).
  bool Open() const { return open_; }

  enum class Read {
    kComplete,  // the part asked for is in
    kPeerGone,  // the client left or timed out: close without answering
  };
  // The request line and headers, within the idle timeout and the header
  // limit; a failure is the Status to answer (431, 400).
  Result<Read> ReadHead(HttpParser& parser);
  // The body the head announced, within the body timeout and limit (413);
  // kComplete at once when there is none.
  Result<Read> ReadBody(HttpParser& parser);

  // After a last answer to a request not read whole: reads what the client
  // still sends, up to a bound and a timeout, so closing
  // does not reset the connection before the client has read the answer.
  void Drain();

  // One whole answer. False when it could not be written (the client is gone).
  bool Write(const Response& r, bool keepAlive);
  // A chunked 200 answer: its head (with Cache-Control when `noCache`), then
  // chunks, then the end. Each false when the client is gone.
  bool StartChunks(const std::string& contentType, bool noCache);
  bool WriteChunk(const std::string& data);
  bool EndChunks();
  // True once the peer closed its end (or reset it): a watcher that left.
  bool PeerGone();
  // The socket, for a stream that waits on it with poll() (POLLRDHUP: the peer left).
  int Fd() { return stream_.socket().native_handle(); }

  // For exec's protocols, which take the connection over after the upgrade.
  boost::asio::io_context& Context() { return ioc_; }
  boost::beast::tcp_stream& Stream() { return stream_; }

 private:
  Result<Read> Finish(const boost::system::error_code& ec);

  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;  // bytes read past one request belong to the next
  bool open_ = false;
};

}  // namespace sim::api
