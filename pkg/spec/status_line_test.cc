// The live status line, seen through a pseudo-terminal as a person would see it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Screen {
  std::string bytes;  // everything the fixture wrote to its terminal
  int status = -1;
};

// Runs the fixture's "status" tree with `args`, its stdout on a pty (or a
// pipe when `tty` is false) and `noColor` setting NO_COLOR.
Screen RunFixture(std::vector<std::string> args, bool tty, bool noColor) {
  int master = -1, slave = -1;
  int pipeFds[2] = {-1, -1};
  if (tty) {
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return {};
  } else if (pipe(pipeFds) != 0) {
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    int out = tty ? slave : pipeFds[1];
    if (tty) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
    }
    dup2(out, 1);
    dup2(out, 2);
    setenv("SPEC_FIXTURE", "status", 1);
    setenv("TERM", "xterm", 1);
    if (noColor) {
      setenv("NO_COLOR", "1", 1);
    } else {
      unsetenv("NO_COLOR");
    }
    std::vector<char*> argv{const_cast<char*>(SPEC_FIXTURE_PATH)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(SPEC_FIXTURE_PATH, argv.data());
    _exit(127);
  }
  int in = tty ? master : pipeFds[0];
  close(tty ? slave : pipeFds[1]);
  Screen s;
  auto until = std::chrono::steady_clock::now() + 30s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) break;  // EIO on a pty once the child is gone
    s.bytes.append(buf, static_cast<size_t>(n));
  }
  close(in);
  waitpid(pid, &s.status, 0);
  return s;
}

constexpr std::string_view kDraw = "\r\x1b[K\x1b[2m";

TEST(StatusLine, ShowsSpecStepWaitAndCommandAndIsErasedBeforeOtherOutput) {
  Screen s = RunFixture({}, true, false);
  ASSERT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.bytes;
  EXPECT_THAT(s.bytes, HasSubstr("fixture shows its status | STEP: waiting a little | waiting 1.5s "
                                 "before reading the status conditions ("));
  EXPECT_THAT(s.bytes, HasSubstr("| running sleep 1 ("));
  EXPECT_THAT(s.bytes, HasSubstr("plain output line\r\n"));
  // After each drawing, the next thing on the terminal erases it: no other
  // output lands on the status line.
  size_t draws = 0;
  for (size_t pos = 0; (pos = s.bytes.find(kDraw, pos)) != std::string::npos; ++draws) {
    size_t end = s.bytes.find("\x1b[0m", pos);
    ASSERT_NE(end, std::string::npos);
    pos = end + 4;
    EXPECT_EQ(s.bytes.substr(pos, 4), "\r\x1b[K") << "drawing " << draws << " at " << pos;
  }
  EXPECT_GE(draws, 3u);
  EXPECT_THAT(s.bytes, HasSubstr("Ran 1 of 1 Specs"));
}

TEST(StatusLine, NeverShownForVerbosePlainOrPipedOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tty;
    bool noColor;
  } cases[] = {
      {"-v", {"-v"}, true, false},
      {"--no-color", {"--no-color"}, true, false},
      {"NO_COLOR", {}, true, true},
      {"not a terminal", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = RunFixture(c.args, c.tty, c.noColor);
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.bytes;
    EXPECT_THAT(s.bytes, Not(HasSubstr("\x1b[K")));
    EXPECT_THAT(s.bytes, HasSubstr("plain output line"));
  }
  // -v says the same in lines instead.
  Screen v = RunFixture({"-v"}, true, false);
  EXPECT_THAT(v.bytes, HasSubstr("waiting 1.5s before reading the status conditions\r\n"));
}

}  // namespace
