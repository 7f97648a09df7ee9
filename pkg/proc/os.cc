/*
 * Turns wait statuses into text, resolves a program name to a path, removes duplicate environment
 * entries and closes descriptors. The pieces share no state. DescribeWaitStatus relies on
 * SignalName for its wording, and LookPath walks PATH from left to right with IsExecutable as its
 * filter, reporting failures as kStart errors inside the returned Lookup.
 */
#include "pkg/proc/internal/os.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>

#include "pkg/text/text.h"

namespace proc::internal {

std::string SignalName(int sig) {
  // Go's table for Linux; glibc's strsignal differs in case and in a few words.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Slot 0 is null, so 0 and negatives must take the fallback; so does anything past 31, such as
  // 35, which gives "signal 35".
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(status)) return "stop signal: " + SignalName(WSTOPSIG(status));
  return "exit status unknown";
}

namespace {

// Go's findExecutable: a regular (non-directory) file we may execute.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // AT_EACCESS tests against the effective user and group, the ones exec goes by; without it the
  // real ones would be used.
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Lookup LookPath(const std::string& program, const char* pathEnv) {
  if (program.empty()) return {"", text::Error::New("exec: no command", text::ErrorKind::kStart)};
  if (text::Contains(program, "/")) return {program, {}};
  std::string_view list = pathEnv != nullptr ? pathEnv : "";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    // A trailing colon is one more empty element, i.e. the current directory.
    if (colon != std::string_view::npos && list.empty()) list = ".";
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (!IsExecutable(candidate)) continue;
    // Any relative element is refused, "bin" as much as ".", and the search stops here even if a
    // later absolute directory has the program too.
    if (dir[0] != '/') {
      return {"", text::Error::New(fmt::format("exec: {}: cannot run executable found relative "
                                               "to current directory",
                                               text::Quote(program)),
                                   text::ErrorKind::kStart)};
    }
    return {candidate, {}};
  }
  return {"", text::Error::New(
                  fmt::format("exec: {}: executable file not found in $PATH", text::Quote(program)),
                  text::ErrorKind::kStart)};
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  // Walking backwards makes the first sighting of a name its last entry in env, the one to keep.
  // The views in seen point into env, so no name is copied for the check.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    // Only the first '=' ends the name; an entry without one is all name.
    std::string_view name = kv.substr(0, kv.find('='));
    if (!seen.insert(name).second) continue;
    out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  // With -1 stored, a second Reset, such as the destructor's, cannot close a number the kernel has
  // since reused.
  fd_ = -1;
}

}  // namespace proc::internal
