// Who may use the server, and how a client learns it: a random bearer token
// made at start, checked on a request's headers before its body is read, and
// the kubeconfig (mode 0600) that hands the token to clients together with the
// server's address and the certificate to trust.
//
// Example:
//   std::optional<std::string> token = RandomToken();
//   if (auto err = WriteKubeconfig(path, Kubeconfig(url, certPem, *token))) ...;
//   Result<Ok> who = Authenticate(parser.get(), *token);   // 401 without the token
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/text/error.h"
#include "sim/apiserver/http.h"
#include "sim/apiserver/result.h"

namespace sim::api {

// 64 hex digits from /dev/urandom; none when it cannot be read.
std::optional<std::string> RandomToken();

// Ok when the request carries `Authorization: Bearer <token>`, compared in
// constant time; else 401 Unauthorized. Reads only the headers.
Result<Ok> Authenticate(const HttpRequest& head, std::string_view token);

// A kubeconfig whose one context reaches `url` with `token`, trusting `caPem`.
std::string Kubeconfig(const std::string& url, const std::string& caPem, const std::string& token);

// Writes `config` to `path` with mode 0600 (an existing file too, never
// through a symbolic link): "write PATH: <reason>" when it cannot.
[[nodiscard]] text::Error WriteKubeconfig(const std::string& path, const std::string& config);

}  // namespace sim::api
