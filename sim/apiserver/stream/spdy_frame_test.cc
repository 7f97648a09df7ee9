/*
 * Checks the SPDY framing and header compression that the exec session is built on. Frames made by
 * ControlFrame and DataFrame go back through ParseFrame; header lists go through EncodeHeaderBlock
 * and HeaderDeflater, then HeaderInflater and DecodeHeaderBlock. Deflater and inflater carry state
 * from block to block, so a case that needs a fresh context makes its own. Recorded bytes and the
 * dictionary's checksum tie the code to the protocol, which a round trip alone cannot do, since
 * both directions could share a mistake.
 */
#include "sim/apiserver/stream/internal/spdy_frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace sim::stream::internal {
namespace {

TEST(SpdyFrame, RoundTripsControlAndDataFrames) {
  // Control rows expect stream id 0 because the parser leaves the id in the payload, where
  // Session::OpenStream reads it; data rows expect type 0. 0x7FFFFFFF is the largest id, as the
  // top bit of that word marks a control frame.
  struct Case {
    const char* name;
    std::string bytes;
    bool control;
    uint16_t type;
    uint32_t streamId;
    uint8_t flags;
    std::string payload;
  } cases[] = {
      {"syn reply", ControlFrame(ControlType::kSynReply, 0, Be32(3) + "hdr"), true, 2, 0, 0,
       Be32(3) + "hdr"},
      {"ping", ControlFrame(ControlType::kPing, 0, Be32(7)), true, 6, 0, 0, Be32(7)},
      {"data with fin", DataFrame(5, kFlagFin, "out\n"), false, 0, 5, kFlagFin, "out\n"},
      {"empty fin", DataFrame(0x7FFFFFFF, kFlagFin, ""), false, 0, 0x7FFFFFFF, kFlagFin, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Followed by the start of another frame, which must stay unread.
    ParsedFrame p = ParseFrame(c.bytes + "\x80\x03", 1 << 20);
    ASSERT_EQ(p.status, ParseStatus::kFrame) << p.error;
    // Covers the header and payload of this frame alone. Session::Run erases that many bytes from
    // its input, so a count too high would eat into the next frame.
    EXPECT_EQ(p.consumed, c.bytes.size());
    EXPECT_EQ(p.frame.control, c.control);
    EXPECT_EQ(p.frame.type, c.type);
    EXPECT_EQ(p.frame.streamId, c.streamId);
    EXPECT_EQ(p.frame.flags, c.flags);
    EXPECT_EQ(p.frame.payload, c.payload);
  }
}

// The first bytes kubectl 1.28 sends after the upgrade: SYN_STREAM for the
// error stream, its header block compressed with the protocol's dictionary.
TEST(SpdyFrame, ReadsKubectlsFirstSynStream) {
  // Unsigned, because values such as 0x80 do not fit a signed char in a braced list. The view
  // below takes its length from sizeof, since the bytes contain zeros.
  const unsigned char kBytes[] = {0x80, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00,
                                  0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0xf9,
                                  0xe3, 0xc6, 0xa7, 0xc2, 0x62, 0x60, 0x60, 0x60, 0x04, 0xa7,
                                  0xb3, 0x92, 0xa2, 0xd4, 0xc4, 0x5c, 0x68, 0x51, 0xc2, 0x9a,
                                  0x0a, 0x0a, 0x68, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff};
  ParsedFrame p =
      ParseFrame(std::string_view(reinterpret_cast<const char*>(kBytes), sizeof kBytes), 1 << 20);
  ASSERT_EQ(p.status, ParseStatus::kFrame) << p.error;
  EXPECT_EQ(p.frame.type, static_cast<uint16_t>(ControlType::kSynStream));
  EXPECT_EQ(ReadBe32(p.frame.payload), 1u);
  HeaderInflater inflater(4096);
  std::string block;
  // The 10 bytes skipped are the fixed part before the header block: stream id, associated stream
  // id, priority and slot.
  ASSERT_FALSE(inflater.Decompress(std::string_view(p.frame.payload).substr(10), block));
  HeaderList headers;
  ASSERT_FALSE(DecodeHeaderBlock(block, headers));
  // The extra parentheses stop the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  EXPECT_EQ(headers, (HeaderList{{"streamtype", "error"}}));
}

TEST(SpdyFrame, WaitsForWholeFramesAndRejectsBadOnes) {
  std::string frame = DataFrame(1, 0, "abcdef");
  // The frame is 8 header bytes plus 6 of payload, so lengths 0 to 13 must ask for more, whether
  // the cut falls in the header or in the payload.
  for (size_t n = 0; n < frame.size(); ++n) {
    EXPECT_EQ(ParseFrame(frame.substr(0, n), 1 << 20).status, ParseStatus::kNeedMore) << n;
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"over the limit, known from the header alone",
       DataFrame(1, 0, std::string(11, 'x')).substr(0, 8), "frame of 11 bytes over the limit 10"},
      {"version 2", std::string("\x80\x02\x00\x01\x00\x00\x00\x00", 8), "control frame version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 10 applies to the payload length. The first row passes the 8 header bytes alone
    // and its 11 is refused at once, so a reader need not buffer a payload it will not accept.
    ParsedFrame p = ParseFrame(c.bytes, 10);
    EXPECT_EQ(p.status, ParseStatus::kError);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(SpdyHeaders, RoundTripThroughOneCompressionContextPerDirection) {
  // One pair serves the whole loop, as on a connection: zlib lets a later block refer back to text
  // in earlier ones, so blocks must be inflated in the order they were deflated, with none
  // skipped.
  HeaderDeflater deflater;
  HeaderInflater inflater(4096);
  const HeaderList blocks[] = {
      {{"streamtype", "error"}},
      {{"streamtype", "stdout"}, {"x", std::string("a\0b", 3)}},
      {},
  };
  for (const HeaderList& headers : blocks) {
    std::string compressed = deflater.Compress(EncodeHeaderBlock(headers));
    // Holds for the empty list too, which still encodes a count of zero; Session sends such a
    // block in its SYN_REPLY.
    ASSERT_FALSE(compressed.empty());
    std::string block;
    ASSERT_FALSE(inflater.Decompress(compressed, block));
    HeaderList back;
    ASSERT_FALSE(DecodeHeaderBlock(block, back));
    EXPECT_EQ(back, headers);
  }
}

TEST(SpdyHeaders, RejectsMalformedBlocks) {
  // A block is a 4-byte count, then for each pair a 4-byte length and the bytes of the name, and
  // the same for the value. The row with the cut value length has 3 of its 4 bytes.
  struct Case {
    const char* name;
    std::string block;
    std::string error;
  } cases[] = {
      {"no count", std::string("\x00\x00", 2), "header block of 2 bytes has no count"},
      {"count past the bytes", Be32(1000), "header block counts 1000 pairs in 0 bytes"},
      {"name past the end", Be32(1) + Be32(5) + "ab" + Be32(0),
       "header block: pair 1 runs past the end"},
      {"value length cut", Be32(1) + Be32(1) + "a" + std::string("\x00\x00\x00", 3),
       "header block: pair 1 runs past the end"},
      {"bytes left over", EncodeHeaderBlock({{"a", "b"}}) + "z",
       "header block: 1 bytes after the last pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList out;
    EXPECT_EQ(DecodeHeaderBlock(c.block, out).Message(), c.error);
  }
}

TEST(SpdyHeaders, InflaterRefusesGarbageOtherDictionariesAndBombs) {
  {
    HeaderInflater inflater(4096);
    std::string out;
    EXPECT_TRUE(inflater.Decompress("not zlib at all", out));
    // The compression context cannot pick up again after a bad block, so the inflater stays failed
    // and even empty input reports it.
    EXPECT_EQ(inflater.Decompress("", out).Message(),
              "header block: the compression context failed before");
  }
  {
    // zlib with a dictionary of its own: the id in the stream header differs.
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 6), Z_OK);
    const char dict[] = "something else";
    // Has to come after deflateInit and before the first deflate, since zlib writes the
    // dictionary's id into the stream header.
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict), sizeof dict);
    unsigned char buf[256];
    std::string in = "abc";
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = buf;
    z.avail_out = sizeof buf;
    // The sync flush pushes out what zlib still holds, so the whole block is in buf while the
    // stream stays open, as between header blocks on a live connection.
    deflate(&z, Z_SYNC_FLUSH);
    std::string compressed(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    deflateEnd(&z);
    HeaderInflater inflater(4096);
    std::string out;
    EXPECT_EQ(inflater.Decompress(compressed, out).Message(),
              "header block: compressed with another dictionary");
  }
  {
    HeaderDeflater deflater;
    std::string compressed = deflater.Compress(std::string(1 << 20, 'a'));
    // 1 MiB of one letter must shrink below 8 KiB, so that the refusal below comes from counting
    // inflated bytes against the 64 KiB limit and not from the size of the input.
    ASSERT_LT(compressed.size(), 8192u);
    HeaderInflater inflater(64 * 1024);
    std::string out;
    EXPECT_EQ(inflater.Decompress(compressed, out).Message(),
              "header block inflates past 65536 bytes");
  }
}

TEST(SpdyHeaders, DictionaryIsTheProtocolsOwn) {
  // The length and Adler-32 the protocol fixes; kubectl's zlib streams name the latter.
  const std::string& d = HeaderDictionary();
  EXPECT_EQ(d.size(), 1423u);
  // The inner call with a null buffer returns Adler-32's starting value, 1. zlib names a
  // dictionary by this checksum, so one wrong byte in it would leave the client's blocks
  // unreadable.
  EXPECT_EQ(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(d.data()),
                    static_cast<uInt>(d.size())),
            0xe3c6a7c2u);
}

}  // namespace
}  // namespace sim::stream::internal
