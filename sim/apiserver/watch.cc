#include "sim/apiserver/watch.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "sim/apiserver/encode.h"
#include "sim/apiserver/objects.h"

namespace sim::api {

using nlohmann::json;

Result<Watch> StartWatch(const Cluster& cluster, const Request& req, const Route& route) {
  const ResourceType* t = ServedType(cluster, route.group, route.version, route.resource);
  if (t == nullptr) return NotFoundPath();
  Result<Selection> sel = ReadSelection(req, *t);
  if (!sel) return sel.Error();
  Watch w;
  w.group = route.group;
  w.resource = route.resource;
  w.ns = route.ns;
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
  std::vector<std::string> out;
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
      now[key] = rv;
      auto seen = w.seen.find(key);
      if (!w.started) {
        int64_t v = std::atoll(rv.c_str());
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
