/*
 * Runs atomicfile::Write against the real file system and checks content, permissions, directory
 * entries and error text. The fixture gives each test an empty directory and removes it
 * afterwards. Listing that directory is how the tests notice a leftover temporary file, since
 * Write creates it beside the target.
 */
#include "pkg/atomicfile/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace atomicfile {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs apart; the removal below clears leftovers if a
    // pid is reused.
    dir_ = testing::TempDir() + "atomicfile-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration order is unspecified, so sorting makes exact comparison possible.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

// The old file is replaced, never rewritten in place: a second name for it
// (a reader that holds it open) still sees the previous content whole.
TEST_F(AtomicFileTest, ReplacesTheFileWholeWithTheAskedModeAndLeavesNoTemporary) {
  // umask can only be read by setting it, so the second call restores it at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::string content;
    Options options;
  } cases[] = {
      {"report defaults", "<report/>\n", {}},
      {"private and not flushed", "{\"state\":1}\n", {.mode = 0600, .durable = false}},
      {"empty content", "", {.mode = 0640}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/file";
    std::ofstream(path) << "previous\n";
    fs::create_hard_link(path, dir_ + "/old");
    ASSERT_FALSE(Write(path, c.content, c.options));
    EXPECT_EQ(Read(path), c.content);
    EXPECT_EQ(Read(dir_ + "/old"), "previous\n");
    // With a umask of 022, the default 0666 must come out as 0644, while 0600 stays 0600.
    EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), c.options.mode & ~mask);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"file", "old"}));
    // The next case links the same name again, and create_hard_link throws if it exists.
    fs::remove(dir_ + "/old");
  }
}

TEST_F(AtomicFileTest, AFailureNamesTheStepAndLeavesTheTargetAndNoTemporary) {
  // A directory took the name: the rename fails and the directory stays.
  std::string blocked = dir_ + "/blocked";
  fs::create_directories(blocked + "/inside");
  text::Error err = Write(blocked, "x");
  ASSERT_TRUE(err);
  // The temporary name ends in random characters, so only the text around them is matched.
  EXPECT_THAT(err.Message(), StartsWith("rename " + blocked + ".tmp-"));
  EXPECT_THAT(err.Message(), HasSubstr(" to " + blocked + ": "));
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"blocked"});

  // No directory to put the temporary file in.
  err = Write(dir_ + "/missing/file", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "create a temporary file for " + dir_ + "/missing/file: No such file or directory");
}

}  // namespace
}  // namespace atomicfile
