// Reading requests: bad input and the status it gets before any handler runs,
// and what a path names.
#include "sim/apiserver/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/apiserver/validation.h"

namespace sim::api {
namespace {

// A POST of `body` as JSON.
std::string Post(const std::string& body) {
  // The length is counted from the body, so the parser sees a complete message however odd the
  // JSON in it is.
  return "POST /api/v1/namespaces HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A POST of `body` as one chunk.
std::string Chunked(const std::string& body) {
  // Chunk sizes are in hex: {} is sent as 2, a body of 26 bytes as 1a. The body must not be empty,
  // since a chunk of size 0 ends the message.
  return "POST /api/v1/namespaces HTTP/1.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

// `depth` arrays, one inside the other.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseRequest, AnswersBadInputWithItsStatus) {
  // Ten bytes past the limit for the whole head, so it is too long wherever in the head it stands.
  std::string big(kHeaderLimit + 10, 'a');
  struct Case {
    const char* name;
    std::string raw;
    // The error's status code, or 0 where the request must parse.
    int want;
  };
  // The case over the body limit announces 4194305 bytes and sends two, so the announced length
  // alone must bring the 413. The 60000 nested arrays take 120000 bytes, far below the body limit,
  // so their 400 comes from the depth. The last case puts its brackets in a string that ends in an
  // escaped quote, which a depth count must not take for the string's end.
  const std::vector<Case> cases = {
      {"plain get", "GET /api/v1/namespaces HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no http version", "GET /api\r\n\r\n", 400},
      {"header too long", "GET /api HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"request line too long", "GET /" + big + " HTTP/1.1\r\n\r\n", 431},
      {"body over the limit",
       "POST /api/v1/namespaces HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
           "\r\n\r\n{}",
       413},
      {"body shorter than its length", "POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", 400},
      {"bad content length", "POST /api HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"bad escape in the path", "GET /api/v1/namespaces/%zz HTTP/1.1\r\n\r\n", 400},
      {"bad escape in the query", "GET /api/v1/pods?labelSelector=%4 HTTP/1.1\r\n\r\n", 400},
      {"escaped NUL in the path", "GET /api/%00 HTTP/1.1\r\n\r\n", 400},
      {"target not a path", "GET http://x/api HTTP/1.1\r\n\r\n", 400},
      {"protobuf that is not",
       "POST /api/v1/namespaces HTTP/1.1\r\nContent-Type: "
       "application/vnd.kubernetes.protobuf\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"unknown media type",
       "POST /api/v1/namespaces HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n\r\n<a",
       415},
      {"gzip transfer coding",
       "POST /api/v1/namespaces HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /api HTTP/1.1\r\n\r\n",
       501},
      {"gzip then chunked",
       "POST /api/v1/namespaces HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       501},
      {"chunked", Chunked("{}"), 0},
      {"nested as deep as allowed", Post(Nested(kMaxJsonDepth)), 0},
      {"nested one level too deep", Post(Nested(kMaxJsonDepth + 1)), 400},
      {"deep nesting inside an object", Post(R"({"a":)" + Nested(60000) + "}"), 400},
      {"brackets in strings do not count",
       Post("[\"" + std::string(kMaxJsonDepth + 1, '[') + "\\\"\"]"), 0},
  };
  for (const Case& c : cases) {
    Result<Request> req = ParseRequest(c.raw);
    // EXPECT lets the remaining cases run after a failure, and the name tells which one it was.
    EXPECT_EQ(req ? 0 : req.Error().code, c.want)
        << c.name << ": " << (req ? "" : req.Error().message);
  }
}

// A repeated key keeps all its values in the order sent, as an exec command needs for its
// arguments; %5C becomes a backslash, so the third value is \dt.
TEST(ParseRequest, DecodesPathAndQuery) {
  Result<Request> req = ParseRequest(
      "GET /api/v1/namespaces/a/pods/p/exec?command=psql&command=-c&command=%5Cdt"
      "&container=c HTTP/1.1\r\n\r\n");
  // ASSERT, since the lines below read through req and need a value there.
  ASSERT_TRUE(req) << req.Error().message;
  EXPECT_EQ(req->path, "/api/v1/namespaces/a/pods/p/exec");
  EXPECT_EQ(req->QueryAll("command"), (std::vector<std::string>{"psql", "-c", "\\dt"}));
  EXPECT_EQ(req->Query("container"), "c");
}

TEST(ParseRoute, NamesWhatThePathAddresses) {
  using K = Route::Kind;
  struct Case {
    const char* path;
    K kind;
    const char* group;
    const char* ns;
    const char* resource;
    const char* name;
    const char* sub;
  };
  // What follows /namespaces/x settles what x is: with nothing behind it x is the object's name,
  // with pods it is the namespace of a collection, and with status it is the name again and status
  // the subresource. A path with an empty segment or one too many is kUnknown with the other
  // fields empty. For health paths name is the endpoint and sub the rest, slashes included, which
  // is the form in which Health looks up a check.
  const std::vector<Case> cases = {
      {"/api", K::kLegacyVersions, "", "", "", "", ""},
      {"/apis/apps/v1", K::kResources, "apps", "", "", "", ""},
      {"/api/v1/namespaces", K::kCollection, "", "", "namespaces", "", ""},
      {"/api/v1/namespaces/x", K::kObject, "", "", "namespaces", "x", ""},
      {"/api/v1/namespaces/x/status", K::kSubresource, "", "", "namespaces", "x", "status"},
      {"/api/v1/namespaces/x/pods", K::kCollection, "", "x", "pods", "", ""},
      {"/api/v1/namespaces/x/pods/p/log", K::kSubresource, "", "x", "pods", "p", "log"},
      {"/apis/wexel.dev/v1/namespaces/x/featurestores/f", K::kObject, "wexel.dev", "x",
       "featurestores", "f", ""},
      {"/api/v1/namespaces/x/pods/p/log/more", K::kUnknown, "", "", "", "", ""},
      {"/api/v1/namespaces//pods", K::kUnknown, "", "", "", "", ""},
      {"/healthz", K::kHealth, "", "", "", "healthz", ""},
      {"/livez/poststarthook/bootstrap-controller", K::kHealth, "", "", "", "livez",
       "poststarthook/bootstrap-controller"},
      {"/healthzz", K::kUnknown, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Route r = ParseRoute(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.group, c.group) << c.path;
    EXPECT_EQ(r.ns, c.ns) << c.path;
    EXPECT_EQ(r.resource, c.resource) << c.path;
    EXPECT_EQ(r.name, c.name) << c.path;
    EXPECT_EQ(r.sub, c.sub) << c.path;
  }
}

}  // namespace
}  // namespace sim::api
