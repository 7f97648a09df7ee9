// Pieces of pkg/proc below Run: the words for failures (Go's, since the suite's
// messages embed them), the executable search, environment clean-up and an
// owned fd. Internal to pkg/proc.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/text/error.h"

namespace proc::internal {

// "exit status 1", "signal: killed", "signal: aborted (core dumped)".
std::string DescribeWaitStatus(int status);

// Go's signal names: "interrupt", "terminated", "killed"; "signal N" when unknown.
std::string SignalName(int sig);

struct Lookup {
  std::string path;   // what to exec
  text::Error error;  // kind kStart
};

// Finds `program` on `pathEnv` (the value of $PATH; empty or unset finds
// nothing) unless it holds a '/', in which case it is used as is and exec tells.
// An empty list element means the current directory, and a hit there is refused
// as Go refuses it, so a stray "." on PATH never runs a file from the cwd.
Lookup LookPath(const std::string& program, const char* pathEnv);

// One entry per name, the later one winning, in the order of the winners; so
// "A=1 B=2 A=3" becomes "B=2 A=3" and the child's getenv sees what the caller meant.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// An fd closed on scope exit (close is never retried: Linux frees it on EINTR).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

}  // namespace proc::internal
