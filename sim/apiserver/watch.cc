/*
 * Finds what changed in a Cluster and turns it into the JSON lines a watch sends. Record compares
 * the cluster with what the log last knew and appends the differences to a bounded deque, so it
 * has to run after a change before a logged watch can tell of it. StartWatch reads the request
 * into a Watch, and WatchEvents moves that Watch on: with a log it sends the changes past the
 * cursor, without one it compares a fresh listing with `seen`.
 */
#include "sim/apiserver/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"
#include "sim/model/derived.h"

namespace sim::api {

using nlohmann::json;

namespace {

std::string Key(const ResourceType& type, const std::string& ns, const std::string& name) {
  return type.kind + "/" + ns + "/" + name;
}

// With no indent, and line breaks inside strings escaped, the final "\n" is the only one, so a
// reader can split on it. The replace handler swaps invalid UTF-8 for a replacement character
// where dump would otherwise throw.
std::string EventLine(const char* type, const json& obj) {
  return json({{"type", type}, {"object", obj}})
             .dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n";
}

// Stored objects from the log: every change after the cursor, in version order.
std::vector<std::string> LoggedEvents(const Cluster& cluster, Watch& w) {
  std::vector<std::string> out;
  const ChangeLog& log = *w.log;
  if (w.expired) return out;
  if (!w.started) {
    w.started = true;
    if (w.since == 0) {
      for (const Served& s : ListServed(cluster, *w.type, w.ns, 0)) {
        if (Selected(w.selection, s.body)) out.push_back(EventLine("ADDED", s.body));
      }
      w.cursor = log.Newest();
    } else {
      w.cursor = w.since;
    }
  }
  // Started before the oldest change held, or fallen that far behind (the log
  // overflowed, or was started again over a state reset under the server):
  // what it missed is gone, and it says so rather than skip it.
  if (w.cursor < log.Floor()) {
    w.expired = true;
    json status = {
        {"kind", "Status"},
        {"apiVersion", "v1"},
        {"metadata", json::object()},
        {"status", "Failure"},
        {"message", fmt::format("too old resource version: {} ({})", w.cursor, log.Floor())},
        {"reason", "Expired"},
        {"code", 410}};
    out.push_back(EventLine("ERROR", status));
    return out;
  }
  const std::deque<Change>& changes = log.Changes();
  // Needs the deque in version order. The search skips the cursor's own version: with cursor 5 and
  // changes 4, 5, 7 it starts at 7.
  auto from = std::upper_bound(changes.begin(), changes.end(), w.cursor,
                               [](int64_t v, const Change& c) { return v < c.version; });
  for (auto it = from; it != changes.end(); ++it) {
    if (it->kind != w.type || (!w.ns.empty() && it->ns != w.ns)) continue;
    if (Selected(w.selection, it->object)) out.push_back(EventLine(it->type.c_str(), it->object));
  }
  // Moves past changes that were filtered out too. A client may have named a version above the
  // newest; max keeps the cursor from falling back below it.
  w.cursor = std::max(w.cursor, log.Newest());
  return out;
}

}  // namespace

void ChangeLog::Record(const Cluster& cluster) {
  // Every change takes a new version: an unchanged one means nothing to compare.
  if (started_ && cluster.Version() == newest_) return;
  if (started_ && cluster.Version() < newest_) {
    // The state was reset under the server: what was held describes another history.
    *this = ChangeLog(capacity_);
  }
  std::vector<Change> fresh;
  if (!started_) {
    TakeStock(cluster);
    floor_ = cluster.Version();
  } else if (newest_ >= cluster.StampsFrom() && newest_ >= cluster.TombstonesFrom()) {
    // Both journals reach back to newest_ here. With newest_ at 10 and StampsFrom() at 12 the test
    // fails and Compare does the work.
    fresh = Since(cluster);
  } else {
    fresh = Compare(cluster);  // read again from the file, or too much at once for the journal
  }
  for (Change& c : fresh) changes_.push_back(std::move(c));
  // The dropped version becomes the floor because everything after it is still held: capacity 2
  // and versions 5, 6, 7 drop 5, and a cursor at 5 can still read 6 and 7.
  while (changes_.size() > capacity_) {
    floor_ = changes_.front().version;
    changes_.pop_front();
  }
  started_ = true;
  // Set last: Since and Compare read the old value as the version after which changes are new.
  newest_ = cluster.Version();
}

void ChangeLog::TakeStock(const Cluster& cluster) {
  known_.clear();
  for (const Object& o : cluster.Objects()) {
    known_.emplace(Key(*o.type, o.Namespace(), o.Name()),
                   Known{o.type, o.Namespace(), o.body["metadata"].value("resourceVersion", "")});
  }
}

// Merges two journals, both sorted by version, and keeps known_ up to date entry by entry, so no
// full TakeStock follows. From newest_ 10, stamps 11 and 13 and a tombstone at 12 come out as 11,
// 12, 13.
std::vector<Change> ChangeLog::Since(const Cluster& cluster) {
  std::vector<Change> fresh;
  const auto& stamps = cluster.Stamps();
  auto stamp = std::upper_bound(stamps.begin(), stamps.end(), newest_,
                                [](int64_t v, const Cluster::Stamped& s) { return v < s.version; });
  const auto& tombs = cluster.Tombstones();
  auto tomb = std::upper_bound(tombs.begin(), tombs.end(), newest_, [](int64_t v, const json& t) {
    return v < t.value("version", int64_t{0});
  });
  // Stamps and deletions in version order; each version is one or the other.
  while (stamp != stamps.end() || tomb != tombs.end()) {
    bool deletion = stamp == stamps.end() ||
                    (tomb != tombs.end() && tomb->value("version", int64_t{0}) < stamp->version);
    if (deletion) {
      const json& obj = (*tomb)["object"];
      const ResourceType* type = FindByKind(obj.value("apiVersion", ""), obj.value("kind", ""));
      int64_t version = tomb->value("version", int64_t{0});
      ++tomb;
      if (type == nullptr) continue;
      std::string ns = obj["metadata"].value("namespace", "");
      // Forgetting the key makes a later stamp for the same name count as ADDED, not MODIFIED.
      known_.erase(Key(*type, ns, obj["metadata"].value("name", "")));
      // Known or made and deleted since the last call: the deletion is there to tell.
      fresh.push_back({version, "DELETED", type, std::move(ns), obj});
      continue;
    }
    const Cluster::Stamped& s = *stamp++;
    const Object* o = cluster.Find(*s.type, s.ns, s.name);
    if (o == nullptr) continue;  // deleted since: its tombstone tells
    std::string version = o->body["metadata"].value("resourceVersion", "");
    // An object at version 13 with stamps 11 and 13 is passed over at 11 and told once, at 13,
    // since only its present body can be read.
    if (std::atoll(version.c_str()) != s.version) continue;  // changed again since: told then
    std::optional<Served> served = FindServed(cluster, *s.type, s.ns, s.name, 0);
    if (!served) continue;
    auto [known, added] =
        known_.insert_or_assign(Key(*s.type, s.ns, s.name), Known{s.type, s.ns, version});
    (void)known;
    fresh.push_back(
        {s.version, added ? "ADDED" : "MODIFIED", s.type, s.ns, std::move(served->body)});
  }
  return fresh;
}

// Sets the resourceVersions in known_ against the present ones, so several changes to one object
// since the last call come out as one event with its latest state.
std::vector<Change> ChangeLog::Compare(const Cluster& cluster) {
  std::map<std::string, const Object*> now;
  for (const Object& o : cluster.Objects()) now.emplace(Key(*o.type, o.Namespace(), o.Name()), &o);
  std::vector<Change> fresh;
  for (const auto& [key, o] : now) {
    std::string version = o->body["metadata"].value("resourceVersion", "");
    auto old = known_.find(key);
    if (old != known_.end() && old->second.version == version) continue;
    std::optional<Served> s = FindServed(cluster, *o->type, o->Namespace(), o->Name(), 0);
    if (!s) continue;
    fresh.push_back({std::atoll(version.c_str()), old == known_.end() ? "ADDED" : "MODIFIED",
                     o->type, o->Namespace(), std::move(s->body)});
  }
  // Deletions since the last call: each one's tombstone, when the type still names one.
  std::map<std::string, const json*> tombs;
  // Newest first, stopping at what was already recorded. emplace keeps the first entry for a key,
  // so a name deleted twice keeps its later tombstone.
  for (auto it = cluster.Tombstones().rbegin(); it != cluster.Tombstones().rend(); ++it) {
    if ((*it).value("version", int64_t{0}) <= newest_) break;
    const json& obj = (*it)["object"];
    const ResourceType* type = FindByKind(obj.value("apiVersion", ""), obj.value("kind", ""));
    if (type == nullptr) continue;
    tombs.emplace(
        Key(*type, obj["metadata"].value("namespace", ""), obj["metadata"].value("name", "")),
        &*it);
  }
  for (const auto& [key, known] : known_) {
    if (now.count(key)) continue;
    auto tomb = tombs.find(key);
    json gone;
    int64_t version = cluster.Version();
    if (tomb != tombs.end()) {
      gone = (*tomb->second)["object"];
      version = (*tomb->second).value("version", version);
      tombs.erase(tomb);
    } else {
      gone = {{"apiVersion", known.kind->ApiVersion()},
              {"kind", known.kind->kind},
              {"metadata",
               {{"name", key.substr(key.rfind('/') + 1)},
                {"resourceVersion", std::to_string(version)}}}};
      if (known.kind->namespaced) gone["metadata"]["namespace"] = known.ns;
    }
    fresh.push_back({version, "DELETED", known.kind, known.ns, std::move(gone)});
  }
  // Created and deleted between two calls: the deletion is all there is to tell.
  for (const auto& [key, tomb] : tombs) {
    const json& obj = (*tomb)["object"];
    if (now.count(key)) continue;
    fresh.push_back({(*tomb).value("version", int64_t{0}), "DELETED",
                     FindByKind(obj.value("apiVersion", ""), obj.value("kind", "")),
                     obj["metadata"].value("namespace", ""), obj});
  }
  // The loops above append by key, not by version, while LoggedEvents searches the deque by
  // version.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const Change& a, const Change& b) { return a.version < b.version; });
  TakeStock(cluster);
  return fresh;
}

Result<Watch> StartWatch(const Cluster& cluster, const Request& req, const Route& route,
                         const ChangeLog* log) {
  const ResourceType* t = ServedType(cluster, route.group, route.version, route.resource);
  if (t == nullptr) return NotFoundPath();
  Result<Selection> sel = ReadSelection(req, *t);
  if (!sel) return sel.Error();
  Watch w;
  w.group = route.group;
  w.resource = route.resource;
  w.type = t;
  w.ns = route.ns;
  // A derived type leaves log null even when the caller gave one, which sends WatchEvents down its
  // comparing path. The pointer is borrowed: the log must outlive the watch.
  if (!IsDerived(*t)) w.log = log;
  w.selection = *std::move(sel);
  std::string rv = req.Query("resourceVersion");
  if (!rv.empty() && rv != "0") {
    std::optional<int64_t> since = ParseInteger(rv);
    if (!since || *since < 0) return BadRequest(fmt::format("invalid resource version: {}", rv));
    w.since = *since;
  }
  return w;
}

std::vector<std::string> WatchEvents(const Cluster& cluster, Watch& w) {
  if (w.log != nullptr) return LoggedEvents(cluster, w);
  std::vector<std::string> out;
  // Looked up again on each call because a type can stop being served. Then nothing is sent and
  // `seen` ends up empty, so if the type returns its objects come as ADDED.
  const ResourceType* t = ServedType(cluster, w.group, "", w.resource);
  auto event = [&](const char* type, const json& obj) {
    out.push_back(json({{"type", type}, {"object", obj}})
                      .dump(-1, ' ', false, json::error_handler_t::replace) +
                  "\n");
  };
  std::map<std::string, std::string> now;
  if (t != nullptr) {
    for (const Served& s : ListServed(cluster, *t, w.ns, 0)) {
      if (!Selected(w.selection, s.body)) continue;
      std::string key =
          s.body["metadata"].value("namespace", "") + "/" + s.body["metadata"].value("name", "");
      std::string rv = s.body["metadata"].value("resourceVersion", "");
      // Noted even when no event goes out, so the next call can tell a change from a new object.
      now[key] = rv;
      auto seen = w.seen.find(key);
      if (!w.started) {
        int64_t v = std::atoll(rv.c_str());
        // Given since 7, an object at version 9 is sent as MODIFIED, for nothing here tells
        // whether it was made after 7, and one at 5 is only noted.
        if (w.since == 0 || v > w.since) event(w.since == 0 ? "ADDED" : "MODIFIED", s.body);
      } else if (seen == w.seen.end()) {
        event("ADDED", s.body);
      } else if (seen->second != rv) {
        event("MODIFIED", s.body);
      }
    }
  }
  // Deletions: what was seen and is gone, or (at the start) what went after `since`.
  for (const json& tomb : cluster.Tombstones()) {
    const json& obj = tomb["object"];
    if (t == nullptr || obj.value("kind", "") != t->kind) continue;
    if (!w.ns.empty() && obj["metadata"].value("namespace", "") != w.ns) continue;
    if (!Selected(w.selection, obj)) continue;
    std::string key =
        obj["metadata"].value("namespace", "") + "/" + obj["metadata"].value("name", "");
    if (now.count(key)) continue;
    bool wasSeen = w.seen.count(key) > 0;
    // On the first call `seen` is empty, so a tombstone counts by version alone: since 7 and a
    // deletion at 8 gives DELETED.
    bool afterStart = !w.started && w.since > 0 && tomb.value("version", int64_t{0}) > w.since;
    if (wasSeen || afterStart) {
      event("DELETED", obj);
      w.seen.erase(key);
    }
  }
  // Synthesized objects (pods) leave no tombstone: report their owner's deletion.
  for (const auto& [key, rv] : w.seen) {
    if (now.count(key) || t == nullptr) continue;
    size_t slash = key.find('/');
    json gone = {{"apiVersion", t->ApiVersion()},
                 {"kind", t->kind},
                 {"metadata", {{"name", key.substr(slash + 1)}, {"resourceVersion", rv}}}};
    if (t->namespaced) gone["metadata"]["namespace"] = key.substr(0, slash);
    event("DELETED", gone);
  }
  w.seen = std::move(now);
  w.started = true;
  return out;
}

}  // namespace sim::api
