/*
 * Serialises the document by nesting length-delimited fields by hand, with no generated message
 * classes. The innermost messages are built first as byte strings, and each becomes the payload of
 * the field around it. Joining two fields with + makes them members of the same message.
 */
#include "sim/apiserver/openapi_v2.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "sim/model/version.h"

namespace sim::api {

namespace {

using google::protobuf::internal::WireFormatLite;

// One length-delimited field: a string or an embedded message.
std::string Field(int number, const std::string& bytes) {
  // Field(1, "2.0") gives the bytes 0A 03 32 2E 30: tag, length, text. The streams live in an
  // inner block because the string has its final length only once their destructors have given
  // back unused buffer space.
  std::string out;
  {
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::CodedOutputStream coded(&sink);
    coded.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    coded.WriteVarint32(static_cast<uint32_t>(bytes.size()));
    coded.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
  }
  return out;
}

// Field numbers of openapi.v2 (gnostic's OpenAPIv2.proto).
std::string PatchOperation(const PatchPath& p) {
  std::string query = Field(2, "query") + Field(4, "fieldValidation") + Field(6, "string");
  std::string parameter =
      Field(1, Field(2, Field(3, query)));  // ParametersItem.parameter.non_body.query
  // The extension's value travels as YAML text. The quotes keep the core group's empty name a
  // string, where a bare value would read as null.
  std::string gvk =
      fmt::format("group: \"{}\"\nkind: \"{}\"\nversion: \"{}\"\n", p.group, p.kind, p.version);
  std::string extension = Field(1, "x-kubernetes-group-version-kind") + Field(2, Field(2, gvk));
  return Field(8, parameter) + Field(13, extension);
}

}  // namespace

std::string OpenApiV2Document(const std::vector<PatchPath>& paths) {
  std::string items;
  for (const PatchPath& p : paths) {
    std::string pathItem = Field(8, PatchOperation(p));
    // A repeated field is simply written again for each entry, so appending is enough.
    items += Field(2, Field(1, p.path) + Field(2, pathItem));
  }
  std::string info = Field(1, "Kubernetes") + Field(2, std::string(kKubernetesVersion));
  return Field(1, "2.0") + Field(2, info) + Field(8, items);
}

}  // namespace sim::api
