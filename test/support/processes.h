// What a test can learn about other processes from /proc: whether one is gone,
// and which live ones match a test's own marks, so a test can prove it leaves
// no child behind. Linux only.
//
// Example:
//   EXPECT_TRUE(test_support::GoneWithin(pid, std::chrono::seconds(5)));
//   auto left = test_support::LiveProcesses([&](const test_support::ProcessInfo& p) {
//     return p.cmdline.find(scratchDir) != std::string::npos;
//   });
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// One process as /proc shows it at the moment of reading.
struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';     // R, S, D, Z (zombie), X (dead), ...
  pid_t pgrp = 0;       // process group
  pid_t session = 0;    // session id
  std::string cmdline;  // arguments, NUL separators made blanks
  std::string environ;  // "NAME=value" entries, NUL separators made blanks; "" when unreadable
  std::string exe;      // target of the exe link; "" when unreadable (another user's process)
};

// The process's fields; nullopt when it no longer exists.
std::optional<ProcessInfo> ReadProcess(pid_t pid);

// True when `pid` no longer exists or is a zombie or dead: it runs no more code,
// even if nobody has reaped it yet.
bool Gone(pid_t pid);

// Polls Gone every 5 ms until it holds or `bound` passes; a zero bound checks once.
bool GoneWithin(pid_t pid, std::chrono::duration<double> bound);

// Every live (neither zombie nor dead) process other than this one that
// `match` accepts, as "pid cmdline", in /proc order.
std::vector<std::string> LiveProcesses(const std::function<bool(const ProcessInfo&)>& match);

}  // namespace test_support
