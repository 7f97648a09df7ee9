// The door of the server: which requests pass the token check, and the
// kubeconfig that hands the token out (private to its owner, valid YAML).
#include "sim/apiserver/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/apiserver/api_fixture.h"

namespace sim::api {
namespace {

// The prefix, the longer token and the empty one differ from the real token in length. The row of
// x's has the right length, so it is the case that reaches the comparison of bytes.
TEST(Authenticate, PassesOnlyTheWholeBearerToken) {
  const std::string token = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string authorization;  // empty: no header
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the token", "Bearer " + token, true},
      {"no header", "", false},
      {"another scheme", "Basic " + token, false},
      {"no scheme", token, false},
      {"a prefix of the token", "Bearer " + token.substr(0, token.size() - 1), false},
      {"the token and more", "Bearer " + token + "0", false},
      {"another token of its length", "Bearer " + std::string(token.size(), 'x'), false},
      {"an empty token", "Bearer ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 11 is Beast's way to write HTTP/1.1.
    HttpRequest head{boost::beast::http::verb::get, "/api", 11};
    if (!c.authorization.empty())
      head.set(boost::beast::http::field::authorization, c.authorization);
    Result<Ok> who = Authenticate(head, token);
    EXPECT_EQ(static_cast<bool>(who), c.passes);
    if (!who) {
      EXPECT_EQ(who.Error().code, 401);
      EXPECT_EQ(who.Error().reason, "Unauthorized");
    }
  }
}

TEST(RandomToken, IsSixtyFourHexDigitsAndNewEachTime) {
  std::optional<std::string> a = RandomToken();
  std::optional<std::string> b = RandomToken();
  ASSERT_TRUE(a && b);
  // 32 random bytes at two hex digits each make 64.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

using KubeconfigFile = fixture::TempDir;

TEST_F(KubeconfigFile, ReachesTheServerWithTheTokenAndStaysPrivate) {
  std::string path = dir_ + "/kubeconfig";
  // Leaves an older file in place, so the test covers overwriting and not only creating.
  std::ofstream(path) << "left over\n";
  // Sets the wide mode explicitly, because the mode of a newly created file depends on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string config = Kubeconfig("https://127.0.0.1:6443", "-----BEGIN CERTIFICATE-----\n", "t0k");
  // An Error converts to true when it holds a failure, so false means the file was written.
  ASSERT_FALSE(WriteKubeconfig(path, config));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file that existed is made private too";

  YAML::Node kc = YAML::LoadFile(path);
  std::string context = kc["current-context"].as<std::string>();
  // current-context must name an existing context, or clients would find no server to talk to.
  ASSERT_EQ(kc["contexts"][0]["name"].as<std::string>(), context);
  EXPECT_EQ(kc["clusters"][0]["cluster"]["server"].as<std::string>(), "https://127.0.0.1:6443");
  EXPECT_FALSE(
      kc["clusters"][0]["cluster"]["certificate-authority-data"].as<std::string>().empty());
  EXPECT_EQ(kc["users"][0]["user"]["token"].as<std::string>(), "t0k");
}

TEST_F(KubeconfigFile, IsNeverWrittenThroughASymbolicLink) {
  // This path is never created, so the link dangles. Opening it with O_CREAT alone would create
  // the target; O_NOFOLLOW makes the open fail instead.
  std::string target = dir_ + "/elsewhere";
  std::string link = dir_ + "/kubeconfig";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  text::Error err = WriteKubeconfig(link, "secret");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the reason after it comes from strerror and is left
  // open.
  EXPECT_EQ(err.Message().rfind("write " + link + ": ", 0), 0u) << err.Message();
  // access() returns nonzero when the target does not exist.
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing written where the link points";
}

}  // namespace
}  // namespace sim::api
