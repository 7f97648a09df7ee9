/*
 * Works out which API server kubectl would talk to and tries a bare TCP connection to it.
 * FindClusterAccess turns kubeconfig files and environment variables into a server URL, Dial tests
 * that URL, and UnreachableMessage joins both results into one sentence. FailIfUnreachable runs
 * this chain only after a kubectl command failed with output that LooksUnreachable recognises. It
 * leaves the sentence in a static string, which UnreachableCluster hands out later.
 */
#include "test/utils/cluster_access.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "pkg/proc/proc.h"
#include "pkg/spec/spec.h"
#include "pkg/text/text.h"

namespace utils {
namespace {

constexpr std::string_view kDefaultServer = "http://localhost:8080";

// A named entry of a kubeconfig list ("contexts", "clusters"): name -> body.
void AddNamed(const YAML::Node& list, const char* inner, std::map<std::string, YAML::Node>& into) {
  // A kubeconfig without this list gives an undefined node, which is no sequence, so the file
  // simply adds nothing.
  if (!list.IsSequence()) return;
  for (const YAML::Node& entry : list) {
    if (!entry.IsMap() || !entry["name"] || !entry[inner]) continue;
    // emplace leaves an existing key alone, which is what makes the first definition win: with
    // KUBECONFIG=a:b and a context "dev" in both, the body from a stays.
    into.emplace(entry["name"].as<std::string>(), entry[inner]);
  }
}

// A missing key, a non-map node or a non-scalar value gives "" rather than a YAML exception.
// FindClusterAccess relies on that, since it also calls this outside its try block.
std::string Text(const YAML::Node& n, const char* key) {
  return n.IsMap() && n[key] && n[key].IsScalar() ? n[key].as<std::string>() : "";
}

std::vector<std::string> KubeconfigFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  if (std::optional<std::string> list = proc::LookupEnv("KUBECONFIG"); list && !list->empty()) {
    std::istringstream in(*list);
    for (std::string f; std::getline(in, f, ':');) {
      if (!f.empty() && std::filesystem::exists(f, ec)) files.push_back(f);
    }
    // A non-empty KUBECONFIG is final: if none of its entries exists the list is empty, and
    // ~/.kube/config is not tried.
    return files;
  }
  std::optional<std::string> home = proc::LookupEnv("HOME");
  if (home && !home->empty()) {
    std::string f = *home + "/.kube/config";
    if (std::filesystem::exists(f, ec)) files.push_back(f);
  }
  return files;
}

}  // namespace

ClusterAccess FindClusterAccess() {
  ClusterAccess a;
  a.kubeconfigs = KubeconfigFiles();
  std::map<std::string, YAML::Node> contexts, clusters;
  for (const std::string& f : a.kubeconfigs) {
    // The try sits inside the loop so that one malformed file does not stop the later ones from
    // being read; only the first error is kept.
    try {
      YAML::Node doc = YAML::LoadFile(f);
      if (a.context.empty()) a.context = Text(doc, "current-context");
      AddNamed(doc["contexts"], "context", contexts);
      AddNamed(doc["clusters"], "cluster", clusters);
    } catch (const YAML::Exception& e) {
      if (!a.readError) a.readError = text::Errorf("read kubeconfig {}: {}", f, e.what());
    }
  }
  // The count checks come before operator[], which would insert an empty node for an unknown name.
  // A current context that no file defines leaves the server empty.
  if (!a.context.empty() && contexts.count(a.context) > 0) {
    std::string cluster = Text(contexts[a.context], "cluster");
    if (clusters.count(cluster) > 0) a.server = Text(clusters[cluster], "server");
  }
  if (!a.server.empty()) {
    a.source = "kubeconfig";
    return a;
  }
  std::optional<std::string> host = proc::LookupEnv("KUBERNETES_SERVICE_HOST");
  std::optional<std::string> port = proc::LookupEnv("KUBERNETES_SERVICE_PORT");
  // The in-cluster variables count only when no kubeconfig file was found. A file that names no
  // usable server leads to the default address instead, even if both variables are set.
  if (a.kubeconfigs.empty() && host && port && !host->empty() && !port->empty()) {
    // An IPv6 host needs brackets to keep its colons apart from the port's.
    bool v6 = host->find(':') != std::string::npos;
    a.server = fmt::format("https://{}{}{}:{}", v6 ? "[" : "", *host, v6 ? "]" : "", *port);
    a.source = "in-cluster";
    return a;
  }
  a.server = std::string(kDefaultServer);
  a.source = "default";
  return a;
}

