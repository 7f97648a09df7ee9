// The simulated cluster's state directory: the state as one JSON file, replaced
// atomically (temporary file + rename) under an exclusive flock, and a journal
// with one JSON line per tool invocation. Concurrent invocations serialise on
// the lock, so the state is never torn and no journal line is lost.
//
// Example:
//   sim::Store store(sim::Store::DefaultHome());
//   if (auto err = store.Open()) ...;
//   store.Lock(); auto [state, err] = store.Load(); ...; store.Save(state); store.Unlock();
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/text/error.h"
#include "pkg/text/result.h"

namespace sim {

// One version of the state file, told apart without reading it: every save
// renames a new file into place, so inode, size or modification time differ.
// All zero while there is no file.
struct StateStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const StateStamp&) const = default;
};

class Store {
 public:
  // WEXEL_SIM_HOME; else $XDG_RUNTIME_DIR/wexel-sim; else /tmp/wexel-sim-<uid>.
  static std::string DefaultHome();

  explicit Store(std::string home) : home_(std::move(home)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the directory (mode 0700) and opens the lock file.
  [[nodiscard]] text::Error Open();
  // Blocks until this process holds the lock; a second Lock is harmless.
  [[nodiscard]] text::Error Lock();
  // Releases the lock; harmless when not held.
  void Unlock();

  // The saved state; null when none was saved yet.
  [[nodiscard]] text::Result<nlohmann::json> Load() const;
  [[nodiscard]] text::Error Save(const nlohmann::json& state) const;
  // The state file as it stands now, for a reader that keeps it parsed.
  StateStamp Stamp() const;
  // Saves a state already in its text form; unchanged text is not rewritten.
  [[nodiscard]] text::Error SaveText(std::string text) const;
  [[nodiscard]] text::Error AppendJournal(const nlohmann::json& entry) const;
  // The journal as written: one JSON object a line; "" when empty.
  std::string ReadJournal() const;
  // The API server's log of what clients asked, one JSON object a line. Once
  // it reaches `limit` bytes it becomes requests.jsonl.1 (replacing the one
  // before) and a new log starts: a long-lived server can't fill the disk.
  static constexpr size_t kRequestsLimit = 64 * 1024 * 1024;
  [[nodiscard]] text::Error AppendRequest(const nlohmann::json& entry,
                                          size_t limit = kRequestsLimit) const;
  std::string ReadRequests() const;
  // Forgets state and journal.
  [[nodiscard]] text::Error Reset() const;

  const std::string& Home() const { return home_; }
  static constexpr const char* kStateFile = "state.json";
  std::string StatePath() const { return home_ + "/" + kStateFile; }
  std::string JournalPath() const { return home_ + "/journal.jsonl"; }
  std::string RequestsPath() const { return home_ + "/requests.jsonl"; }

 private:
  text::Error AppendLine(const std::string& path, const nlohmann::json& entry) const;

  std::string home_;
  mutable std::string lastText_;  // what Load read or SaveText wrote last
  int lockFd_ = -1;
  bool locked_ = false;
};

// News of the state file without reading it: inotify on the state directory,
// for a process that keeps the state parsed (the API server) and must notice
// another process's save (a rename into place), a removal or a rewrite.
//
// Example:
//   sim::StateWatch watch(store);
//   poll({watch.Fd(), POLLIN}) ...;
//   if (watch.Drain() && store.Stamp() != known) reload();
class StateWatch {
 public:
  explicit StateWatch(const Store& store);
  ~StateWatch();
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // False when the system gives no watch (out of inotify instances, say): the
  // caller then compares Stamp() now and then instead.
  bool Valid() const { return fd_ >= 0; }
  // Readable while news waits; -1 when not Valid().
  int Fd() const { return fd_; }
  // Reads the news waiting, without blocking; true when some concerned the
  // state file, or some was lost (the queue overflowed).
  bool Drain();

 private:
  int fd_ = -1;
};

}  // namespace sim
