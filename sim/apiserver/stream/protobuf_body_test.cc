/*
 * Checks DecodeProtobufBody from two sides: recorded bodies must decode to the JSON recorded
 * beside them, and bodies assembled by hand probe unknown fields, explicit zeroes and damage. The
 * assembled bodies are built from the inside out: Varint and Tag make the primitives, Bytes wraps
 * a finished message with its length, and Envelope adds the prefix and the outer fields. The table
 * of malformed bodies compares whole messages, so rewording an error in the decoder means changing
 * the table too.
 */
#include "sim/apiserver/stream/protobuf_body.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace sim::stream {
namespace {

using json = nlohmann::json;

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(WEXEL_STREAM_TESTDATA) + "/" + name, std::ios::binary);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. A file that does not open therefore yields an empty body, and
  // the caller goes on with it.
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wire-format pieces for hand-made bodies, written by protobuf's own encoder.
std::string Varint(uint64_t v) {
  std::string out;
  {
    // The coded stream writes into a buffer larger than the number and gives the unused tail back
    // in its destructor, so both streams must be gone before out is returned; hence the inner
    // block.
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::io::CodedOutputStream c(&s);
    c.WriteVarint64(v);
  }
  return out;
}
// The low three bits hold the wire type and the rest the field number: Tag(11, 2) is 11 * 8 + 2 =
// 90, the single byte 0x5a. From field 16 on the tag takes more than one byte.
std::string Tag(uint32_t field, uint32_t wire) { return Varint(field << 3 | wire); }
std::string VarintField(uint32_t field, uint64_t v) { return Tag(field, 0) + Varint(v); }
// v goes in as it is, so it can be text or an already encoded message: Bytes(1, "foo") gives 0a 03
// 66 6f 6f.
std::string Bytes(uint32_t field, const std::string& v) {
  return Tag(field, 2) + Varint(v.size()) + v;
}
std::string Envelope(const std::string& apiVersion, const std::string& kind, const std::string& raw,
                     const std::string& encoding = "") {
  // The length argument 4 keeps the NUL of the magic, which a plain C string would lose.
  return std::string("k8s\0", 4) + Bytes(1, Bytes(1, apiVersion) + Bytes(2, kind)) + Bytes(2, raw) +
         Bytes(3, encoding) + Bytes(4, "");
}
// metaExtra lands inside metadata, after the name, so its field numbers are those of metadata and
// not of the Namespace.
std::string NamespaceNamed(const std::string& metaExtra) {
  return Envelope("v1", "Namespace", Bytes(1, Bytes(1, "foo") + metaExtra));
}

// Bodies captured from kubectl 1.33 (1.32 sends the same bytes) next to the
// JSON kubectl 1.31 sent for the same command (and the same CronJob): decoding
// the first must give the second. The create_ ones are `kubectl create KIND`
// with literals, two service ports (a number and a name as target), an
// external name, a deployment's port and replicas, a command for the job and
// the cron job.
TEST(DecodeProtobufBody, GivesWhatAnOlderKubectlSendsAsJson) {
  for (const char* name : {"namespace", "job_from_cronjob", "create_configmap", "create_secret",
                           "create_serviceaccount", "create_service", "create_service_externalname",
                           "create_deployment", "create_job", "create_cronjob"}) {
    SCOPED_TRACE(name);
    DecodedBody d = DecodeProtobufBody(ReadFile(std::string(name) + ".pb"));
    // Checked first because a failed decode leaves object null. ASSERT ends the whole test, so the
    // bodies after a failing one are not tried.
    ASSERT_FALSE(d.error) << d.error.Message();
    // Compared as parsed values, so key order and spacing in the recorded file do not matter.
    EXPECT_EQ(d.object, json::parse(ReadFile(std::string(name) + ".json")));
  }
}

TEST(DecodeProtobufBody, SkipsUnknownFieldsOfEveryWireType) {
  // In order: varint, 64-bit, bytes, a group, 32-bit. The group holds a field 1, the number of
  // metadata's own name; a skip that passed over the start tag alone would take that varint for
  // the name and fail.
  std::string unknown = VarintField(99, 7) + Tag(100, 1) + std::string(8, '\x01') +
                        Bytes(101, "x") + Tag(102, 3) + VarintField(1, 1) + Tag(102, 4) +
                        Tag(103, 5) + std::string(4, '\x02');
  DecodedBody d = DecodeProtobufBody(NamespaceNamed(unknown));
  ASSERT_FALSE(d.error) << d.error.Message();
  EXPECT_EQ(d.object, json::parse(R"({"apiVersion":"v1","kind":"Namespace",
                                      "metadata":{"name":"foo"}})"));
}

