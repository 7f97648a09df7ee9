#include "pkg/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "pkg/proc/internal/os.h"
#include "pkg/text/duration.h"
#include "pkg/text/text.h"

extern char** environ;

namespace proc {
namespace {

using internal::Fd;
using text::ErrnoText;

constexpr clk::Duration kGrace = std::chrono::seconds(1);

std::mutex runningMu;
std::optional<RunningChild> running;
Observer* observer = nullptr;

// Clears the progress record however Run leaves.
struct RunningGuard {
  RunningGuard(const Command& cmd, int pid) {
    std::lock_guard lock(runningMu);
    running = RunningChild{CommandLine(cmd), clk::Now(), pid};
  }
  ~RunningGuard() {
    std::lock_guard lock(runningMu);
    running.reset();
  }
};

// The parent only reads from pipes, but a child closing a pipe we might one day
// write to must never end the suite; children get SIGPIPE back (see
// PlanAttributes).
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

text::Error StartError(std::string message) {
  return text::Error::New(std::move(message), text::ErrorKind::kStart);
}

// Go checks the directory before forking, which gives a clearer error than the
// child's failed chdir (posix_spawn reports that errno as if exec had failed).
text::Error CheckDir(const std::string& dir) {
  struct stat st;
  int errnum = 0;
  if (stat(dir.c_str(), &st) != 0) {
    errnum = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    errnum = ENOTDIR;
  } else if (access(dir.c_str(), X_OK) != 0) {
    errnum = errno;
  }
  if (errnum == 0) return {};
  return StartError(fmt::format("chdir {}: {}", dir, ErrnoText(errnum)));
}

struct Pipe {
  Fd read, write;
};

text::Error MakePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return StartError("pipe: " + ErrnoText(errno));
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  // The child's end must stay blocking; only our end polls.
  fcntl(p.read.Get(), F_SETFL, fcntl(p.read.Get(), F_GETFL) | O_NONBLOCK);
  // Fewer wake-ups for chatty children; the default 64 KiB is kept if refused.
  fcntl(p.read.Get(), F_SETPIPE_SZ, 1 << 20);
  // Never let a pipe end sit on 0..2, where the child's dup2 would be a no-op
  // that keeps close-on-exec.
  for (Fd* end : {&p.read, &p.write}) {
    if (end->Get() <= 2) {
      int moved = fcntl(end->Get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return StartError("pipe: " + ErrnoText(errno));
      *end = Fd(moved);
    }
  }
  return {};
}

// posix_spawn's two attribute objects, destroyed on every path.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void PlanOutputs(SpawnPlan& plan, Capture capture, const Pipe& out, const Pipe& errPipe) {
  posix_spawn_file_actions_t* fa = plan.actions();
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  switch (capture) {
    case Capture::kCombined:
      posix_spawn_file_actions_adddup2(fa, out.write.Get(), 1);
      posix_spawn_file_actions_adddup2(fa, out.write.Get(), 2);
      break;
    case Capture::kSeparate:
      posix_spawn_file_actions_adddup2(fa, out.write.Get(), 1);
      posix_spawn_file_actions_adddup2(fa, errPipe.write.Get(), 2);
      break;
    case Capture::kStdoutOnly:
      posix_spawn_file_actions_adddup2(fa, out.write.Get(), 1);
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Capture::kDiscard:
      posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(fa, 1, 2);
      break;
  }
}

void PlanAttributes(SpawnPlan& plan) {
  posix_spawnattr_t* attr = plan.attr();
  // Own process group, so an interrupt can reach grandchildren too.
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  // Dispositions back to default, as a Go parent leaves them: an ignored
  // SIGPIPE (ours) or SIGTERM must not stop a child dying when it should.
  // SIGHUP and SIGINT stay as inherited, so `nohup` and background runs work.
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGHUP && sig != SIGINT && sig != SIGKILL && sig != SIGSTOP)
      sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (const std::string& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
  ptrs.push_back(nullptr);
  return ptrs;
}

bool StopRequested() {
  if (clk::InterruptRequested()) return true;
  clk::TimePoint hard = clk::HardDeadline();
  return hard != clk::TimePoint::max() && clk::Real().Now() >= hard;
}

// Milliseconds until the hard deadline or the child's own limit (real time),
// -1 for none; capped so a far deadline cannot overflow poll's int.
int PollTimeoutMs(int capMs, clk::TimePoint limit) {
  clk::TimePoint hard = std::min(clk::HardDeadline(), limit);
  int ms = capMs;
  if (hard != clk::TimePoint::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(hard - clk::Real().Now()).count();
    left = std::clamp<decltype(left)>(left, 0, 1 << 30);
    ms = ms < 0 ? static_cast<int>(left) : std::min(ms, static_cast<int>(left));
  }
  return ms;
}

constexpr int kRunning = -1;
constexpr int kWaitFailed = -2;

// The wait status once reaped, kRunning, or kWaitFailed with errno set (for
// instance when SIGCHLD is ignored and the kernel reaped the child itself).
int WaitPid(pid_t pid, int options) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  return r == 0 ? kRunning : kWaitFailed;
}

