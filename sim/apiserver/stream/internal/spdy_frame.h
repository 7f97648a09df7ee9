// SPDY/3.1 framing as kubectl's exec client uses it: the 8-byte frame
// header, the control frames a server must read or write, and header blocks
// (name/value pairs, zlib-compressed with the protocol's fixed dictionary,
// one compression context per direction for the whole connection).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/text/error.h"

namespace sim::stream::internal {

inline constexpr uint16_t kSpdyVersion = 3;
inline constexpr uint8_t kFlagFin = 0x01;
inline constexpr size_t kFrameHeaderSize = 8;
// The largest payload the 24-bit length field can carry.
inline constexpr uint32_t kMaxLength = 0xFFFFFF;

enum class ControlType : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

struct Frame {
  bool control = false;
  uint16_t type = 0;      // control frames only
  uint32_t streamId = 0;  // data frames only (control frames carry theirs in the payload)
  uint8_t flags = 0;
  std::string payload;  // the bytes after the frame header
};

enum class ParseStatus { kFrame, kNeedMore, kError };

struct ParsedFrame {
  ParseStatus status = ParseStatus::kNeedMore;
  Frame frame;
  size_t consumed = 0;  // bytes of the input the frame took (kFrame only)
  std::string
      error;  // kError: "control frame version 2", "frame of 70000 bytes over the limit 65536"
};

// The first frame at the front of `in`. kNeedMore while the header or the
// payload is incomplete; kError for a control frame of another version or a
// payload longer than `maxPayload` (checked from the header alone, so a lying
// length never makes the caller buffer it).
ParsedFrame ParseFrame(std::string_view in, uint32_t maxPayload);

// Whole frames; payloads longer than kMaxLength are the caller's error.
std::string ControlFrame(ControlType type, uint8_t flags, std::string_view payload);
std::string DataFrame(uint32_t streamId, uint8_t flags, std::string_view payload);

// A 31-bit stream id (or any 32-bit value) in network order, and back; the
// reader takes the first 4 bytes of `in`, which must hold them.
std::string Be32(uint32_t v);
uint32_t ReadBe32(std::string_view in);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The uncompressed header block: pair count, then length-prefixed names and
// values (a repeated header's values joined by NUL, as the protocol has it).
std::string EncodeHeaderBlock(const HeaderList& headers);
// Fails on a count or a length running past the end, or bytes left over.
[[nodiscard]] text::Error DecodeHeaderBlock(std::string_view block, HeaderList& out);

// One direction's header compression context. Each block is flushed with
// Z_SYNC_FLUSH so the peer can inflate it at once.
class HeaderDeflater {
 public:
  HeaderDeflater();
  ~HeaderDeflater();
  HeaderDeflater(const HeaderDeflater&) = delete;
  HeaderDeflater& operator=(const HeaderDeflater&) = delete;
  // Empty on a zlib failure (out of memory only).
  std::string Compress(std::string_view block);

 private:
  z_stream z_{};
  bool ok_ = false;
};

// The other direction. Inflated output is capped at `maxBlock` bytes per
// block, so a small compressed block cannot expand without bound.
class HeaderInflater {
 public:
  explicit HeaderInflater(size_t maxBlock);
  ~HeaderInflater();
  HeaderInflater(const HeaderInflater&) = delete;
  HeaderInflater& operator=(const HeaderInflater&) = delete;
  // The block; an error for corrupt data, a dictionary other than SPDY's,
  // output over the cap, or input that does not end on a flush point. After
  // an error the context is unusable, as the peer's next block depends on it.
  [[nodiscard]] text::Error Decompress(std::string_view in, std::string& out);

 private:
  z_stream z_{};
  bool ok_ = false;
  size_t maxBlock_;
};

// The protocol's fixed zlib dictionary for header blocks (1423 bytes).
const std::string& HeaderDictionary();

}  // namespace sim::stream::internal
