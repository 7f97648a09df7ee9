/*
 * Turns a kubeconfig document into the server address and credentials of its current context.
 * ParseKubeconfig follows the names from the context to its cluster and user, then collects each
 * certificate, key or token from inline data or from a file. Problems are returned as an error in
 * the result, and the first one found ends the work. The config may be half filled by then, so
 * callers must look at the error first.
 */
#include "sim/controller/kubeconfig.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "sim/model/manifest.h"

namespace sim::controller {

using nlohmann::json;

namespace {

// The body (`item`) of the entry called `name` in a named list ("clusters", ...).
const json* Named(const json& doc, const char* list, const char* item, const std::string& name) {
  // The pointer returned leads into `doc`, which must stay alive and unchanged while it is used.
  // With duplicate names the first entry that has a usable body wins; null means there is none.
  if (!doc.contains(list) || !doc[list].is_array()) return nullptr;
  for (const json& entry : doc[list]) {
    if (entry.is_object() && entry.value("name", "") == name && entry.contains(item) &&
        entry[item].is_object()) {
      return &entry[item];
    }
  }
  return nullptr;
}

// A missing key and a value that is not a string both read as "", so an unquoted number for a
// token counts as no token.
std::string Str(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// Inline data wins over a file, as in kubectl: `key-data` (base64) or `key` (a path).
text::Error Material(const json& obj, const char* key, const std::string& dir, std::string& out) {
  std::string data = Str(obj, (std::string(key) + "-data").c_str());
  if (!data.empty()) {
    std::optional<std::string> decoded = DecodeBase64(data);
    if (!decoded) return text::Errorf("kubeconfig: {}-data is not base64", key);
    out = *decoded;
    return {};
  }
  std::string path = Str(obj, key);
  // Having neither form is no error here: `out` stays as it was, and ParseKubeconfig decides later
  // which pieces are required.
  if (path.empty()) return {};
  std::filesystem::path p(path);
  // Relative paths start at the kubeconfig's directory, not at the working directory of the
  // process.
  if (p.is_relative()) p = std::filesystem::path(dir) / p;
  std::ifstream in(p, std::ios::binary);
  if (!in) return text::Errorf("kubeconfig: cannot read {} {}", key, p.string());
  std::ostringstream all;
  all << in.rdbuf();
  out = all.str();
  return {};
}

text::Error ParseServer(const std::string& server, Kubeconfig& out) {
  constexpr std::string_view kScheme = "https://";
  if (server.rfind(kScheme, 0) != 0) {
    return text::Errorf("kubeconfig: server {} is not an https URL", server);
  }
  std::string rest = server.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  // An IPv6 address contains colons itself, so its brackets mark where the host ends. For
  // "[::1]:8443" the closing one is at index 4, which gives host "::1" and port "8443"; with
  // nothing after the bracket the port is 443.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return text::Errorf("kubeconfig: bad server {}", server);
    out.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    out.port = rest.empty() ? "443" : rest.substr(1);
  } else {
    size_t colon = rest.find(':');
    out.host = rest.substr(0, colon);
    out.port = colon == std::string::npos ? "443" : rest.substr(colon + 1);
  }
  // Catches an empty host, a colon with no port after it, and a port that is not all digits.
  if (out.host.empty() || out.port.empty() ||
      out.port.find_first_not_of("0123456789") != std::string::npos) {
    return text::Errorf("kubeconfig: bad server {}", server);
  }
  return {};
}

}  // namespace

// Each digit adds six bits, and a byte is taken off as soon as eight are there. For "Q0E=" the
// count of waiting bits runs 6, 12 to 4, 10 to 2, giving "CA" with two bits left over, which are
// dropped. Missing padding is therefore no error.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      padded = true;
      continue;
    } else if (c == '\n' || c == '\r' || c == ' ') {
      // Line breaks and spaces are skipped, as encoded data is often wrapped.
      continue;
    } else {
      return std::nullopt;
    }
    if (padded) return std::nullopt;  // data after padding
    // Old bits shifted out at the top were already written, so the overflow loses nothing.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

