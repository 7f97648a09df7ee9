/*
 * Translates between SPDY frames and byte strings, and between header lists and the compressed
 * blocks those frames carry. Outgoing headers pass through EncodeHeaderBlock, HeaderDeflater and
 * ControlFrame; incoming bytes pass through ParseFrame, HeaderInflater and DecodeHeaderBlock. The
 * frame and block functions are stateless, while the deflater and inflater each hold one zlib
 * stream that runs on from block to block. Blocks therefore have to be processed in the order they
 * are sent, with none left out, and both directions start from the same preset dictionary.
 */
#include "sim/apiserver/stream/internal/spdy_frame.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace sim::stream::internal {
namespace {

// The dictionary is defined by the protocol as common header names, each
// with a 4-byte big-endian length in front, followed by common values run
// together. Built once from those two parts.
std::string BuildDictionary() {
  // Order and spelling must stay byte for byte: zlib identifies a preset dictionary by its
  // checksum, so one changed character makes the peer's inflate reject it.
  static constexpr std::array<std::string_view, 65> kNames = {
      "options",
      "head",
      "post",
      "put",
      "delete",
      "trace",
      "accept",
      "accept-charset",
      "accept-encoding",
      "accept-language",
      "accept-ranges",
      "age",
      "allow",
      "authorization",
      "cache-control",
      "connection",
      "content-base",
      "content-encoding",
      "content-language",
      "content-length",
      "content-location",
      "content-md5",
      "content-range",
      "content-type",
      "date",
      "etag",
      "expect",
      "expires",
      "from",
      "host",
      "if-match",
      "if-modified-since",
      "if-none-match",
      "if-range",
      "if-unmodified-since",
      "last-modified",
      "location",
      "max-forwards",
      "pragma",
      "proxy-authenticate",
      "proxy-authorization",
      "range",
      "referer",
      "retry-after",
      "server",
      "te",
      "trailer",
      "transfer-encoding",
      "upgrade",
      "user-agent",
      "vary",
      "via",
      "warning",
      "www-authenticate",
      "method",
      "get",
      "status",
      "200 OK",
      "version",
      "HTTP/1.1",
      "url",
      "public",
      "set-cookie",
      "keep-alive",
      "origin",
  };
  static constexpr std::string_view kValues =
      "100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505"
      "203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 "
      "Unauthorized403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 "
      "Service UnavailableJan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, "
      "Wed, Thu, Fri, Sat, Sun, GMTchunked,text/html,image/png,image/jpg,image/gif,application/"
      "xml,application/xhtml+xml,text/plain,text/javascript,publicprivatemax-age=gzip,deflate,"
      "sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.";
  std::string d;
  // "options" becomes 00 00 00 07 followed by its 7 letters, 11 bytes in all.
  for (std::string_view n : kNames) d += Be32(static_cast<uint32_t>(n.size())) + std::string(n);
  d += kValues;
  return d;
}

const Bytef* Data(std::string_view s) { return reinterpret_cast<const Bytef*>(s.data()); }

}  // namespace

// Built on first use, which C++ makes safe between threads, and kept for the program's lifetime,
// so callers may hold the reference.
const std::string& HeaderDictionary() {
  static const std::string kDictionary = BuildDictionary();
  return kDictionary;
}

// Most significant byte first: 0x80030001 gives 80 03 00 01. The string is built from a list of
// chars, so zero bytes are kept.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The input must hold at least 4 bytes; nothing is checked here. Going through unsigned char stops
// a byte such as 0xFF from being sign-extended over the higher bits.
uint32_t ReadBe32(std::string_view in) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Takes one frame from the front of the input. Too little input returns p without a frame or an
// error, so the call can be repeated once more bytes are there. On success, consumed says how many
// bytes to drop; what follows them belongs to the next frame.
ParsedFrame ParseFrame(std::string_view in, uint32_t maxPayload) {
  ParsedFrame p;
  if (in.size() < kFrameHeaderSize) return p;
  uint32_t first = ReadBe32(in);
  // The second word holds the flags in its top byte and the length below: 01 00 00 05 means flags
  // 1 and 5 bytes of payload.
  uint32_t length = ReadBe32(in.substr(4)) & kMaxLength;
  p.frame.control = (first & 0x80000000u) != 0;
  p.frame.flags = static_cast<uint8_t>(in[4]);
  if (p.frame.control) {
    // The mask removes the control bit: a first word of 0x80030001 gives version 3 and, from the
    // low half, type 1.
    uint16_t version = static_cast<uint16_t>(first >> 16) & 0x7FFF;
    if (version != kSpdyVersion) {
      p.status = ParseStatus::kError;
      p.error = fmt::format("control frame version {}", version);
      return p;
    }
    p.frame.type = static_cast<uint16_t>(first);
  } else {
    p.frame.streamId = first & 0x7FFFFFFFu;
  }
  // Tested before the payload is waited for, so an oversized frame fails on its header alone and
  // the caller need not buffer it.
  if (length > maxPayload) {
    p.status = ParseStatus::kError;
    p.error = fmt::format("frame of {} bytes over the limit {}", length, maxPayload);
    return p;
  }
  if (in.size() < kFrameHeaderSize + length) return p;
  p.frame.payload.assign(in.substr(kFrameHeaderSize, length));
  p.consumed = kFrameHeaderSize + length;
  p.status = ParseStatus::kFrame;
  return p;
}

// The payload must fit in kMaxLength: the mask only keeps the length out of the flags byte, while
// the payload is appended whole.
std::string ControlFrame(ControlType type, uint8_t flags, std::string_view payload) {
  uint32_t first = 0x80000000u | uint32_t{kSpdyVersion} << 16 | static_cast<uint16_t>(type);
  auto length = static_cast<uint32_t>(payload.size());
  return Be32(first) + Be32(uint32_t{flags} << 24 | (length & kMaxLength)) + std::string(payload);
}

