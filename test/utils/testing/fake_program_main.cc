// The program behind every fake command, copied into the fake directory under
// each program's name (a copy, not a shell wrapper, so the environment, its
// order and argv[0] reach the log exactly as the caller passed them). It finds
// its name and the state directory from /proc/self/exe, logs the call, picks
// the answer for these arguments from <dir>/.state/<name>.json (the k-th matching call gets the
// k-th answer, the last repeating) and plays it: writes, optional real sleep, declared virtual
// time, then an exit status or a signal.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/files.h"

extern char** environ;

namespace {

void Append(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << line << '\n';
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) return;
    done += static_cast<size_t>(n);
  }
}

bool HasPrefix(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  if (prefix.size() > args.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (args[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0 || argc < 1) return 126;
  const std::string exe(self, static_cast<size_t>(len));
  const std::string name = exe.substr(exe.rfind('/') + 1);
  const std::string stateDir = exe.substr(0, exe.rfind('/')) + "/.state";
  std::vector<std::string> args(argv + 1, argv + argc);

  std::vector<std::string> callArgv(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  char* cwd = ::getcwd(nullptr, 0);
  nlohmann::json record = {
      {"program", name}, {"argv", callArgv}, {"cwd", cwd != nullptr ? cwd : ""}, {"environ", env}};
  free(cwd);
  Append(stateDir + "/calls.jsonl", record.dump());

  nlohmann::json config =
      nlohmann::json::parse(test_support::ReadFile(stateDir + "/" + name + ".json"));
  const nlohmann::json& rules = config.at("rules");
  int best = -1;
  size_t bestLen = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    auto prefix = rules[i].at("prefix").get<std::vector<std::string>>();
    if (HasPrefix(args, prefix) && (best < 0 || prefix.size() >= bestLen)) {
      best = static_cast<int>(i);
      bestLen = prefix.size();
    }
  }
  if (best < 0) {
    WriteAll(2, "fake " + name + ": no answer for these arguments\n");
    return 127;
  }

  const std::string counter = stateDir + "/" + name + "." + std::to_string(best) + ".count";
  long k = 0;
  std::istringstream(test_support::ReadFile(counter)) >> k;
  std::ofstream(counter, std::ios::trunc) << (k + 1);

  const nlohmann::json& answers = rules[best].at("answers");
  const nlohmann::json& a = answers[std::min<size_t>(static_cast<size_t>(k), answers.size() - 1)];

  if (long long ms = a.at("sleepMs").get<long long>(); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  for (const nlohmann::json& w : a.at("writes")) {
    WriteAll(w.at("fd").get<int>(), w.at("text").get<std::string>());
  }
  if (long long ns = a.at("takesNs").get<long long>(); ns > 0) {
    Append(stateDir + "/advance", std::to_string(ns));
  }
  if (a.at("vanish").get<bool>()) ::unlink(exe.c_str());
  if (int sig = a.at("signal").get<int>(); sig != 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return a.at("exit").get<int>();
}
