#include "test/drills/drill_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace drills {
namespace {

using nlohmann::json;

constexpr auto kPoll = std::chrono::milliseconds(5);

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

struct ProcStat {
  char state = '?';
  int pgrp = 0;
  int session = 0;
};

// Fields after the command name, which may itself hold blanks and parentheses.
std::optional<ProcStat> ReadStat(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &s.state, &ppid, &s.pgrp, &s.session) !=
      4) {
    return std::nullopt;
  }
  return s;
}

bool Dead(int pid) {
  std::optional<ProcStat> s = ReadStat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

// NUL-separated /proc texts with the separators made blanks.
std::string Flat(std::string s) {
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string JournalEntry::Line() const {
  std::string s = tool;
  for (const std::string& a : args) s += " " + a;
  return s;
}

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
  for (const std::string& left : Leftovers()) kill(std::atoi(left.c_str()), SIGKILL);
}

void SuiteRun::Start(const std::vector<std::string>& args) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"GO111MODULE", "KIND_CLUSTER", "RUN_ON_OPENSHIFT_CI",
                           "WEXEL_SIM_SCENARIO", "NO_COLOR", "GTEST_OUTPUT"}) {
    vars.erase(name);
  }
  for (const auto& [k, v] : home_.Env()) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<std::string> argvStrings = {"e2e", "--no-color", "--junit-report=" + JunitPath()};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());

  std::vector<char*> envp, argv;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out = home_.Dir() + "/stdout.txt", err = home_.Dir() + "/stderr.txt";
  const std::string cwd = root_ + "/test/e2e";

  startedWall_ = std::chrono::system_clock::now();
  started_ = Clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Its own session: a terminal's signals never reach it, only ours do.
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(WEXEL_E2E_BINARY, argv.data(), envp.data());
    _exit(127);
  }
}

std::vector<JournalEntry> SuiteRun::Journal() const {
  std::vector<JournalEntry> out;
  std::string text = ReadFile(home_.StateHome() + "/journal.jsonl");
  size_t pos = 0;
  // A line still being written has no line feed yet.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', pos)) {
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
  do {
    for (const JournalEntry& e : Journal()) {
      if ((!after || e.index > *after) && match(e)) return e;
    }
    std::this_thread::sleep_for(kPoll);
  } while (Clock::now() < until);
  return std::nullopt;
}

