// The OpenAPI v2 document in its protobuf form, which kubectl 1.27 and 1.28
// read (and nothing else) to learn that the server validates fields itself:
// one PATCH operation per served kind, naming the kind and the
// fieldValidation query parameter. Written with libprotobuf's wire writer.
#pragma once

#include <string>
#include <vector>

namespace sim::api {

struct PatchPath {
  std::string path;  // "/apis/apps/v1/namespaces/{namespace}/deployments/{name}"
  std::string group;
  std::string version;
  std::string kind;
};

// What clients ask for names a media type their own parser rejects in an answer.
inline constexpr const char* kOpenApiV2Protobuf = "application/octet-stream";

// The serialised openapi.v2.Document.
std::string OpenApiV2Document(const std::vector<PatchPath>& paths);

}  // namespace sim::api