TEST(DecodeProtobufBody, KeepsSetZeroPointersAndDropsPlainZeroes) {
  // Field 7 of metadata is generation, a plain counter, so its 0 must vanish from the JSON. Field
  // 8 nests the seconds since 1970 in a message of its own: 1700000000 comes out as
  // 2023-11-14T22:13:20Z.
  std::string meta =
      Bytes(1, Bytes(1, "j") + VarintField(7, 0) + Bytes(8, VarintField(1, 1700000000)));
  // These are backoffLimit and suspend, where being on the wire at all means set, so the zeroes
  // must show up as 0 and false.
  std::string spec = VarintField(7, 0) + VarintField(10, 0);
  DecodedBody d = DecodeProtobufBody(Envelope("batch/v1", "Job", meta + Bytes(2, spec)));
  ASSERT_FALSE(d.error) << d.error.Message();
  EXPECT_EQ(d.object, json::parse(R"({"apiVersion":"batch/v1","kind":"Job",
      "metadata":{"name":"j","creationTimestamp":"2023-11-14T22:13:20Z"},
      "spec":{"backoffLimit":0,"suspend":false}})"));
}

TEST(DecodeProtobufBody, RejectsMalformedBodiesWithTheirCause) {
  std::string ns = ReadFile("namespace.pb");
  // The path in a message shows how deep the decoder got before it stopped. The varint row has ten
  // continuation bytes and then an eleventh, one more than a 64-bit varint can take. In the bad
  // name, c3 opens a two-byte character that the bracket after it cannot complete.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"empty", "", "protobuf body: missing the k8s\\0 prefix"},
      {"json", R"({"kind":"Namespace"})", "protobuf body: missing the k8s\\0 prefix"},
      {"magic only", std::string("k8s\0", 4), "protobuf body: the envelope holds no object"},
      {"cut inside the object", ns.substr(0, 30),
       "protobuf body: Unknown.raw: length past the end"},
      {"length past the end", std::string("k8s\0", 4) + Tag(2, 2) + Varint(0xFFFFFFFFu),
       "protobuf body: Unknown.raw: length past the end"},
      {"eleven-byte varint", std::string("k8s\0", 4) + Tag(7, 0) + std::string(10, '\xff') + "\x01",
       "protobuf body: Unknown: field 7 (varint) malformed"},
      {"field number zero", std::string("k8s\0", 4) + "\x02\x00",
       "protobuf body: Unknown: bad field tag"},
      {"end-group without a start", NamespaceNamed(Tag(50, 4)),
       "protobuf body: Namespace.metadata: field 50 (wire type 4) malformed"},
      {"metadata as a varint", Envelope("v1", "Namespace", VarintField(1, 3)),
       "protobuf body: Namespace.metadata: varint, want bytes"},
      {"label as a varint", NamespaceNamed(VarintField(11, 1)),
       "protobuf body: Namespace.metadata.labels: varint, want bytes"},
      {"label entry cut", NamespaceNamed(Bytes(11, Tag(1, 2) + Varint(9) + "ab")),
       "protobuf body: Namespace.metadata.labels.key: length past the end"},
      {"generation as bytes", NamespaceNamed(Bytes(7, "1")),
       "protobuf body: Namespace.metadata.generation: bytes, want varint"},
      {"invalid UTF-8 in a name", Envelope("v1", "Namespace", Bytes(1, Bytes(1, "f\xc3("))),
       "protobuf body: Namespace.metadata.name: invalid UTF-8"},
      {"invalid UTF-8 in a label", NamespaceNamed(Bytes(11, Bytes(1, "k") + Bytes(2, "\xff"))),
       "protobuf body: Namespace.metadata.labels.value: invalid UTF-8"},
      {"compressed", Envelope("v1", "Namespace", "", "gzip"),
       "protobuf body: content encoding gzip is not supported"},
      {"kind not read", Envelope("apps/v1", "StatefulSet", ""),
       "protobuf body: kind apps/v1 StatefulSet is not read; send it as JSON"},
      {"no type", Envelope("", "", ""),
       "protobuf body: kind \"\" \"\" is not read; send it as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedBody d = DecodeProtobufBody(c.body);
    EXPECT_EQ(d.error.Message(), c.error);
    // A failure must not leak what came before it: in the label rows the name foo precedes the bad
    // field on the wire.
    EXPECT_TRUE(d.object.is_null());
  }
}

// Every cut of a real body either fails or, past the object's end, still
// decodes to the same object: nothing in between.
TEST(DecodeProtobufBody, EveryCutOfARealBodyFailsOrDecodesWhole) {
  std::string job = ReadFile("job_from_cronjob.pb");
  json whole = DecodeProtobufBody(job).object;
  // Also keeps job.size() - 4 below from wrapping round, since a body that decodes is longer than
  // the 4-byte prefix.
  ASSERT_FALSE(whole.is_null());
  for (size_t n = 0; n < job.size(); ++n) {
    DecodedBody d = DecodeProtobufBody(job.substr(0, n));
    if (!d.error) {
      EXPECT_EQ(d.object, whole) << "cut at " << n;
    }
    // The last four bytes are exempt because they have room for two empty fields of two bytes
    // each, a tag and a zero length, as Envelope ends its bodies. A cut between such fields still
    // leaves the object whole.
    if (n < job.size() - 4) {
      EXPECT_TRUE(d.error) << "cut at " << n;
    }
  }
}

}  // namespace
}  // namespace sim::stream
