// Reading a kubeconfig the way a controller needs it: the current context's
// API server address, the authority that signed its certificate, and the
// credentials (a bearer token, or a client certificate and key). Paths in the
// file are read relative to the file's own directory, as kubectl does.
//
// Example:
//   sim::controller::LoadedKubeconfig k = sim::controller::ReadKubeconfig("/tmp/kubeconfig");
//   if (!k.err) std::printf("%s:%s\n", k.config.host.c_str(), k.config.port.c_str());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/text/error.h"

namespace sim::controller {

struct Kubeconfig {
  std::string host;  // a name or an IP address, without brackets
  std::string port;  // "443" when the server URL names none
  std::string caPem;
  std::string token;    // empty when a client certificate is used
  std::string certPem;  // client certificate and key, both or neither
  std::string keyPem;
};

struct LoadedKubeconfig {
  Kubeconfig config;
  text::Error err;
};

// Parses a kubeconfig document; `dir` resolves relative file paths. Only https
// servers with a certificate authority are accepted: the controller never talks
// to a server it cannot verify. A context, cluster or user that is missing, or
// no credentials at all, is an error naming what is missing.
[[nodiscard]] LoadedKubeconfig ParseKubeconfig(std::string_view document, const std::string& dir);

// Reads and parses the file.
[[nodiscard]] LoadedKubeconfig ReadKubeconfig(const std::string& path);

// Decodes standard base64 (padding optional, line breaks ignored); none on any
// other character or a stray padding.
std::optional<std::string> DecodeBase64(std::string_view in);

}  // namespace sim::controller
