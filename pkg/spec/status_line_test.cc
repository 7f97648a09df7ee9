// The live status line, seen through a pseudo-terminal as a person would see it.
#include "pkg/spec/internal/status_line.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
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

constexpr std::string_view kDraw = "\r\x1b[K\x1b[2m";

// What happens to the terminal while the fixture runs.
struct Terminal {
  unsigned short cols = 200;
  // Called once, when the terminal first shows a status line with a step.
  std::function<void(pid_t fixture, int master)> onStep;
};

// Runs the fixture's "status" tree with `args`, its stdout on a pty (or a
// pipe when `tty` is false) and `noColor` setting NO_COLOR.
Screen RunFixture(std::vector<std::string> args, bool tty, bool noColor, Terminal term = {}) {
  int master = -1, slave = -1;
  int pipeFds[2] = {-1, -1};
  if (tty) {
    winsize ws{};
    ws.ws_col = term.cols;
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
    if (term.onStep && s.bytes.find("STEP: ") != std::string::npos) {
      term.onStep(pid, master);
      term.onStep = nullptr;
    }
  }
  close(in);
  waitpid(pid, &s.status, 0);
  return s;
}

// Each status line drawn, without its escapes.
std::vector<std::string> Drawings(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t pos = 0; (pos = bytes.find(kDraw, pos)) != std::string::npos;) {
    pos += kDraw.size();
    size_t end = bytes.find("\x1b[0m", pos);
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

size_t Columns(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A wait in the suite's longest spec: at each width the elapsed time and the
// time left stay whole, the step and the wait come next, the spec's own name
// (the end of its full text) last.
TEST(FitStatus, KeepsWhatChangesAndShortensTheSpecsNameFirst) {
  const spec::internal::StatusParts parts{
      .elapsed = "1m05s",
      .step = "Checking FeatureStore customer resource: simple-wexel-setup is in Ready Status.",
      .wait = "waiting 60s before reading the status conditions",
      .waitLeft = "(42s left)",
      .command = "",
      .commandTook = "",
      .spec =
          "controller Operator E2E Tests Should be able to deploy and run a default "
          "feature store cr successfully TestDefaultWexelCR"};
  const std::string all =
      "1m05s | STEP: Checking FeatureStore customer resource: simple-wexel-setup is in Ready "
      "Status. | waiting 60s before reading the status conditions (42s left) | controller "
      "Operator E2E Tests Should be able to deploy and run a default feature store cr "
      "successfully TestDefaultWexelCR";
  struct Case {
    size_t width;
    std::vector<std::string> shows;
    std::vector<std::string> lacks{};
  } cases[] = {
      {all.size(), {all}},
      {200,
       {"1m05s | STEP: Checking FeatureStore customer resource: simple-wexel-setup is in Ready "
        "Status. | waiting 60s before reading the status conditions (42s left) | \u2026",
        "TestDefaultWexelCR"}},
      {160,
       {"1m05s | STEP: Checking FeatureStore customer resource: simple-wexel-setup is in Ready "
        "Status. | waiting 60s before reading the status conditions (42s left)"},
       {"TestDefaultWexelCR"}},
      {80, {"1m05s | STEP: Checking", "\u2026 | waiting 60s", "\u2026 (42s left)"}, {"Test"}},
      {40, {"1m05s | waiting 60s", "\u2026 (42s left)"}, {"STEP"}},
      {16, {"1m05s | "}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::string line = spec::internal::FitStatus(parts, c.width);
    EXPECT_LE(Columns(line), c.width) << line;
    for (const std::string& want : c.shows) EXPECT_THAT(line, HasSubstr(want));
    for (const std::string& not_ : c.lacks) EXPECT_THAT(line, Not(HasSubstr(not_)));
  }
  // A polling wait's command shares the place and gives way before the wait.
  spec::internal::StatusParts polling = parts;
  polling.wait = "waiting for Deployment wexel-simple-wexel-setup to be Available";
  polling.waitLeft = "(2m58s left)";
  polling.command =
      "running kubectl get deployment wexel-simple-wexel-setup -n test-ns-wexel -o json";
  polling.commandTook = "(0s)";
  std::string line = spec::internal::FitStatus(polling, 160);
  EXPECT_THAT(line, HasSubstr("1m05s | STEP: Checking FeatureStore"));
  EXPECT_THAT(line, HasSubstr("| waiting for Deployment wexel-simple-wexel-setup to be Available "
                              "(2m58s left)"));
  EXPECT_THAT(line, Not(HasSubstr("running")));
  EXPECT_LE(Columns(line), 160u) << line;
  polling.step = "";
  line = spec::internal::FitStatus(polling, 160);
  EXPECT_THAT(line, HasSubstr("(2m58s left) | running kubectl get deployment"));
  EXPECT_LE(Columns(line), 160u) << line;
}

TEST(StatusLine, ShowsSpecStepWaitAndCommandAndIsErasedBeforeOtherOutput) {
  Screen s = RunFixture({}, true, false);
  ASSERT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.bytes;
  // What changes comes first, the spec's name last.
  EXPECT_THAT(s.bytes, HasSubstr("s | STEP: waiting a little | waiting 1.5s before reading the "
                                 "status conditions ("));
  EXPECT_THAT(s.bytes, HasSubstr(" left) | fixture shows its status"));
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

// The line at the terminal's width, as the fixture draws it: the step and the
// wait with its time left show at 80 columns too, and the spec's name takes
// what is left.
TEST(StatusLine, FitsTheTerminalsWidth) {
  struct Case {
    unsigned short cols;
    std::vector<std::string> shows;  // all in one drawing during the fixed wait
  } cases[] = {
      {80, {"s | STEP: waiting a little | waiting 1.5s before", "\u2026 (1s left)"}},
      {160,
       {"s | STEP: waiting a little | waiting 1.5s before reading the status conditions (",
        " left) | fixture shows its status"}},
      {40, {"s | waiting 1.5s", " left)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    Screen s = RunFixture({}, true, false, {c.cols, nullptr});
    ASSERT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.bytes;
    std::vector<std::string> draws = Drawings(s.bytes);
    ASSERT_FALSE(draws.empty());
    bool shown = false;
    for (const std::string& d : draws) {
      EXPECT_LT(Columns(d), c.cols) << d;
      bool all = true;
      for (const std::string& want : c.shows) all = all && d.find(want) != std::string::npos;
      shown = shown || all;
    }
    EXPECT_TRUE(shown) << s.bytes;
  }
}

// A narrower window (the terminal sends SIGWINCH): the next lines fit it.
TEST(StatusLine, FollowsAResize) {
  Screen s = RunFixture({}, true, false, {200, [](pid_t, int master) {
                                            winsize ws{};
                                            ws.ws_col = 50;
                                            ws.ws_row = 40;
                                            ioctl(master, TIOCSWINSZ, &ws);
                                          }});
  ASSERT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.bytes;
  std::vector<std::string> draws = Drawings(s.bytes);
  size_t wide = draws.size();
  for (size_t i = 0; i < draws.size(); ++i) {
    if (Columns(draws[i]) >= 50) wide = i;
  }
  ASSERT_LT(wide, draws.size()) << "no line drawn at 200 columns";
  // The run lasts seconds after the resize and the line is redrawn every
  // 250 ms: later lines of the running spec fit the narrower window.
  bool fitted = false;
  for (size_t i = wide + 1; i < draws.size(); ++i) {
    fitted = fitted || draws[i].find("STEP: ") != std::string::npos;
  }
  EXPECT_TRUE(fitted) << s.bytes;
}

// Ctrl-C: the line goes at once and is not drawn again; the clean-up and the
// report follow on a clean screen.
TEST(StatusLine, IsErasedOnInterruptAndNotDrawnAgain) {
  Screen s = RunFixture({}, true, false, {200, [](pid_t fixture, int) { kill(fixture, SIGINT); }});
  ASSERT_TRUE(WIFEXITED(s.status)) << s.bytes;
  EXPECT_NE(WEXITSTATUS(s.status), 0) << s.bytes;
  size_t stopped = s.bytes.find("interrupted by SIGINT");
  ASSERT_NE(stopped, std::string::npos) << s.bytes;
  EXPECT_EQ(s.bytes.find(kDraw, stopped), std::string::npos) << s.bytes;
  size_t last = s.bytes.rfind(kDraw);
  ASSERT_NE(last, std::string::npos);
  size_t end = s.bytes.find("\x1b[0m", last);
  EXPECT_EQ(s.bytes.substr(end + 4, 4), "\r\x1b[K");
}

}  // namespace