// Clearing the top bit of the stream id is what marks this as a data frame to ParseFrame.
std::string DataFrame(uint32_t streamId, uint8_t flags, std::string_view payload) {
  auto length = static_cast<uint32_t>(payload.size());
  return Be32(streamId & 0x7FFFFFFFu) + Be32(uint32_t{flags} << 24 | (length & kMaxLength)) +
         std::string(payload);
}

// One pair "a" and "bc" takes 15 bytes: 4 for the count, 4 + 1 for the name and 4 + 2 for the
// value.
std::string EncodeHeaderBlock(const HeaderList& headers) {
  std::string out = Be32(static_cast<uint32_t>(headers.size()));
  for (const auto& [name, value] : headers) {
    out += Be32(static_cast<uint32_t>(name.size())) + name;
    out += Be32(static_cast<uint32_t>(value.size())) + value;
  }
  return out;
}

// Expects one whole inflated block and has to use up every byte of it. Empty names and values are
// accepted, as is a count of 0. After an error, out may hold the pairs read so far.
text::Error DecodeHeaderBlock(std::string_view block, HeaderList& out) {
  out.clear();
  // Reads one length-prefixed string and advances block past it. The length is compared with what
  // remains after the prefix, so it can't reach beyond the end.
  auto take = [&](std::string& s) {
    if (block.size() < 4) return false;
    uint32_t n = ReadBe32(block);
    block.remove_prefix(4);
    if (n > block.size()) return false;
    s.assign(block.substr(0, n));
    block.remove_prefix(n);
    return true;
  };
  if (block.size() < 4) return text::Errorf("header block of {} bytes has no count", block.size());
  uint32_t count = ReadBe32(block);
  block.remove_prefix(4);
  // Each pair takes at least 8 bytes, which bounds the count before any allocation.
  if (count > block.size() / 8) {
    return text::Errorf("header block counts {} pairs in {} bytes", count, block.size());
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!take(name) || !take(value)) {
      return text::Errorf("header block: pair {} runs past the end", i + 1);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  if (!block.empty())
    return text::Errorf("header block: {} bytes after the last pair", block.size());
  return {};
}

HeaderDeflater::HeaderDeflater() {
  const std::string& d = HeaderDictionary();
  // zlib takes a deflate dictionary only before the first data is compressed. If either step
  // fails, ok_ stays false and Compress returns an empty string.
  ok_ = deflateInit(&z_, Z_DEFAULT_COMPRESSION) == Z_OK &&
        deflateSetDictionary(&z_, Data(d), static_cast<uInt>(d.size())) == Z_OK;
}

HeaderDeflater::~HeaderDeflater() { deflateEnd(&z_); }

std::string HeaderDeflater::Compress(std::string_view block) {
  if (!ok_) return "";
  std::string out;
  z_.next_in = const_cast<Bytef*>(Data(block));
  z_.avail_in = static_cast<uInt>(block.size());
  std::array<Bytef, 4096> buf;
  do {
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(buf.size());
    // Z_SYNC_FLUSH pushes out the whole block on a byte boundary without ending the stream, so
    // later blocks can refer back to this one. Z_BUF_ERROR is no failure here: it occurs when the
    // previous round filled the buffer exactly and nothing is left.
    if (deflate(&z_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return "";
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z_.avail_out);
  } while (z_.avail_out == 0);
  return out;
}

HeaderInflater::HeaderInflater(size_t maxBlock) : maxBlock_(maxBlock) {
  ok_ = inflateInit(&z_) == Z_OK;
}

HeaderInflater::~HeaderInflater() { inflateEnd(&z_); }

text::Error HeaderInflater::Decompress(std::string_view in, std::string& out) {
  out.clear();
  if (!ok_) return text::Errorf("header block: the compression context failed before");
  // Each early return below leaves this false, so one bad block ends the use of this inflater.
  // Later blocks build on the history that was lost and could not be decoded.
  ok_ = false;  // until this block inflated cleanly
  z_.next_in = const_cast<Bytef*>(Data(in));
  z_.avail_in = static_cast<uInt>(in.size());
  std::array<Bytef, 4096> buf;
  for (;;) {
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z_, Z_SYNC_FLUSH);
    // Comes up on the first block, before any output; zlib then checks the dictionary against the
    // checksum in the stream. Later blocks go on with it already set.
    if (rc == Z_NEED_DICT) {
      const std::string& d = HeaderDictionary();
      if (inflateSetDictionary(&z_, Data(d), static_cast<uInt>(d.size())) != Z_OK) {
        return text::Errorf("header block: compressed with another dictionary");
      }
      continue;
    }
    // Z_STREAM_END is an error too, since the stream has to last as long as the connection's
    // headers; zlib may leave msg null then, hence the fallback text.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return text::Errorf("header block: zlib: {}", z_.msg != nullptr ? z_.msg : "stream ended");
    }
    size_t produced = buf.size() - z_.avail_out;
    out.append(reinterpret_cast<const char*>(buf.data()), produced);
    // Checked after each buffer, so a small input that expands enormously is stopped at most 4096
    // bytes past the limit.
    if (out.size() > maxBlock_) {
      return text::Errorf("header block inflates past {} bytes", maxBlock_);
    }
    // Room left in the buffer means zlib has no more to give. A block of 5000 bytes takes two
    // rounds: 4096 fill the buffer, then 904 leave room and end the loop.
    if (z_.avail_out != 0 || (rc == Z_BUF_ERROR && produced == 0)) break;
  }
  if (z_.avail_in != 0) return text::Errorf("header block: zlib stopped with input left");
  ok_ = true;
  return {};
}

}  // namespace sim::stream::internal