bool LeaderExited(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

// A started child; whatever way Run leaves, it is reaped and never a zombie.
class Child {
 public:
  Child(pid_t pid, clk::TimePoint limit) : pid_(pid), limit_(limit) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      WaitPid(pid_, 0);
    }
  }

  // TERM to the group, a real-time grace for the leader, then KILL to whatever
  // is left. The leader stays unreaped (WNOWAIT) until after the KILL, so its
  // pid, and with it the group id, cannot pass to an unrelated process meanwhile.
  // Returns the leader's wait status.
  int KillGroup() {
    kill(-pid_, SIGTERM);
    clk::TimePoint until = clk::Real().Now() + kGrace;
    while (!LeaderExited(pid_) && clk::Real().Now() < until) poll(nullptr, 0, 10);
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);  // in case the leader moved itself to another group
    int status = WaitPid(pid_, 0);
    reaped_ = true;
    return status;
  }

  [[noreturn]] void KillGroupAndThrow() {
    KillGroup();
    clk::CheckInterrupt();
    throw clk::Interrupted("interrupted");
  }

  void StopIfRequested() {
    if (StopRequested()) KillGroupAndThrow();
  }

  // The caller's own time limit has passed: the group is killed and reaped.
  bool KillIfOverLimit() {
    if (limit_ == clk::TimePoint::max() || clk::Real().Now() < limit_) return false;
    if (!reaped_) KillGroup();
    overLimit_ = true;
    return true;
  }
  bool OverLimit() const { return overLimit_; }
  clk::TimePoint Limit() const { return limit_; }

  // Waits for the child's end, still answering interrupts: a child may close
  // its output long before it exits. kWaitFailed with errno set on failure.
  int Wait() {
    if (reaped_) return 0;
    int status = WaitPid(pid_, WNOHANG);
    if (status == kRunning) status = WaitBlocking();
    reaped_ = true;  // also after a failed wait: there is nothing left to reap
    return status;
  }

  pid_t pid() const { return pid_; }

 private:
  int WaitBlocking() {
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    int backoffMs = 1;
    for (;;) {
      StopIfRequested();
      pollfd fds[2] = {{clk::InterruptFd(), POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
      // Without pidfd (old kernel) we fall back to polling with a growing step.
      if (KillIfOverLimit()) return 0;
      int timeout = PollTimeoutMs(pidfd.Get() >= 0 ? -1 : backoffMs, limit_);
      backoffMs = std::min(backoffMs * 2, 50);
      int n = poll(fds, pidfd.Get() >= 0 ? 2 : 1, timeout);
      if (n > 0 && fds[0].revents != 0 && !clk::InterruptRequested()) clk::DrainStaleWakeup();
      int status = WaitPid(pid_, WNOHANG);
      if (status != kRunning) return status;
    }
  }

  pid_t pid_;
  clk::TimePoint limit_;
  bool reaped_ = false;
  bool overLimit_ = false;
};

struct Stream {
  Fd fd;
  std::string* sink;
};

// A big capture faults in one page per 4 KiB otherwise, which costs more than
// reading the pipe; where the kernel offers huge pages on request, ask for them
// over the whole 2 MiB-aligned part of the buffer. Only advice: failure is fine.
void AskForHugePages(std::string& sink) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  if (sink.capacity() < 2 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(sink.data());
  uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (begin + sink.capacity()) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Grows eightfold rather than twofold: fresh pages cost far more than the
// address space, and only pages actually written are ever faulted in, so big
// outputs touch about 1.15x their size instead of 2x.
void Append(std::string& sink, const char* data, size_t n) {
  if (sink.capacity() - sink.size() < n) {
    sink.reserve(std::max({sink.capacity() * 8, sink.size() + n, size_t{1} << 16}));
    AskForHugePages(sink);
  }
  sink.append(data, n);
}

// Drains every stream to EOF, polling them with the interrupt fd so neither a
// full pipe nor an interrupt can wedge us.
void ReadAll(Child& child, std::vector<Stream>& streams) {
  // One buffer per thread, made on first use: large enough for few reads on
  // big outputs, without a per-call allocation or a fat static TLS block.
  static thread_local std::unique_ptr<char[]> bufOwner;
  constexpr size_t kBufSize = 1 << 18;
  if (!bufOwner) bufOwner = std::make_unique_for_overwrite<char[]>(kBufSize);
  char* buf = bufOwner.get();
  std::vector<pollfd> fds;
  for (;;) {
    child.StopIfRequested();
    if (child.KillIfOverLimit()) return;
    fds.clear();
    for (Stream& s : streams) {
      if (s.fd.Get() >= 0) fds.push_back({s.fd.Get(), POLLIN, 0});
    }
    if (fds.empty()) return;
    size_t wake = fds.size();
    fds.push_back({clk::InterruptFd(), POLLIN, 0});
    int n = poll(fds.data(), fds.size(), PollTimeoutMs(-1, child.Limit()));
    // ~Child kills and reaps on the way out.
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (n <= 0) continue;
    if (fds[wake].revents != 0 && !clk::InterruptRequested()) clk::DrainStaleWakeup();
    for (Stream& s : streams) {
      if (s.fd.Get() < 0) continue;
      // Several reads per wake-up keep large outputs cheap; the bound keeps
      // the other stream and the interrupt fd served.
      for (int i = 0; i < 64; ++i) {
        // Fill the sink's spare room exactly before growing it, so an output
        // that ends on a capacity boundary is never copied for nothing.
        size_t room = s.sink->capacity() - s.sink->size();
        ssize_t got = read(s.fd.Get(), buf, room >= 4096 ? std::min(room, kBufSize) : kBufSize);
        if (got > 0) {
          Append(*s.sink, buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) s.fd.Reset();
        break;
      }
    }
  }
}

// Tells the observer, whichever way a Run ends.
void Notify(const Command& cmd, int pid, clk::TimePoint started, const Result& r,
            bool interrupted) {
  if (observer == nullptr) return;
  observer->Finished(
      Ended{cmd, pid, started, clk::Now() - started, r.out, r.stderrText, r.error, interrupted});
}

Result RunUntil(const Command& cmd, Capture capture, clk::Duration limit, bool limited) {
  IgnoreSigpipeOnce();
  clk::CheckInterrupt();
  Result result;
  const clk::TimePoint started = clk::Now();
  auto startFailed = [&](text::Error err) {
    result.error = std::move(err);
    Notify(cmd, 0, started, result, false);
    return result;
  };

  internal::Lookup lookup = internal::LookPath(cmd.program, getenv("PATH"));
  if (lookup.error) return startFailed(std::move(lookup.error));
  if (cmd.dir && !cmd.dir->empty()) {
    if (text::Error err = CheckDir(*cmd.dir)) return startFailed(std::move(err));
  }

  Pipe out, errPipe;
  text::Error pipeErr;
  if (capture != Capture::kDiscard) pipeErr = MakePipe(out);
  if (!pipeErr && capture == Capture::kSeparate) pipeErr = MakePipe(errPipe);
  if (pipeErr) return startFailed(std::move(pipeErr));

  SpawnPlan plan;
  PlanOutputs(plan, capture, out, errPipe);
  PlanAttributes(plan);
  if (cmd.dir && !cmd.dir->empty()) {
    posix_spawn_file_actions_addchdir_np(plan.actions(), cmd.dir->c_str());
  }

  std::vector<std::string> argvStrings = cmd.args.empty() ? std::vector{cmd.program} : cmd.args;
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (cmd.env) {
    envStrings = internal::DedupEnv(*cmd.env);
    envp = Pointers(envStrings);
  }

  pid_t pid = 0;
  clk::TimePoint limitAt = clk::TimePoint::max();
  if (limited) limitAt = clk::Real().Now() + std::max(limit, clk::Duration::zero());
  int rc = posix_spawn(&pid, lookup.path.c_str(), plan.actions(), plan.attr(), argv.data(),
                       cmd.env ? envp.data() : environ);
  if (rc != 0) {
    return startFailed(StartError(fmt::format("fork/exec {}: {}", lookup.path, ErrnoText(rc))));
  }
  Child child(pid, limitAt);
  RunningGuard guard(cmd, pid);
  if (observer != nullptr) observer->Started(cmd, pid);
  // Our copies of the child's ends go now, or EOF would never come.
  out.write.Reset();
  errPipe.write.Reset();

  std::vector<Stream> streams;
  if (out.read.Get() >= 0) streams.push_back({std::move(out.read), &result.out});
  if (errPipe.read.Get() >= 0) {
    streams.push_back({std::move(errPipe.read), &result.stderrText});
  }
  int status = 0;
  try {
    ReadAll(child, streams);
    status = child.Wait();
  } catch (const clk::Interrupted&) {
    result.error = text::Error::New("interrupted", text::ErrorKind::kExit);
    Notify(cmd, pid, started, result, true);
    throw;
  }
  if (child.OverLimit()) {
    result.error = text::Error::New(fmt::format("timed out after {}", text::FormatDuration(limit)),
                                    text::ErrorKind::kExit);
  } else if (status == kWaitFailed) {
    result.error = text::Error::New("wait: " + ErrnoText(errno), text::ErrorKind::kExit);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.error = text::Error::New(internal::DescribeWaitStatus(status), text::ErrorKind::kExit);
  }
  Notify(cmd, pid, started, result, false);
  return result;
}

}  // namespace

Result Run(const Command& cmd, Capture capture) {
  return RunUntil(cmd, capture, clk::Duration::zero(), false);
}

Result Run(const Command& cmd, Capture capture, clk::Duration limit) {
  return RunUntil(cmd, capture, limit, true);
}

std::string CommandLine(const Command& cmd) { return text::Join(cmd.args, " "); }

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Found LookPath(const std::string& program) {
  internal::Lookup lookup = internal::LookPath(program, getenv("PATH"));
  return Found{std::move(lookup.path), std::move(lookup.error)};
}

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<RunningChild> Running() {
  std::lock_guard lock(runningMu);
  return running;
}

Observer* SetObserver(Observer* o) { return std::exchange(observer, o); }

}  // namespace proc