bool SuiteRun::WaitProcessGone(int pid, Seconds bound) {
  const auto until = Clock::now() + bound;
  while (!Dead(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void SuiteRun::Signal(int sig) {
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
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) {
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

std::string SuiteRun::Stdout() const { return ReadFile(home_.Dir() + "/stdout.txt"); }
std::string SuiteRun::Stderr() const { return ReadFile(home_.Dir() + "/stderr.txt"); }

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
  json state = json::parse(ReadFile(home_.StateHome() + "/state.json"), nullptr, false);
  if (state.is_discarded()) return false;
  for (const json& o : state.value("objects", json::array())) {
    const json& b = o["object"];
    if (b["kind"] == kind && b["metadata"]["name"] == name &&
        b["metadata"].value("namespace", "") == ns) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> SuiteRun::Leftovers() const {
  std::vector<std::string> out;
  const std::string marker = "WEXEL_SIM_HOME=" + home_.StateHome();
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(name.c_str());
    if (pid == getpid()) continue;
    std::optional<ProcStat> s = ReadStat(pid);
    if (!s || s->state == 'Z' || s->state == 'X') continue;
    std::string cmdline = Flat(ReadFile("/proc/" + name + "/cmdline"));
    std::string env = Flat(ReadFile("/proc/" + name + "/environ")) + " ";
    bool ours = (pid_ > 0 && (s->pgrp == pid_ || s->session == pid_)) ||
                env.find(marker + " ") != std::string::npos ||
                cmdline.find(home_.Dir()) != std::string::npos;
    if (ours) out.push_back(std::to_string(pid) + " " + cmdline);
  }
  return out;
}

// ---- XML ----

namespace {

class XmlChecker {
 public:
  explicit XmlChecker(std::string_view s) : s_(s) {}

  std::string Check() {
    if (std::string err = Characters(); !err.empty()) return err;
    if (!Take("<?xml ")) return Here("no XML declaration");
    size_t end = s_.find("?>", i_);
    if (end == std::string_view::npos) return Here("unterminated declaration");
    i_ = end + 2;
    Misc();
    if (!Peek('<')) return Here("no root element");
    if (std::string err = Element(0); !err.empty()) return err;
    Misc();
    if (i_ != s_.size()) return Here("content after the root element");
    return "";
  }

 private:
  // Valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF) and
  // only the characters XML 1.0 allows.
  std::string Characters() {
    for (size_t i = 0; i < s_.size();) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > s_.size()) return At(i, "invalid UTF-8");
      uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s_[i + k]);
        if ((cc >> 6) != 2) return At(i, "invalid UTF-8");
        cp = (cp << 6) | (cc & 0x3f);
      }
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return At(i, "invalid UTF-8");
      }
      if ((cp < 0x20 && cp != 0x9 && cp != 0xa && cp != 0xd) || cp == 0xfffe || cp == 0xffff) {
        return At(i, CharError(cp));
      }
      i += len;
    }
    return "";
  }

  static std::string CharError(uint32_t cp) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "character U+%04X not allowed", cp);
    return buf;
  }

  std::string At(size_t i, const std::string& what) const {
    size_t from = i < 30 ? 0 : i - 30;
    std::string near;
    for (char c : s_.substr(from, 60)) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7f) {
        near += c;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", u);
        near += buf;
      }
    }
    return what + " at offset " + std::to_string(i) + " near \"" + near + "\"";
  }
  std::string Here(const std::string& what) const { return At(i_, what); }

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  void Space() {
    while (i_ < s_.size() && std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos)
      ++i_;
  }
  // Comments and blanks around the root.
  void Misc() {
    for (;;) {
      Space();
      if (!Take("<!--")) return;
      size_t end = s_.find("-->", i_);
      i_ = end == std::string_view::npos ? s_.size() : end + 3;
    }
  }

  std::string Name(std::string* name) {
    size_t start = i_;
    auto first = [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    };
    auto rest = [&](char c) {
      return first(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    if (i_ >= s_.size() || !first(s_[i_])) return Here("bad name");
    while (i_ < s_.size() && rest(s_[i_])) ++i_;
    *name = std::string(s_.substr(start, i_ - start));
    return "";
  }

  std::string Reference() {
    size_t semi = s_.find(';', i_);
    if (semi == std::string_view::npos || semi - i_ > 10) return Here("bad reference");
    std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
    static const std::set<std::string_view> named = {"amp", "lt", "gt", "quot", "apos"};
    bool ok = named.count(ref) > 0;
    if (!ok && ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      ok = !digits.empty() && *end == '\0' &&
           (cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
            (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff));
    }
    if (!ok) return Here("bad reference");
    i_ = semi + 1;
    return "";
  }

  std::string Attributes(bool* empty) {
    std::set<std::string> seen;
    for (;;) {
      size_t before = i_;
      Space();
      if (Take("/>")) {
        *empty = true;
        return "";
      }
      if (Take(">")) {
        *empty = false;
        return "";
      }
      if (i_ == before) return Here("no blank before an attribute");
      std::string name;
      if (std::string err = Name(&name); !err.empty()) return err;
      if (!seen.insert(name).second) return Here("repeated attribute " + name);
      Space();
      if (!Take("=")) return Here("attribute without value");
      Space();
      if (!Peek('"') && !Peek('\'')) return Here("unquoted attribute");
      char q = s_[i_++];
      while (i_ < s_.size() && s_[i_] != q) {
        if (s_[i_] == '<') return Here("'<' in an attribute");
        if (s_[i_] == '&') {
          if (std::string err = Reference(); !err.empty()) return err;
        } else {
          ++i_;
        }
      }
      if (!Take(std::string_view(&q, 1))) return Here("unterminated attribute");
    }
  }

  std::string Element(int depth) {
    if (depth > 64) return Here("nesting too deep");
    ++i_;  // '<'
    std::string name;
    if (std::string err = Name(&name); !err.empty()) return err;
    bool empty = false;
    if (std::string err = Attributes(&empty); !err.empty()) return err;
    if (empty) return "";
    for (;;) {
      if (i_ >= s_.size()) return Here("unclosed <" + name + ">");
      if (Take("</")) {
        std::string closing;
        if (std::string err = Name(&closing); !err.empty()) return err;
        Space();
        if (closing != name || !Take(">")) return Here("</" + closing + "> closes <" + name + ">");
        return "";
      }
      if (Take("<!--")) {
        size_t end = s_.find("-->", i_);
        if (end == std::string_view::npos) return Here("unterminated comment");
        i_ = end + 3;
      } else if (Take("<![CDATA[")) {
        size_t end = s_.find("]]>", i_);
        if (end == std::string_view::npos) return Here("unterminated CDATA");
        i_ = end + 3;
      } else if (Peek('<')) {
        if (std::string err = Element(depth + 1); !err.empty()) return err;
      } else if (Peek('&')) {
        if (std::string err = Reference(); !err.empty()) return err;
      } else if (s_.substr(i_, 3) == "]]>") {
        return Here("']]>' in text");
      } else {
        ++i_;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string XmlDecoded(std::string_view xml) {
  static const std::pair<std::string_view, char> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < xml.size();) {
    bool done = false;
    if (xml[i] == '&') {
      for (const auto& [entity, c] : named) {
        if (xml.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          done = true;
          break;
        }
      }
      size_t semi = xml.find(';', i);
      if (!done && xml.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i < 8) {
        std::string digits(xml.substr(i + 2, semi - i - 2));
        bool hex = !digits.empty() && digits[0] == 'x';
        unsigned long cp = std::strtoul(digits.c_str() + (hex ? 1 : 0), nullptr, hex ? 16 : 10);
        if (cp > 0 && cp < 0x80) {
          out += static_cast<char>(cp);
          i = semi + 1;
          done = true;
        }
      }
    }
    if (!done) out += xml[i++];
  }
  return out;
}

::testing::AssertionResult WellFormedXml(std::string_view xml) {
  std::string err = XmlChecker(xml).Check();
  if (err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not well-formed XML: " << err;
}

}  // namespace drills
