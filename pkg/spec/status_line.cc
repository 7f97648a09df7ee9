// The live status line on a terminal. Standard output is moved behind a pipe
// for the run; a small thread forwards what the suite writes to the terminal,
// erasing the status line before each piece, and redraws the line (the run's
// elapsed time, the current step, the running command or the wait with its
// time left, the running spec; fitted to the terminal's width, which SIGWINCH
// says has changed) whenever the output sits at the start of a line. So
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

size_t Cols(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The byte offset of column `col` (s.size() past the end).
size_t ByteAt(std::string_view s, size_t col) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (cols++ == col) return i;
  }
  return s.size();
}

// Cuts to `width` columns, counting each UTF-8 character as one column and
// never splitting one.
std::string Fit(std::string s, size_t width) {
  s.resize(ByteAt(s, width));
  return s;
}

constexpr std::string_view kEllipsis = "\u2026";

// `s` in at most `width` columns, an ellipsis marking what was cut: its end,
// or (`keepEnd`) its start.
std::string Shorten(const std::string& s, size_t width, bool keepEnd) {
  size_t cols = Cols(s);
  if (cols <= width) return s;
  if (width == 0) return "";
  if (keepEnd) return std::string(kEllipsis) + s.substr(ByteAt(s, cols - (width - 1)));
  return Fit(s, width - 1) + std::string(kEllipsis);
}

// Control bytes from a step or command line would move the cursor.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return out;
}

constexpr std::string_view kSeparator = " | ";

// One part of the line: `text`, then `tail`, which is never cut (a time).
struct Part {
  std::string text{};
  std::string tail{};
  size_t min = 0;        // columns of `text` it may shrink to
  bool keepEnd = false;  // cut its start rather than its end
  bool shown = true;
  size_t Cols() const {
    return internal::Cols(text) + (tail.empty() ? 0 : 1 + internal::Cols(tail));
  }
  std::string Text() const { return tail.empty() ? text : text + " " + tail; }
};

}  // namespace

std::string FitStatus(const StatusParts& in, size_t width) {
  // In the order shown: what changes most often first.
  Part elapsed{in.elapsed};
  Part step{in.step.empty() ? "" : "STEP: " + in.step, "", 16};
  Part wait{in.wait, in.waitLeft, 12};
  Part command{in.command, in.commandTook, 12};
  Part spec{in.spec, "", 12, true};
  std::vector<Part*> parts = {&elapsed, &step, &wait, &command, &spec};
  for (Part* p : parts) p->shown = !p->text.empty();
  auto need = [&] {
    size_t n = 0, shown = 0;
    for (Part* p : parts) {
      if (!p->shown) continue;
      n += p->Cols();
      ++shown;
    }
    return n + (shown > 0 ? shown - 1 : 0) * kSeparator.size();
  };
  // The spec's name gives way first, then a polling wait's command: each is
  // shortened while it keeps its minimum, else left out.
  for (Part* p : {&spec, wait.shown ? &command : nullptr}) {
    if (p == nullptr || !p->shown || need() <= width) continue;
    size_t excess = need() - width, cols = Cols(p->text);
    if (cols >= excess + p->min) {
      p->text = Shorten(p->text, cols - excess, p->keepEnd);
    } else {
      p->shown = false;
    }
  }
  // The step and the wait (or command) share what is left, half each at
  // least, or all of it to the wait when the step would get under its minimum.
  Part& activity = wait.shown ? wait : command;
  if (need() > width && activity.shown) {
    size_t fixed = need() - Cols(activity.text) - (step.shown ? Cols(step.text) : 0);
    size_t room = width > fixed ? width - fixed : 0;
    size_t a = Cols(activity.text), b = step.shown ? Cols(step.text) : 0;
    if (step.shown && room < step.min + activity.min) {
      step.shown = false;
      room += kSeparator.size();
    }
    size_t forStep = 0;
    if (step.shown) {
      size_t half = std::max(room / 2, step.min);
      forStep = b <= half ? b : a <= room - half ? room - a : half;
      step.text = Shorten(step.text, forStep, false);
    }
    activity.text = Shorten(activity.text, room - forStep, false);
  }
  std::vector<std::string> texts;
  for (Part* p : parts) {
    if (p->shown) texts.push_back(p->Text());
  }
  return Fit(text::Join(texts, std::string(kSeparator)), width);
}

