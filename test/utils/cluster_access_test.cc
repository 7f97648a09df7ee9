/*
 * Checks the three steps of the diagnosis separately: sorting kubectl's output, dialling an
 * address, and choosing the server. No kubectl is involved. Dial runs against a real listening
 * socket on loopback, and FindClusterAccess reads environment variables that the test sets in its
 * own process.
 */
#include "test/utils/cluster_access.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace utils {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What kubectl prints when it reached no server, and when a server said no:
// only the first kind may stop a run as unreachable.
TEST(LooksUnreachable, TellsNoServerFromARefusingServer) {
  // The texts differ in kind, not in exit status: a server that answers "Forbidden" or
  // "AlreadyExists" was reached, and empty output proves nothing.
  struct Case {
    const char* output;
    bool unreachable;
  } cases[] = {
      {"The connection to the server localhost:8080 was refused - did you specify the right host "
       "or port?\n",
       true},
      {"E1215 memcache.go:265] couldn't get current server API group list: Get "
       "\"https://127.0.0.1:6443/api?timeout=32s\": dial tcp 127.0.0.1:6443: connect: connection "
       "refused\n",
       true},
      {"Unable to connect to the server: dial tcp: lookup nowhere.invalid: no such host\n", true},
      {"Error from server (Forbidden): namespaces is forbidden: User cannot create\n", false},
      {"Error from server (AlreadyExists): namespaces \"wexel-operator-system\" already exists\n",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(LooksUnreachable(c.output), c.unreachable);
  }
}

// Addresses as kubeconfigs write them; a closed loopback port refuses at once.
TEST(Dial, ConnectsOrSaysWhyForEachFormOfAddress) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still 0, so the kernel picks a free one; getsockname below reads
  // back which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept: the kernel completes the handshake for a listening socket, and that
  // is all Dial needs.
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string server;
    std::string error;  // empty: connects
  } cases[] = {
      {"https://127.0.0.1:" + port, ""},
      {"https://127.0.0.1:" + port + "/some/path?x=1", ""},
      {"127.0.0.1:" + port, ""},
      {"http://127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"https://[::1:1", "server https://[::1:1: bad address"},
      {"https://", "server https://: no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    text::Error err = Dial(c.server, 2s);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  close(fd);
}

// Without a kubeconfig the in-cluster variables name the server, else
// kubectl's own default; the message says which was tried.
TEST(FindClusterAccess, FallsBackToInClusterThenToKubectlsDefault) {
  // A fresh, empty HOME guarantees that no ~/.kube/config is found, whatever the machine running
  // the test has.
  char tmpl[] = "/tmp/cluster-access.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("HOME", tmpl, 1);
  unsetenv("KUBECONFIG");
  // An IPv6 address, so that the brackets in the URL are checked too.
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  ClusterAccess inCluster = FindClusterAccess();
  EXPECT_EQ(inCluster.source, "in-cluster");
  EXPECT_EQ(inCluster.server, "https://[fd00::1]:443");
  // Removing one of the two variables is enough, because the in-cluster branch needs both.
  unsetenv("KUBERNETES_SERVICE_HOST");
  ClusterAccess none = FindClusterAccess();
  EXPECT_EQ(none.source, "default");
  EXPECT_FALSE(none.FromConfig());
  EXPECT_EQ(UnreachableMessage(none, text::Errorf("refused")),
            "kubectl cannot reach the cluster: no kubeconfig (KUBECONFIG unset or naming no "
            "file, no ~/.kube/config), so kubectl's default server http://localhost:8080: "
            "refused");
  // rmdir removes only an empty directory, which this one still is.
  rmdir(tmpl);
}

}  // namespace
}  // namespace utils