text::Error Dial(std::string_view server, clk::Duration timeout) {
  std::string_view rest = server;
  std::string port = "443";
  if (size_t at = rest.find("://"); at != std::string_view::npos) {
    if (rest.substr(0, at) == "http") port = "80";
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host(rest);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return text::Errorf("server {}: bad address", server);
    // For "[::1]:6443" close is 4, so the port starts at index 6 and the host is the three
    // characters from index 1, "::1".
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty()) return text::Errorf("server {}: no host", server);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return text::Errorf("dial tcp {}:{}: lookup {}: {}", host, port, host, gai_strerror(rc));
  }
  // poll takes a negative timeout as "wait forever", so negative values are raised to 0.
  auto ms = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  text::Error err;
  // Addresses are tried in resolver order until one connects; err holds the latest connect
  // failure. An address whose socket cannot be created is skipped without setting err, hence the
  // "no address" fallback at the end.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = rc == 0 ? 0 : errno;
    // A non-blocking connect usually reports EINPROGRESS. The socket turns writable on success and
    // on failure alike, so SO_ERROR has to be read to tell which it was; it overwrites e, with 0
    // meaning connected.
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = poll(&p, 1, static_cast<int>(ms));
      } while (n < 0 && errno == EINTR);
      socklen_t len = sizeof e;
      if (n == 0) {
        e = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) {
        e = errno;
      }
    }
    close(fd);
    if (e == 0) {
      freeaddrinfo(found);
      return {};
    }
    err = text::Errorf("dial tcp {}:{}: connect: {}", host, port, text::ErrnoText(e));
  }
  freeaddrinfo(found);
  return err ? err : text::Errorf("dial tcp {}:{}: no address", host, port);
}

bool LooksUnreachable(std::string_view out) {
  for (std::string_view sign : {"The connection to the server", "Unable to connect to the server",
                                "dial tcp", "connect: connection refused", "no such host"}) {
    if (out.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// The last branch covers two situations: no kubeconfig at all, or files whose current context
// leads to no server. The context name is added in parentheses only if one was set.
std::string UnreachableMessage(const ClusterAccess& a, const text::Error& err) {
  std::string where;
  if (a.source == "kubeconfig") {
    where = fmt::format("kubeconfig {} (context {}), server {}", text::Join(a.kubeconfigs, ":"),
                        a.context, a.server);
  } else if (a.source == "in-cluster") {
    where = fmt::format("no kubeconfig; in-cluster server {}", a.server);
  } else {
    std::string why = a.kubeconfigs.empty()
                          ? "no kubeconfig (KUBECONFIG unset or naming no file, no ~/.kube/config)"
                          : fmt::format("kubeconfig {} without a usable current context{}",
                                        text::Join(a.kubeconfigs, ":"),
                                        a.context.empty() ? "" : " (" + a.context + ")");
    where = fmt::format("{}, so kubectl's default server {}", why, a.server);
  }
  return fmt::format("kubectl cannot reach the cluster: {}: {}", where, err);
}

namespace {

// Starts empty, and each new verdict replaces the one before.
std::string& Verdict() {
  static std::string verdict;
  return verdict;
}

}  // namespace

void FailIfUnreachable(const text::Error& err, std::string_view output,
                       std::source_location where) {
  if (!err || !LooksUnreachable(output)) return;
  ClusterAccess a = FindClusterAccess();
  text::Error dial = Dial(a.server, kDialTimeout);
  // The address takes connections but kubectl could not use it (a proxy, TLS):
  // kubectl's own words say more than ours.
  if (!dial) {
    std::string_view said = text::TrimSpace(output);
    // Only kubectl's first line is taken, to keep the message on one line.
    dial = text::Errorf("kubectl: {}", said.substr(0, said.find('\n')));
  }
  // Stored before spec::Fail, so the verdict is kept even if that call does not return here.
  Verdict() = UnreachableMessage(a, dial);
  spec::Fail(Verdict(), where);
}

const std::string& UnreachableCluster() { return Verdict(); }

}  // namespace utils
