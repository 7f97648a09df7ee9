/*
 * Keeps the state directory: a JSON state file, two line-by-line logs and a lock file, plus a
 * watcher that reports changes to the state file. A caller opens the store, locks it, loads, saves
 * and unlocks; loading, saving and appending take no lock themselves, so that order is the
 * caller's duty. Load and SaveText share the last known text, which lets an unchanged save skip
 * the disk.
 */
#include "sim/model/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/atomicfile/atomic_file.h"

namespace sim {
namespace {

text::Error Sys(const std::string& what) {
  return text::Errorf("{}: {}", what, std::strerror(errno));
}

std::string ReadAll(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  return buf.str();
}

// A write may take only part of the data: if 4 of 10 bytes go out, the next round sends 6 from
// offset 4. An interrupted call is simply repeated.
text::Error WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Sys("write " + path);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string Store::DefaultHome() {
  // A variable set to the empty string counts as unset.
  if (const char* h = std::getenv("WEXEL_SIM_HOME"); h != nullptr && *h != '\0') return h;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
    return std::string(x) + "/wexel-sim";
  }
  return "/tmp/wexel-sim-" + std::to_string(::getuid());
}

Store::~Store() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing also drops the lock
}

text::Error Store::Open() {
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);
  if (ec) return text::Errorf("create {}: {}", home_, ec.message());
  ::chmod(home_.c_str(), 0700);
  if (lockFd_ < 0) {
    lockFd_ = ::open((home_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return Sys("open " + home_ + "/lock");
  }
  return {};
}

// Needs Open first: until then the descriptor is -1 and flock fails with an error. A signal that
// interrupts the wait restarts it.
text::Error Store::Lock() {
  if (locked_) return {};
  while (::flock(lockFd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Sys("flock " + home_ + "/lock");
  }
  locked_ = true;
  return {};
}

void Store::Unlock() {
  if (!locked_) return;
  ::flock(lockFd_, LOCK_UN);
  locked_ = false;
}

text::Result<nlohmann::json> Store::Load() const {
  bool exists = false;
  std::string data = ReadAll(StatePath(), exists);
  lastText_ = data;
  if (!exists) return {};
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
  nlohmann::json state = nlohmann::json::parse(data, nullptr, false);
  if (state.is_discarded()) {
    return {nullptr, text::Errorf("{} is not valid JSON (run `wexel-sim reset`)", StatePath())};
  }
  return {std::move(state), {}};
}

text::Error Store::Save(const nlohmann::json& state) const {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  return SaveText(state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

StateStamp Store::Stamp() const {
  struct stat st {};
  if (::stat(StatePath().c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

text::Error Store::SaveText(std::string text) const {
  std::string data = std::move(text);
  // Thanks to this newline the text is never empty, so it can't equal the "" that Load remembers
  // when there is no file, and a first save is written.
  data += '\n';
  // A read that changed nothing leaves the file alone: no rewrite, no rename.
  if (data == lastText_) return {};
  // The state is private and rebuilt by `wexel-sim reset`: a crash must not tear
  // it, but a power loss need not be survived, so no fsync on every call.
  if (auto err = atomicfile::Write(StatePath(), data, {.mode = 0600, .durable = false})) {
    return err;
  }
  lastText_ = std::move(data);
  return {};
}

text::Error Store::AppendJournal(const nlohmann::json& entry) const {
  return AppendLine(JournalPath(), entry);
}

text::Error Store::AppendRequest(const nlohmann::json& entry, size_t limit) const {
  struct stat st {};
  // The size is tested before appending, so a log can pass the limit by up to one entry. With a
  // limit of 100 and 37-byte lines, the third makes 111 and the fourth append rotates first.
  if (::stat(RequestsPath().c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= limit &&
      ::rename(RequestsPath().c_str(), (RequestsPath() + ".1").c_str()) != 0) {
    return Sys("rename " + RequestsPath());
  }
  return AppendLine(RequestsPath(), entry);
}

text::Error Store::AppendLine(const std::string& path, const nlohmann::json& entry) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Sys("open " + path);
  text::Error err = WriteAll(
      fd, entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", path);
  ::close(fd);
  return err;
}

std::string Store::ReadRequests() const {
  bool exists = false;
  return ReadAll(RequestsPath(), exists);
}

std::string Store::ReadJournal() const {
  bool exists = false;
  return ReadAll(JournalPath(), exists);
}

text::Error Store::Reset() const {
  // A file already gone counts as removed. The lock file stays: if it were deleted, a newcomer
  // would lock a fresh file while another process still held the old one.
  for (const std::string& path :
       {StatePath(), JournalPath(), RequestsPath(), RequestsPath() + ".1"}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Sys("remove " + path);
  }
  return {};
}

// Watches the directory, since a watch on the file itself would stay with the old inode after a
// rename.
StateWatch::StateWatch(const Store& store) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // Saves rename a new file into place; a reset removes it; a hand edit writes it.
  if (::inotify_add_watch(fd_, store.Home().c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

StateWatch::~StateWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool StateWatch::Drain() {
  if (fd_ < 0) return false;
  bool state = false;
  // Must hold at least one whole event, whose name can take 256 bytes beyond the header; the
  // alignment allows the cast below.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor doesn't block, so an empty queue ends the loop here with EAGAIN.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // An overflow event carries no name, so it is tested by its mask. Events for other files,
      // such as the logs, are consumed without setting the result.
      if ((e->mask & IN_Q_OVERFLOW) ||
          (e->len > 0 && std::strcmp(e->name, Store::kStateFile) == 0)) {
        state = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return state;
}

}  // namespace sim
