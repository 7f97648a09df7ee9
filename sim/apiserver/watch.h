// Watches: a client that lists with watch=true gets ADDED, MODIFIED and DELETED
// events for the objects its selectors select, from the resourceVersion it
// names on. The server calls WatchEvents under the state lock whenever the
// cluster changed and streams what it returns. Stored objects are followed
// through the server's ChangeLog, so every change comes, in resourceVersion
// order, however briefly it lasted (or a 410 when the log no longer holds it);
// derived objects (pods, events, ReplicaSets) have no versions of their own
// and are followed by comparing what was sent with what the cluster shows.
//
// Example:
//   ChangeLog log;                 // the storage step records every transaction
//   log.Record(cluster);
//   Result<Watch> w = StartWatch(cluster, req, route, &log);  // 404 unknown type, 400 bad version
//   for (const std::string& line : WatchEvents(cluster, *w)) send(line);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/apiserver/selectors.h"
#include "sim/model/cluster.h"

namespace sim::api {

// One change to a stored object, with the resourceVersion it made.
struct Change {
  int64_t version = 0;
  std::string type;  // ADDED, MODIFIED or DELETED
  const ResourceType* kind = nullptr;
  std::string ns;
  nlohmann::json object;  // as served; a deletion's keeps kind and identity only
};

// The last changes to the stored objects, oldest first and in resourceVersion
// order, bounded to `capacity`; what falls off raises the floor below which a
// watch can no longer start.
class ChangeLog {
 public:
  explicit ChangeLog(size_t capacity = 4096) : capacity_(capacity) {}

  // Appends what changed since the last call (a deletion at its tombstone's
  // version). The first call only takes stock. What the cluster's journal of
  // stamps covers costs what changed; past it (a cluster read again from the
  // file) every object is compared.
  void Record(const Cluster& cluster);
  // Every change after this version is held.
  int64_t Floor() const { return floor_; }
  // The newest version recorded.
  int64_t Newest() const { return newest_; }
  const std::deque<Change>& Changes() const { return changes_; }

 private:
  struct Known {
    const ResourceType* kind;
    std::string ns;
    std::string version;
  };
  void TakeStock(const Cluster& cluster);
  std::vector<Change> Since(const Cluster& cluster);
  std::vector<Change> Compare(const Cluster& cluster);

  size_t capacity_;
  bool started_ = false;
  int64_t floor_ = 0;
  int64_t newest_ = 0;
  std::map<std::string, Known> known_;  // kind/namespace/name -> resourceVersion
  std::deque<Change> changes_;
};

// A watch in progress: which objects it follows and the versions it has sent.
struct Watch {
  std::string group;
  std::string resource;
  const ResourceType* type = nullptr;
  std::string ns;
  Selection selection;
  int64_t since = 0;  // events newer than this version; 0: everything, as ADDED
  bool started = false;
  std::map<std::string, std::string> seen;  // namespace/name -> resourceVersion sent
  const ChangeLog* log = nullptr;           // null: stored objects compared as derived ones
  int64_t cursor = 0;                       // the log's changes up to here were sent
  bool expired = false;                     // 410 sent: the watch has nothing more to say
};

// A watch for the request's collection: 404 for a type not served, 400 for a
// selector or resourceVersion the server cannot read.
Result<Watch> StartWatch(const Cluster& cluster, const Request& req, const Route& route,
                         const ChangeLog* log = nullptr);

// The events since the last call, each a complete JSON line. A type no longer
// served (its CRD gone) has none. A start older than the log's floor, or a
// watch that fell behind it, gets one ERROR event carrying 410 Expired, as a
// real server sends it, and then none.
std::vector<std::string> WatchEvents(const Cluster& cluster, Watch& w);

}  // namespace sim::api