LoadedKubeconfig ParseKubeconfig(std::string_view document, const std::string& dir) {
  LoadedKubeconfig r;
  auto m = ParseManifests(document);
  if (m.err) {
    r.err = text::Errorf("kubeconfig: {}", m.err.Message());
    return r;
  }
  // Exactly one document is accepted; a second one would leave it open which context counts.
  if (m.value.size() != 1 || !m.value[0].is_object()) {
    r.err = text::Errorf("kubeconfig: not one YAML mapping");
    return r;
  }
  const json& doc = m.value[0];
  std::string current = Str(doc, "current-context");
  if (current.empty()) {
    r.err = text::Errorf("kubeconfig: no current-context");
    return r;
  }
  const json* context = Named(doc, "contexts", "context", current);
  if (context == nullptr) {
    r.err = text::Errorf("kubeconfig: context {} not found", current);
    return r;
  }
  std::string clusterName = Str(*context, "cluster");
  std::string userName = Str(*context, "user");
  const json* cluster = Named(doc, "clusters", "cluster", clusterName);
  const json* user = Named(doc, "users", "user", userName);
  if (cluster == nullptr) {
    r.err = text::Errorf("kubeconfig: cluster {} not found", clusterName);
    return r;
  }
  if (user == nullptr) {
    r.err = text::Errorf("kubeconfig: user {} not found", userName);
    return r;
  }
  const json& c = *cluster;
  const json& u = *user;
  Kubeconfig& k = r.config;
  if (auto err = ParseServer(Str(c, "server"), k)) {
    r.err = err;
    return r;
  }
  // The same lookup for three pieces. `out` points into r.config, so the results land there
  // directly.
  for (auto [obj, key, out] : {std::tuple{&c, "certificate-authority", &k.caPem},
                               std::tuple{&u, "client-certificate", &k.certPem},
                               std::tuple{&u, "client-key", &k.keyPem}}) {
    if (auto err = Material(*obj, key, dir, *out)) {
      r.err = err;
      return r;
    }
  }
  k.token = Str(u, "token");
  // A token file is read only when there is no inline token.
  if (k.token.empty() && !Str(u, "tokenFile").empty()) {
    std::string token;
    // Wraps the path in a small object so that Material can resolve and read it. There is no
    // "token-data" key in it, so the file branch is taken.
    json file = {{"token", Str(u, "tokenFile")}};
    if (auto err = Material(file, "token", dir, token)) {
      r.err = err;
      return r;
    }
    // Strips line ends at the end only. If the file holds nothing else, npos + 1 wraps to 0 and
    // the token is empty, which the checks below treat as absent.
    k.token = token.substr(0, token.find_last_not_of("\r\n") + 1);
  }
  // Runs after all pieces are read, because each rule depends on whether a piece came out empty,
  // from whichever source. A certificate and key must come together; with a token, both may be
  // absent.
  if (k.caPem.empty()) {
    r.err = text::Errorf("kubeconfig: cluster {} has no certificate authority", clusterName);
  } else if (k.certPem.empty() != k.keyPem.empty()) {
    r.err =
        text::Errorf("kubeconfig: user {} needs both a client certificate and its key", userName);
  } else if (k.token.empty() && k.certPem.empty()) {
    r.err =
        text::Errorf("kubeconfig: user {} has neither a token nor a client certificate", userName);
  }
  return r;
}

LoadedKubeconfig ReadKubeconfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LoadedKubeconfig r;
    r.err = text::Errorf("kubeconfig: cannot read {}", path);
    return r;
  }
  std::ostringstream all;
  all << in.rdbuf();
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so "." stands in for its directory.
  return ParseKubeconfig(all.str(), dir.empty() ? "." : dir);
}

}  // namespace sim::controller
