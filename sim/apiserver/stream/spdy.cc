// Exec over SPDY/3.1 (channel.k8s.io v4). The client opens one stream per
// channel (error first, then stdin, stdout, stderr, resize as asked), each a
// SYN_STREAM with a "streamtype" header that waits for our SYN_REPLY. Once
// every channel the query asked for is open, the result goes out as data
// frames ending in FIN, the Status last on the error stream. The client then
// resets its streams, sends GOAWAY and closes; we read until then.
//
// Flow control windows are not enforced on what we send: kubectl's SPDY layer
// never sends WINDOW_UPDATE and never holds a sender to the window, so obeying
// the 64 KiB initial window would stall any larger output for good.
#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <map>

#include "sim/apiserver/stream/internal/serve.h"
#include "sim/apiserver/stream/internal/spdy_frame.h"

namespace sim::stream::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Bounds on what the client may send: a frame (stdin data is dropped, but
// still has to be read whole) and an inflated header block.
constexpr uint32_t kMaxFrame = 1u << 20;
constexpr size_t kMaxHeaderBlock = 64 * 1024;

class Session {
 public:
  Session(boost::asio::io_context& ioc, beast::tcp_stream& stream, Channels want)
      : ioc_(ioc), stream_(stream), want_(want), inflater_(kMaxHeaderBlock) {}

  text::Error Run(const std::string& subprotocol, const ExecResult& result);

 private:
  text::Error Handle(const Frame& f, std::string& reply);
  text::Error OpenStream(const Frame& f, std::string& reply);
  bool AllOpen() const;
  std::string Output(const ExecResult& result) const;
  text::Error Write(const std::string& bytes, std::string_view what);
  text::Error Fail(std::string_view what, std::string_view cause) const {
    return text::Errorf("exec over SPDY: {}: {}", what, cause);
  }

  boost::asio::io_context& ioc_;
  beast::tcp_stream& stream_;
  Channels want_;
  HeaderInflater inflater_;
  HeaderDeflater deflater_;
  std::map<std::string, uint32_t> streams_;  // streamtype -> stream id
  bool goAway_ = false;
};

bool Session::AllOpen() const {
  auto open = [&](const char* t) { return streams_.count(t) != 0; };
  return open("error") && (!want_.in || open("stdin")) && (!want_.out || open("stdout")) &&
         (!want_.err || want_.tty || open("stderr")) && (!want_.tty || open("resize"));
}

std::string Session::Output(const ExecResult& result) const {
  std::string out;
  auto stream = [&](const char* type, std::string_view data) {
    auto it = streams_.find(type);
    if (it == streams_.end()) return;
    for (size_t at = 0; at < data.size(); at += kChunk) {
      out += DataFrame(it->second, 0, data.substr(at, kChunk));
    }
    out += DataFrame(it->second, kFlagFin, "");
  };
  stream("stdout", result.out);
  if (!want_.tty) stream("stderr", result.err);
  stream("error", ErrorChannelJson(result));
  return out;
}

text::Error Session::Write(const std::string& bytes, std::string_view what) {
  auto ec = Await(ioc_, [&](auto h) {
    boost::asio::async_write(stream_, boost::asio::buffer(bytes), std::move(h));
  });
  return ec ? Fail(what, ec.message()) : text::Error();
}

text::Error Session::OpenStream(const Frame& f, std::string& reply) {
  // stream id (4), associated stream id (4), priority and slot (2), header block
  if (f.payload.size() < 10) return Fail("SYN_STREAM", "shorter than 10 bytes");
  uint32_t id = ReadBe32(f.payload) & 0x7FFFFFFFu;
  std::string block;
  HeaderList headers;
  if (text::Error err = inflater_.Decompress(std::string_view(f.payload).substr(10), block)) {
    return Fail("SYN_STREAM", err.Message());
  }
  if (text::Error err = DecodeHeaderBlock(block, headers)) return Fail("SYN_STREAM", err.Message());
  std::string type;
  for (const auto& [name, value] : headers) {
    if (name == "streamtype") type = value;
  }
  if (id == 0 || type.empty()) {
    return Fail("SYN_STREAM", fmt::format("stream {} without a streamtype", id));
  }
  streams_[type] = id;
  reply +=
      ControlFrame(ControlType::kSynReply, 0, Be32(id) + deflater_.Compress(EncodeHeaderBlock({})));
  return {};
}

text::Error Session::Handle(const Frame& f, std::string& reply) {
  if (!f.control) return {};  // stdin data: the command takes no input
  switch (static_cast<ControlType>(f.type)) {
    case ControlType::kSynStream:
      return OpenStream(f, reply);
    case ControlType::kHeaders: {
      // Never sent by kubectl, but its block moves the shared zlib context on.
      std::string block;
      if (f.payload.size() < 4) return Fail("HEADERS", "shorter than 4 bytes");
      if (text::Error err = inflater_.Decompress(std::string_view(f.payload).substr(4), block)) {
        return Fail("HEADERS", err.Message());
      }
      return {};
    }
    case ControlType::kPing:
      reply += ControlFrame(ControlType::kPing, 0, f.payload);
      return {};
    case ControlType::kGoAway:
      goAway_ = true;
      return {};
    default:  // RST_STREAM, SETTINGS, WINDOW_UPDATE and unknown types change nothing here
      return {};
  }
}

text::Error Session::Run(const std::string& subprotocol, const ExecResult& result) {
  std::string hello = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
      "X-Stream-Protocol-Version: {}\r\n\r\n",
      subprotocol);
  if (text::Error err = Write(hello, "answering the upgrade")) return err;
  std::string in;
  bool sent = false;
  std::array<char, 16 * 1024> buf;
  while (!goAway_) {
    std::string reply;
    for (;;) {
      ParsedFrame p = ParseFrame(in, kMaxFrame);
      if (p.status == ParseStatus::kError) return Fail("reading frames", p.error);
      if (p.status == ParseStatus::kNeedMore) break;
      in.erase(0, p.consumed);
      if (text::Error err = Handle(p.frame, reply)) return err;
    }
    if (!sent && AllOpen()) {
      reply += Output(result);
      sent = true;
    }
    if (!reply.empty()) {
      if (text::Error err = Write(reply, "writing frames")) return err;
    }
    if (goAway_) break;
    size_t got = 0;
    auto ec = Await(ioc_, [&](auto h) {
      stream_.async_read_some(
          boost::asio::buffer(buf),
          [&got, h = std::move(h)](boost::system::error_code e, size_t n) mutable {
            got = n;
            h(e, n);
          });
    });
    in.append(buf.data(), got);
    if (ec == boost::asio::error::eof && sent) return {};
    if (ec) {
      std::string opened;
      for (const auto& [type, id] : streams_) opened += (opened.empty() ? "" : " ") + type;
      return Fail(sent ? "reading" : fmt::format("waiting for the streams (open: [{}])", opened),
                  ec.message());
    }
  }
  return sent ? text::Error() : Fail("closing", "GOAWAY before the streams were open");
}

}  // namespace

text::Error ServeSpdy(boost::asio::io_context& ioc, beast::tcp_stream& stream,
                      const http::request_header<>& req, const std::string& subprotocol,
                      const ExecResult& result) {
  return Session(ioc, stream,
                 ChannelsOf(std::string_view(req.target().data(), req.target().size())))
      .Run(subprotocol, result);
}

}  // namespace sim::stream::internal
