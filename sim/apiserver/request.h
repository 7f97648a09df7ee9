// An API request as the API layer reads it, and what its path names. Free of
// the model, so the request parser's fuzz target can take it whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/apiserver/result.h"

namespace sim::api {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::multimap<std::string, std::string> query;
  std::string accept;
  std::string contentType;
  std::string userAgent;
  std::string body;  // JSON (protobuf bodies are turned into JSON before)

  std::string Query(const std::string& key, const std::string& fallback = "") const;
  std::vector<std::string> QueryAll(const std::string& key) const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Each sent as a `Warning: 299 - "..."` header, which kubectl prints.
  std::vector<std::string> warnings = {};
};

// What a path names.
struct Route {
  enum class Kind {
    kUnknown,
    kVersion,
    kLegacyVersions,  // /api
    kGroups,          // /apis
    kGroup,           // /apis/GROUP
    kResources,       // /api/v1, /apis/GROUP/VERSION
    kOpenApiV2,       // /openapi/v2 (protobuf)
    kOpenApiRoot,     // /openapi/v3
    kOpenApiDoc,      // /openapi/v3/api/v1, /openapi/v3/apis/GROUP/VERSION
    kCollection,      // .../[namespaces/NS/]RESOURCE
    kObject,          // .../RESOURCE/NAME
    kSubresource,     // .../RESOURCE/NAME/SUB
    kHealth,          // /healthz, /livez, /readyz (name), and one check of them (sub)
  };
  Kind kind = Kind::kUnknown;
  std::string group;
  std::string version;
  std::string ns;
  std::string resource;
  std::string name;
  std::string sub;
};

Route ParseRoute(std::string_view path);

// How deep a body may nest. A real API server allows 10,000 levels, but copying,
// dumping and comparing JSON recurse once a level here, and at 10,000 that
// overflowed the stack of a sanitizer build; 1,000 is far beyond any real object.
inline constexpr int kMaxJsonDepth = 1000;

// 400 when `text` nests arrays and objects deeper than `limit`; counts the
// brackets outside strings without recursing, so it is safe on any bytes.
Result<Ok> CheckDepth(std::string_view text, int limit = kMaxJsonDepth);

// Splits "a=1&b=x%20y" into decoded pairs ("+" is a blank); none on a bad escape.
std::optional<std::multimap<std::string, std::string>> ParseQuery(std::string_view raw);
// "a,b,,c" -> {"a", "b", "", "c"}; "" -> {""}.
std::vector<std::string> SplitOn(std::string_view s, char sep);
// Decodes %XX escapes; none on a bad one.
std::optional<std::string> PercentDecode(std::string_view in);
// A decimal integer filling all of `s`, read as strtoll reads it (leading
// blanks and a sign allowed); none when `s` holds anything else or overflows.
std::optional<int64_t> ParseInteger(const std::string& s);

}  // namespace sim::api
