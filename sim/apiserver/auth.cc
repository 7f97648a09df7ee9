/*
 * Makes the bearer token, checks it on request headers and writes the kubeconfig that carries it.
 * The token from RandomToken goes two ways: into the text Kubeconfig builds, which WriteKubeconfig
 * puts on disk, and into Authenticate, which compares it with the Authorization header. Nothing is
 * kept between calls, so the caller holds the token and passes the same one to both.
 */
#include "sim/apiserver/auth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/apiserver/tls.h"

namespace sim::api {

namespace http = boost::beast::http;

namespace {

// Collects the differences of all byte pairs in diff, so with equal lengths the time doesn't tell
// where the first mismatch lies.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<std::string> RandomToken() {
  unsigned char raw[32];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  // read() may return fewer bytes than asked, so each round continues at raw + got. A failed open
  // skips the loop and ends in nullopt.
  while (fd >= 0 && got < sizeof raw) {
    ssize_t n = ::read(fd, raw + got, sizeof raw - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (got != sizeof raw) return std::nullopt;
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

Result<Ok> Authenticate(const HttpRequest& head, std::string_view token) {
  auto v = head[http::field::authorization];
  std::string_view auth(v.data(), v.size());
  if (auth.rfind("Bearer ", 0) != 0 || !SameSecret(auth.substr(7), token)) {
    return StatusError{401, "Unauthorized", "Unauthorized"};
  }
  return Ok{};
}

std::string Kubeconfig(const std::string& url, const std::string& caPem, const std::string& token) {
  return fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: wexel-sim\n  cluster:\n    server: {}\n"
      "    certificate-authority-data: {}\n"
      "users:\n- name: wexel-sim\n  user:\n    token: {}\ncontexts:\n- name: wexel-sim\n"
      "  context:\n    cluster: wexel-sim\n    user: wexel-sim\ncurrent-context: wexel-sim\n",
      url, Base64(caPem), token);
}

text::Error WriteKubeconfig(const std::string& path, const std::string& config) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode given to open() counts only for a new file; fchmod covers an existing one.
  if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
      ::write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    // Formats errno before close() can overwrite it.
    text::Error err = text::Errorf("write {}: {}", path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return err;
  }
  ::close(fd);
  return {};
}

}  // namespace sim::api
