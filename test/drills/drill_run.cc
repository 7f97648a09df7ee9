/*
 * Runs the suite as a session leader with its output in files, then watches it from outside by
 * re-reading what it and the sim write: the journal, the state file and the captured output. Start
 * must come first: it sets pid_, which is also the process group and session number that the kill
 * and leftover code builds on. WaitExit sets reaped_ once the process is collected, and the
 * destructor then skips the group kill and only sweeps for stragglers.
 */
#include "test/drills/drill_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "test/support/files.h"
#include "test/support/launch.h"
#include "test/support/processes.h"

namespace drills {
namespace {

using nlohmann::json;

constexpr auto kPoll = std::chrono::milliseconds(5);

// Reads "2024-03-05T06:07:08.090Z" as UTC through timegm, since mktime would apply the local zone.
// The last field is taken as whole milliseconds, so it needs three digits: ".5Z" would give 5 ms.
// Text that doesn't fit, such as an empty string, gives the epoch.
std::chrono::system_clock::time_point ParseIso(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return {};
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace

std::string JournalEntry::Line() const {
  std::string s = tool;
  for (const std::string& a : args) s += " " + a;
  return s;
}

// A plain text prefix, not whole words: "kubectl get cm a" also matches "kubectl get cm ab".
EntryMatch Invoked(std::string prefix) {
  return [prefix = std::move(prefix)](const JournalEntry& e) {
    return e.Line().rfind(prefix, 0) == 0;
  };
}

SuiteRun::SuiteRun(const std::string& scenario) {
  root_ = home_.Dir() + "/repo";
  std::filesystem::create_directories(root_ + "/test/e2e");
  std::filesystem::create_directory_symlink(WEXEL_REPO_TESTDATA, root_ + "/test/testdata");
  if (!scenario.empty()) home_.SetScenario(scenario);
}

SuiteRun::~SuiteRun() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Catches processes that moved to another group, which the group kill misses. atoi stops at the
  // space after the pid in "pid cmdline".
  for (const std::string& left : Leftovers()) kill(std::atoi(left.c_str()), SIGKILL);
}

void SuiteRun::Start(const std::vector<std::string>& args) {
  // Settings of the caller's shell that would change what the suite does.
  const std::vector<std::string> unset = {
      "GO111MODULE",        "KIND_CLUSTER", "RUN_ON_OPENSHIFT_CI",
      "WEXEL_SIM_SCENARIO", "NO_COLOR",     "GTEST_OUTPUT"};
  test_support::LaunchSpec spec{
      .program = WEXEL_E2E_BINARY,
      .argv = {"e2e", "--no-color", "--junit-report=" + JunitPath()},
      // The sim's own settings (PATH, state home, a scenario) come back after the clean-up.
      .env = test_support::EnvironmentWith(home_.Env(), unset),
      .cwd = root_ + "/test/e2e",
      // A session of its own: a terminal's signals never reach it, only ours do.
      .detach = test_support::Detach::kSession};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());

  const int out =
      open((home_.Dir() + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFile =
      open((home_.Dir() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || errFile < 0) throw std::runtime_error("cannot create the output files");
  spec.stdoutFd = out;
  spec.stderrFd = errFile;
  // The wall time compares with journal times, the steady one measures durations. Both are taken
  // before the launch, so start-up counts.
  startedWall_ = std::chrono::system_clock::now();
  started_ = Clock::now();
  pid_ = test_support::Launch(spec);
  close(out);
  close(errFile);
}

std::vector<JournalEntry> SuiteRun::Journal() const {
  std::vector<JournalEntry> out;
  std::string text = test_support::ReadFile(home_.StateHome() + "/journal.jsonl");
  size_t pos = 0;
  // A line still being written has no line feed yet.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', pos)) {
    // With exceptions off, a bad line yields a discarded value. It is skipped and takes no index,
    // so an entry's index stays its place in the returned vector.
    json e = json::parse(text.substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    if (e.is_discarded()) continue;
    JournalEntry entry;
    entry.index = out.size();
    entry.tool = e.value("tool", "");
    for (const json& a : e.value("args", json::array())) entry.args.push_back(a.get<std::string>());
    entry.time = ParseIso(e.value("time", ""));
    entry.pid = e.value("pid", 0);
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<JournalEntry> SuiteRun::WaitForJournal(const EntryMatch& match,
                                                     std::optional<std::size_t> after,
                                                     Seconds bound) const {
  const auto until = Clock::now() + bound;
  // Looks once before testing the time, so a bound of 0 is a single check. The `after` test is
  // strict: with 4, the search starts at entry 5.
  do {
    for (const JournalEntry& e : Journal()) {
      if ((!after || e.index > *after) && match(e)) return e;
    }
    std::this_thread::sleep_for(kPoll);
  } while (Clock::now() < until);
  return std::nullopt;
}

bool SuiteRun::WaitProcessGone(int pid, Seconds bound) {
  return test_support::GoneWithin(pid, bound);
}

void SuiteRun::Signal(int sig) {
  // Both times are noted before the kill, so a measured delay includes the delivery of the signal.
  signalWall_ = std::chrono::system_clock::now();
  signalSteady_ = Clock::now();
  kill(pid_, sig);
}

std::optional<int> SuiteRun::WaitExit(Seconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = Clock::now();
      reaped_ = true;
      // A run killed by SIGINT (2) gives 130.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A repeated call after the reaping fails with ECHILD and ends here instead of polling until
    // the bound.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) {
      // The whole group is killed, then a blocking wait collects the child so no zombie remains.
      kill(-pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      exited_ = Clock::now();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string SuiteRun::Stdout() const { return test_support::ReadFile(home_.Dir() + "/stdout.txt"); }
std::string SuiteRun::Stderr() const { return test_support::ReadFile(home_.Dir() + "/stderr.txt"); }

bool SuiteRun::WaitForStdout(std::string_view text, Seconds bound) const {
  const auto until = Clock::now() + bound;
  while (Stdout().find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

bool SuiteRun::Exists(const std::string& kind, const std::string& ns,
                      const std::string& name) const {
  json state =
      json::parse(test_support::ReadFile(home_.StateHome() + "/state.json"), nullptr, false);
  if (state.is_discarded()) return false;
  for (const json& o : state.value("objects", json::array())) {
    const json& b = o["object"];
    // An object without a namespace reads as "", so cluster-scoped kinds are found by passing an
    // empty `ns`.
    if (b["kind"] == kind && b["metadata"]["name"] == name &&
        b["metadata"].value("namespace", "") == ns) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> SuiteRun::Leftovers() const {
  // The trailing space keeps ".../home" from matching ".../home2"; the space added to `environ`
  // below lets the last variable match too.
  const std::string marker = "WEXEL_SIM_HOME=" + home_.StateHome() + " ";
  return test_support::LiveProcesses([&](const test_support::ProcessInfo& p) {
    return (pid_ > 0 && (p.pgrp == pid_ || p.session == pid_)) ||
           (p.environ + " ").find(marker) != std::string::npos ||
           p.cmdline.find(home_.Dir()) != std::string::npos;
  });
}

}  // namespace drills