std::string StatusText(clk::TimePoint now, size_t width) {
  StatusParts parts;
  auto& p = CurrentProgress();
  {
    std::lock_guard lock(p.mu);
    parts.elapsed = Clock(now - p.runStart);
    if (p.running) {
      parts.spec = Printable(p.spec);
      parts.step = Printable(p.lastStep);
      if (!p.wait.empty()) {
        parts.wait = Printable(p.wait);
        parts.waitLeft = fmt::format("({} left)", Clock(p.waitUntil - now));
      }
    }
  }
  if (std::optional<proc::RunningChild> child = proc::Running()) {
    parts.command = "running " + Printable(child->commandLine);
    parts.commandTook = fmt::format("({})", Clock(now - child->started));
  }
  return FitStatus(parts, width);
}

namespace {

// SIGWINCH only writes a byte here; the forwarding thread redraws at the new width.
int g_resized[2] = {-1, -1};
struct sigaction g_oldWinch;

void OnResize(int) {
  int saved = errno;
  char c = 'w';
  [[maybe_unused]] ssize_t n = write(g_resized[1], &c, 1);
  errno = saved;
}

}  // namespace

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
  if (pipe2(g_resized, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &g_oldWinch);
  } else {
    g_resized[0] = g_resized[1] = -1;
  }
  thread_ = std::thread([this] { Forward(); });
}

StatusLine::~StatusLine() {
  if (terminal_ < 0) return;
  std::fflush(stdout);
  // The pipe's last writer goes: the thread drains it, sees EOF and ends.
  dup2(terminal_, STDOUT_FILENO);
  thread_.join();
  if (g_resized[0] >= 0) {
    sigaction(SIGWINCH, &g_oldWinch, nullptr);
    close(g_resized[0]);
    close(g_resized[1]);
    g_resized[0] = g_resized[1] = -1;
  }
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
  // After SIGINT or SIGTERM the line is erased at once and not drawn again:
  // the clean-up's output and the report follow on a clean screen.
  bool interrupted = false;
  for (;;) {
    pollfd fds[3] = {{read_, POLLIN, 0},
                     {g_resized[0], POLLIN, 0},
                     {interrupted ? -1 : clk::InterruptFd(), POLLIN, 0}};
    int n = poll(fds, 3, kRedrawMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      while (read(g_resized[0], buf, sizeof buf) > 0) {
      }
    }
    if (!interrupted && SignalCount() > 0) {
      interrupted = true;
      if (shown) WriteAll(terminal_, kErase);
      shown = false;
    } else if (n > 0 && (fds[2].revents & POLLIN) != 0 && !clk::InterruptRequested()) {
      clk::DrainStaleWakeup();
    } else if (n > 0 && (fds[2].revents & POLLIN) != 0) {
      // Requested but not by a signal (a test's own interrupt): no spinning on it.
      interrupted = true;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t got = read(read_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      if (shown) WriteAll(terminal_, kErase);
      shown = false;
      WriteAll(terminal_, std::string_view(buf, static_cast<size_t>(got)));
      lineStart = buf[got - 1] == '\n';
    }
    // Drawn only at the start of a line, so a half-written line stays whole.
    if (!lineStart || interrupted) continue;
    winsize ws{};
    size_t width = ioctl(terminal_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    WriteAll(terminal_,
             std::string(kErase) + "\x1b[2m" + StatusText(clk::Real().Now(), width) + "\x1b[0m");
    shown = true;
  }
  if (shown) WriteAll(terminal_, kErase);
}

}  // namespace spec::internal
