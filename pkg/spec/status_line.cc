// The live status line on a terminal. Standard output is moved behind a pipe
// for the run; a small thread forwards what the suite writes to the terminal,
// erasing the status line before each piece, and redraws the line (running
// spec, current step, the running command or the wait with its time left, the
// run's elapsed time) whenever the output sits at the start of a line. So
// every writer, present or future, gets the line erased before its output
// without knowing the line exists. The thread only reads the mutex-guarded
// progress and pkg/proc's running child; the suite's nodes stay on one thread.
#include "pkg/spec/internal/status_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pkg/proc/proc.h"
#include "pkg/spec/internal/tree.h"
#include "pkg/text/text.h"

namespace spec::internal {
namespace {

constexpr int kRedrawMs = 250;
constexpr std::string_view kErase = "\r\x1b[K";

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// "1m05s", "42s".
std::string Clock(clk::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  return s >= 60 ? fmt::format("{}m{:02}s", s / 60, s % 60) : fmt::format("{}s", s);
}

// Cuts to `width` columns, counting each UTF-8 character as one column and
// never splitting one.
std::string Fit(std::string s, size_t width) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (cols == width) {
      s.resize(i);
      break;
    }
    ++cols;
  }
  return s;
}

// Control bytes from a step or command line would move the cursor.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return out;
}

}  // namespace

std::string StatusText(clk::TimePoint now) {
  std::vector<std::string> parts;
  auto& p = CurrentProgress();
  {
    std::lock_guard lock(p.mu);
    parts.push_back(Clock(now - p.runStart));
    if (p.running) {
      parts.push_back(Printable(p.spec));
      if (!p.lastStep.empty()) parts.push_back("STEP: " + Printable(p.lastStep));
      if (!p.wait.empty()) {
        parts.push_back(fmt::format("{} ({} left)", Printable(p.wait), Clock(p.waitUntil - now)));
      }
    }
  }
  if (std::optional<proc::RunningChild> child = proc::Running()) {
    parts.push_back(
        fmt::format("running {} ({})", Printable(child->commandLine), Clock(now - child->started)));
  }
  return text::Join(parts, " | ");
}

StatusLine::StatusLine(bool enable, std::FILE* out) {
  if (!enable || out != stdout) return;
  std::fflush(stdout);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  terminal_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (terminal_ < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
    close(fds[0]);
    close(fds[1]);
    if (terminal_ >= 0) close(terminal_);
    terminal_ = -1;
    return;
  }
  close(fds[1]);
  read_ = fds[0];
  thread_ = std::thread([this] { Forward(); });
}

StatusLine::~StatusLine() {
  if (terminal_ < 0) return;
  std::fflush(stdout);
  // The pipe's last writer goes: the thread drains it, sees EOF and ends.
  dup2(terminal_, STDOUT_FILENO);
  thread_.join();
  close(read_);
  close(terminal_);
}

void StatusLine::Forward() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  char buf[1 << 16];
  bool shown = false;
  bool lineStart = true;
  for (;;) {
    pollfd fd{read_, POLLIN, 0};
    int n = poll(&fd, 1, kRedrawMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t got = read(read_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      if (shown) WriteAll(terminal_, kErase);
      shown = false;
      WriteAll(terminal_, std::string_view(buf, static_cast<size_t>(got)));
      lineStart = buf[got - 1] == '\n';
    }
    // Drawn only at the start of a line, so a half-written line stays whole.
    if (!lineStart) continue;
    winsize ws{};
    size_t width = ioctl(terminal_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    WriteAll(terminal_, std::string(kErase) + "\x1b[2m" +
                            Fit(StatusText(clk::Real().Now()), width) + "\x1b[0m");
    shown = true;
  }
  if (shown) WriteAll(terminal_, kErase);
}

}  // namespace spec::internal
