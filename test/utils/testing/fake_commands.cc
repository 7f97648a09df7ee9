/*
 * Replaces real programs by scripted ones for the length of a test, and lets tests control the
 * clock, working directory and environment around them. FakeCommands puts a temporary directory on
 * PATH; On writes a program's rules there as JSON and links the compiled fake program under that
 * program's name. Commands and test communicate through files in the .state subdirectory: Calls
 * reads the call log back, and ChildClock reads the time that commands claim to have taken. The
 * guards and FakeCommands change process-wide state and restore it in their destructors.
 */
#include "test/utils/testing/fake_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "test/support/files.h"

#ifndef WEXEL_FAKE_PROGRAM
#error "WEXEL_FAKE_PROGRAM must name the compiled fake program"
#endif

namespace utils_testing {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// ---- Answer ----

Answer& Answer::Stdout(std::string text) {
  // Writes are appended in call order with their descriptor, so mixed Stdout and Stderr calls keep
  // their sequence.
  writes_.push_back({{"fd", 1}, {"text", std::move(text)}});
  return *this;
}
Answer& Answer::Stderr(std::string text) {
  writes_.push_back({{"fd", 2}, {"text", std::move(text)}});
  return *this;
}
Answer& Answer::Exit(int code) {
  exit_ = code;
  return *this;
}
Answer& Answer::KillSelf(int signal) {
  signal_ = signal;
  return *this;
}
Answer& Answer::SleepReal(std::chrono::milliseconds d) {
  sleepMs_ = d.count();
  return *this;
}
Answer& Answer::Takes(clk::Duration d) {
  // Time on the fake clock, unlike SleepReal, which is given in real milliseconds.
  takesNs_ = d.count();
  return *this;
}

Answer& Answer::Vanish() {
  vanish_ = true;
  return *this;
}

nlohmann::json Answer::ToJson() const {
  return {{"writes", writes_}, {"vanish", vanish_},   {"exit", exit_},
          {"signal", signal_}, {"sleepMs", sleepMs_}, {"takesNs", takesNs_}};
}

// ---- Call ----

std::optional<std::string> Call::Getenv(std::string_view name) const {
  for (const std::string& e : environ) {
    // The '=' check keeps a longer name from matching: asking for "PATH" skips "PATHS=x". An entry
    // "A=" yields an empty string, while a missing A yields nullopt.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Counts duplicates, which Getenv hides by returning the first match. A result of 2 means the
// command received the variable twice.
std::size_t Call::EnvCount(std::string_view name) const {
  return std::count_if(environ.begin(), environ.end(), [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

std::vector<std::string> Call::Args() const {
  // Without this check begin() + 1 would step past the end of an empty vector.
  if (argv.empty()) return {};
  return {argv.begin() + 1, argv.end()};
}

// ---- FakeCommands ----

FakeCommands::FakeCommands(PathMode mode) {
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string rather
  // than a literal.
  std::string tmpl = (fs::temp_directory_path() / "wexel-fakes-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  stateDir_ = dir_ + "/.state";
  fs::create_directory(stateDir_);
  // Both files exist from the start, so Calls and ChildClock have something to read before the
  // first command runs.
  WriteFile(stateDir_ + "/calls.jsonl", "");
  WriteFile(stateDir_ + "/advance", "");

  // A PATH that was not set leaves oldPath_ empty, and the destructor then unsets the variable
  // instead of setting it to "".
  if (const char* p = std::getenv("PATH")) oldPath_ = p;
  std::string path = dir_;
  // With kFakesFirst, programs that have no fake are still found in the old PATH. In the other
  // mode the fakes' directory is the entire PATH.
  if (mode == PathMode::kFakesFirst && oldPath_) path += ":" + *oldPath_;
  ::setenv("PATH", path.c_str(), 1);
}

FakeCommands::~FakeCommands() {
  if (oldPath_) {
    ::setenv("PATH", oldPath_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

FakeCommands& FakeCommands::On(const std::string& program, std::vector<std::string> argPrefix,
                               std::vector<Answer> answers) {
  // An empty list becomes one default Answer, so a rule has at least one answer to give.
  if (answers.empty()) answers.emplace_back();
  auto it = std::find_if(programs_.begin(), programs_.end(),
                         [&](const auto& p) { return p.first == program; });
  if (it == programs_.end()) {
    programs_.emplace_back(program, std::vector<Rule>{});
    it = programs_.end() - 1;
  }
  std::vector<Rule>& rules = it->second;
  auto rule = std::find_if(rules.begin(), rules.end(),
                           [&](const Rule& r) { return r.prefix == argPrefix; });
  if (rule == rules.end()) {
    rules.push_back({std::move(argPrefix), std::move(answers)});
    rule = rules.end() - 1;
  } else {
    // Replaced in place, which keeps the rule's index and so the name of its count file.
    rule->answers = std::move(answers);
  }
  // A replaced rule starts counting afresh.
  std::error_code ec;
  // Count files are named by program and rule index, for example kubectl.1.count for kubectl's
  // second rule. Rules are appended or replaced but not removed, so an index stays with its
  // prefix. The file may not exist yet, hence the ignored error code.
  fs::remove(fmt::format("{}/{}.{}.count", stateDir_, program, rule - rules.begin()), ec);
  WriteConfig(program);
  return *this;
}

FakeCommands& FakeCommands::On(const std::string& program, std::vector<Answer> answers) {
  return On(program, {}, std::move(answers));
}

// Writes out all rules of the program again, not just the changed one. The program must already be
// in programs_, which On ensures, because the lookup result is used unchecked.
void FakeCommands::WriteConfig(const std::string& program) {
  auto it = std::find_if(programs_.begin(), programs_.end(),
                         [&](const auto& p) { return p.first == program; });
  nlohmann::json rules = nlohmann::json::array();
  for (const Rule& r : it->second) {
    nlohmann::json answers = nlohmann::json::array();
    for (const Answer& a : r.answers) answers.push_back(a.ToJson());
    rules.push_back({{"prefix", r.prefix}, {"answers", answers}});
  }
  WriteFile(fmt::format("{}/{}.json", stateDir_, program), nlohmann::json{{"rules", rules}}.dump());

  std::string exe = dir_ + "/" + program;
  if (!fs::exists(exe)) {
    std::error_code ec;
    // A hard link avoids copying the binary but works only within one file system; when the
    // temporary directory is on another one, the copy takes over.
    fs::create_hard_link(WEXEL_FAKE_PROGRAM, exe, ec);
    if (ec) fs::copy_file(WEXEL_FAKE_PROGRAM, exe);
  }
}

// Leaves a file that can be found but has no execute bit, so starting it fails for lack of
// permission rather than because the program is missing.
void FakeCommands::NotExecutable(const std::string& program) {
  std::string path = dir_ + "/" + program;
  WriteFile(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0644);
}

// Reads the log afresh each time, one JSON object per line, so the result covers all commands
// logged since construction. A malformed line or missing key throws.
std::vector<Call> FakeCommands::Calls() const {
  std::vector<Call> calls;
  std::istringstream lines(test_support::ReadFile(stateDir_ + "/calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line);
    calls.push_back({j.at("program").get<std::string>(),
                     j.at("argv").get<std::vector<std::string>>(), j.at("cwd").get<std::string>(),
                     j.at("environ").get<std::vector<std::string>>()});
  }
  return calls;
}

std::vector<Call> FakeCommands::Calls(std::string_view program) const {
  std::vector<Call> all = Calls();
  std::vector<Call> out;
  for (Call& c : all) {
    if (c.program == program) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeCommands::Argvs() const {
  std::vector<std::vector<std::string>> out;
  for (Call& c : Calls()) out.push_back(std::move(c.argv));
  return out;
}

// ---- ChildClock ----

ChildClock::ChildClock(const FakeCommands& fakes) : advanceFile_(fakes.StateDir() + "/advance") {}

// Applies each amount once by remembering how many bytes were read. If the file held "5\n",
// consumed_ is 2; once it holds "5\n7\n", only "7\n" is parsed and the clock moves on by 7 ns.
void ChildClock::Absorb() {
  std::string all = test_support::ReadFile(advanceFile_);
  if (all.size() <= consumed_) return;
  std::istringstream lines(all.substr(consumed_));
  consumed_ = all.size();
  for (long long ns; lines >> ns;) Advance(clk::Duration(ns));
}

clk::TimePoint ChildClock::Now() {
  // Taken in first, so that the time of a command that has just ended is part of the answer.
  Absorb();
  return FakeClock::Now();
}

void ChildClock::SleepUntil(clk::TimePoint t) {
  // The time commands took counts towards the target: after a 25 s command, a sleep until 2 s
  // after its start finds the clock already past t.
  Absorb();
  FakeClock::SleepUntil(t);
}

// ---- CwdGuard ----

CwdGuard::CwdGuard() : saved_(fs::current_path().string()) {}
CwdGuard::~CwdGuard() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

// ---- EnvGuard ----

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into saved_ before the variable is changed, since setenv may invalidate the pointer
  // from getenv.
  if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  // Unset and empty are kept apart: a variable that was "" gets "" back, and one that did not
  // exist is removed.
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace utils_testing
