#include "sim/apiserver/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

namespace sim::api {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 90s;   // between requests on a kept-alive connection
constexpr auto kBodyTimeout = 30s;   // the rest of a request once its headers are in
constexpr auto kWriteTimeout = 30s;  // a client that stops reading
constexpr auto kDrainTimeout = 10s;  // what a refused client still sends, at most this long
constexpr size_t kDrainLimit = 256 * 1024 * 1024;  // ... and at most this much
constexpr size_t kKeptBuffer = 64 * 1024;          // read buffer an idle connection keeps

// Runs one asynchronous operation of a connection's private io_context to its end.
template <class Start>
boost::system::error_code Await(net::io_context& ioc, Start&& start) {
  boost::system::error_code out;
  start([&out](boost::system::error_code ec, std::size_t) { out = ec; });
  ioc.restart();
  ioc.run();
  return out;
}

// A warning as a real server sends it: code 299, no agent, the text quoted.
std::string WarningHeader(const std::string& text) {
  std::string out = "299 - \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

Connection::Connection(int fd) : stream_(ioc_) {
  boost::system::error_code ec;
  stream_.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  stream_.socket().set_option(tcp::no_delay(true), ec);
  open_ = true;
}

Connection::~Connection() {
  if (!open_) return;
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

Result<Connection::Read> Connection::Finish(const boost::system::error_code& ec) {
  if (!ec) return Read::kComplete;
  if (std::optional<StatusError> answer = ReadErrorStatus(ec)) return *answer;
  return Read::kPeerGone;
}

Result<Connection::Read> Connection::ReadHead(HttpParser& parser) {
  // A long request line grew the buffer; an idle connection gives the room back.
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  stream_.expires_after(kIdleTimeout);
  return Finish(Await(ioc_, [&](auto h) { http::async_read_header(stream_, buffer_, parser, h); }));
}

Result<Connection::Read> Connection::ReadBody(HttpParser& parser) {
  if (parser.is_done()) return Read::kComplete;
  stream_.expires_after(kBodyTimeout);
  return Finish(Await(ioc_, [&](auto h) { http::async_read(stream_, buffer_, parser, h); }));
}

void Connection::Drain() {
  // The sending side stays open: the TLS pump would end the whole connection.
  stream_.expires_after(kDrainTimeout);
  std::array<char, 64 * 1024> scratch;
  size_t total = buffer_.size();
  buffer_.clear();
  for (boost::system::error_code ec; !ec && total < kDrainLimit;) {
    ec = Await(ioc_, [&](auto h) {
      stream_.async_read_some(net::buffer(scratch), [&total, h](auto e, size_t got) mutable {
        total += got;
        h(e, got);
      });
    });
  }
}

bool Connection::Write(const Response& r, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  res.set(http::field::content_type, r.contentType);
  res.set(http::field::cache_control, "no-cache, private");
  for (const std::string& w : r.warnings) res.insert(http::field::warning, WarningHeader(w));
  res.keep_alive(keepAlive);
  res.body() = r.body;
  res.prepare_payload();
  stream_.expires_after(kWriteTimeout);
  return !Await(ioc_, [&](auto h) { http::async_write(stream_, res, h); });
}

bool Connection::StartChunks(const std::string& contentType, bool noCache) {
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, contentType);
  if (noCache) res.set(http::field::cache_control, "no-cache, private");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  stream_.expires_after(kWriteTimeout);
  return !Await(ioc_, [&](auto h) { http::async_write_header(stream_, sr, h); });
}

bool Connection::WriteChunk(const std::string& data) {
  stream_.expires_after(kWriteTimeout);
  return !Await(ioc_,
                [&](auto h) { net::async_write(stream_, http::make_chunk(net::buffer(data)), h); });
}

bool Connection::EndChunks() {
  stream_.expires_after(kWriteTimeout);
  return !Await(ioc_, [&](auto h) { net::async_write(stream_, http::make_chunk_last(), h); });
}

bool Connection::PeerGone() {
  int fd = stream_.socket().native_handle();
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace sim::api
