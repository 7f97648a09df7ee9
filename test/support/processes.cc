/*
 * Answers two questions from /proc, whether a process has ended and which others still run, by
 * reading one process at a time. ReadProcess turns a process's directory into fields and treats a
 * stat text it cannot parse as no process. Gone and LiveProcesses build on it and share the rule
 * that a zombie or dead process has ended. Nothing is cached, so each poll in GoneWithin sees
 * fresh state.
 */
#include "test/support/processes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test/support/files.h"

namespace test_support {
namespace {

// NUL-separated /proc texts with the separators made blanks.
std::string Flat(std::string s) {
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

bool Finished(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(dir + "/stat");
  // The command name in parentheses may itself hold blanks and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  int ppid = 0;
  // For "7 (a) b) S 1 7 7" the scan starts after the last ')' and reads state S, parent 1, group
  // 7, session 7.
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &p.state, &ppid, &p.pgrp, &p.session) !=
      4) {
    return std::nullopt;
  }
  p.cmdline = Flat(ReadFile(dir + "/cmdline"));
  p.environ = Flat(ReadFile(dir + "/environ"));
  // With an error code, an unreadable link leaves `exe` empty instead of throwing.
  std::error_code ec;
  p.exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
  return p;
}

bool Gone(pid_t pid) {
  std::optional<ProcessInfo> p = ReadProcess(pid);
  return !p || Finished(p->state);
}

bool GoneWithin(pid_t pid, std::chrono::duration<double> bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> LiveProcesses(const std::function<bool(const ProcessInfo&)>& match) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    std::optional<ProcessInfo> p = ReadProcess(pid);
    // A process can end between the listing and this read.
    if (!p || Finished(p->state) || !match(*p)) continue;
    out.push_back(name + " " + p->cmdline);
  }
  return out;
}

}  // namespace test_support
