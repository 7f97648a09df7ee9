/*
 * Turns the raw parts of a request into what handlers work with: a decoded query map and a Route
 * that says what the path addresses. SplitOn cuts both paths and queries, and PercentDecode works
 * on each key and value of a query after the cut. Bad input comes back as an empty optional, a
 * default Route or a StatusError. CheckDepth measures a body's nesting without parsing it. The
 * functions share no state.
 */
#include "sim/apiserver/request.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace sim::api {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// ParseRoute relies on this to notice doubled slashes.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Request::Query(const std::string& key, const std::string& fallback) const {
  auto it = query.find(key);
  return it == query.end() ? fallback : it->second;
}

std::vector<std::string> Request::QueryAll(const std::string& key) const {
  std::vector<std::string> out;
  // Equal keys in a multimap keep their insertion order, so the values come back as they stood in
  // the query.
  auto [a, b] = query.equal_range(key);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both hex digits must be there: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= in.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<int64_t> ParseInteger(const std::string& s) {
  // strtoll sets errno on overflow but doesn't clear it on success, so an older ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  // Refuses text without digits, values beyond 64 bits and anything left after the number.
  // Comparing with size() also catches an embedded NUL, where strtoll stops early.
  if (end == s.c_str() || errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<std::multimap<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  if (raw.empty()) return out;
  for (const std::string& pair : SplitOn(raw, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without an equals sign, substr takes the whole pair as the key and the value is empty.
    std::string k = pair.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Plus signs become spaces before decoding, so an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    std::optional<std::string> dk = PercentDecode(k);
    std::optional<std::string> dv = PercentDecode(v);
    // One bad escape refuses the whole query instead of dropping a single parameter.
    if (!dk || !dv) return std::nullopt;
    out.emplace(std::move(*dk), std::move(*dv));
  }
  return out;
}

Route ParseRoute(std::string_view path) {
  Route r;
  if (path.empty() || path[0] != '/') return r;
  std::vector<std::string> p = SplitOn(path.substr(1), '/');
  // Drops one trailing slash, so "/api/v1/" equals "/api/v1". A second one leaves an empty
  // segment, which is refused further down.
  if (!p.empty() && p.back().empty()) p.pop_back();
  if (p.size() == 1 && p[0] == "version") {
    r.kind = Route::Kind::kVersion;
    return r;
  }
  if (!p.empty() && (p[0] == "healthz" || p[0] == "livez" || p[0] == "readyz")) {
    // A check's name may hold slashes: /livez/poststarthook/bootstrap-controller.
    r.kind = Route::Kind::kHealth;
    r.name = p[0];
    for (size_t i = 1; i < p.size(); ++i) r.sub += (i > 1 ? "/" : "") + p[i];
    return r;
  }
  if (p.size() == 2 && p[0] == "openapi" && p[1] == "v2") {
    r.kind = Route::Kind::kOpenApiV2;
    return r;
  }
  if (p.size() >= 2 && p[0] == "openapi" && p[1] == "v3") {
    if (p.size() == 2) {
      r.kind = Route::Kind::kOpenApiRoot;
    } else if (p.size() == 4 && p[2] == "api") {
      r.kind = Route::Kind::kOpenApiDoc;
      r.version = p[3];
    } else if (p.size() == 5 && p[2] == "apis") {
      r.kind = Route::Kind::kOpenApiDoc;
      r.group = p[3];
      r.version = p[4];
    }
    return r;
  }
  // Index of the first segment after the version: 2 for api/VERSION, 3 for apis/GROUP/VERSION.
  size_t at = 0;
  if (p.size() >= 1 && p[0] == "api") {
    if (p.size() == 1) {
      r.kind = Route::Kind::kLegacyVersions;
      return r;
    }
    r.version = p[1];
    at = 2;
  } else if (p.size() >= 1 && p[0] == "apis") {
    if (p.size() == 1) {
      r.kind = Route::Kind::kGroups;
      return r;
    }
    r.group = p[1];
    if (p.size() == 2) {
      r.kind = Route::Kind::kGroup;
      return r;
    }
    r.version = p[2];
    at = 3;
  } else {
    return r;
  }
  std::vector<std::string> rest(p.begin() + static_cast<long>(at), p.end());
  for (const std::string& seg : rest) {
    if (seg.empty()) return Route{};
  }
  if (rest.empty()) {
    r.kind = Route::Kind::kResources;
    return r;
  }
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    // namespaces/NS/RESOURCE..., unless RESOURCE is a namespace's own subresource.
    bool own = rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize");
    if (!own) {
      r.ns = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
  }
  // Only resource, name and subresource can remain, so a deeper path gets the default Route.
  if (rest.size() > 3) return Route{};
  r.resource = rest[0];
  r.kind = Route::Kind::kCollection;
  if (rest.size() >= 2) {
    r.name = rest[1];
    r.kind = Route::Kind::kObject;
  }
  if (rest.size() == 3) {
    r.sub = rest[2];
    r.kind = Route::Kind::kSubresource;
  }
  return r;
}

// Counts open brackets outside strings, so a brace inside a quoted value doesn't add depth. With
// limit 2, "[[1]]" passes and "[[[1]]]" fails at the third bracket. It doesn't check that brackets
// match, so an Ok says nothing about valid JSON.
Result<Ok> CheckDepth(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character can't end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return StatusError{
            400, "BadRequest",
            "the request body nests deeper than the limit of " + std::to_string(limit) + " levels"};
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Ok{};
}

}  // namespace sim::api
