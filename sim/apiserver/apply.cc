/*
 * Tracks which client owns which field of an object, and merges server-side applies under those
 * rules. FieldsOf flattens a body into paths, and At, Erase and Readable walk the same paths back,
 * so all of them must agree on the "f:" and "k:" steps. Ownership is stored in `notes`, which
 * Entries decodes and WithEntries writes back. Ordinary writes are recorded by RecordUpdate from
 * the states before and after, while Apply checks conflicts, merges, then prunes. ManagedFields
 * and AdoptManagedFields convert between the notes and the nested form clients see.
 */
#include "sim/apiserver/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "pkg/text/text.h"
#include "sim/model/cluster.h"

namespace sim::api {

using nlohmann::json;

namespace {

// A field as managed fields name it, one element a step: "f:spec" for a key,
// `k:{"name":"web"}` for the item of a keyed list.
using Path = std::vector<std::string>;
using Fields = std::set<Path>;

// The fields that tell a list's items apart, when it merges item by item;
// none for a list replaced whole.
std::vector<std::string> ListKeys(const std::string& field, const json& list) {
  // False for an empty list, which is therefore treated as one plain value, and false as soon as
  // one item lacks the key.
  auto all = [&](const char* key) {
    return !list.empty() && std::all_of(list.begin(), list.end(), [&](const json& e) {
      return e.is_object() && e.contains(key);
    });
  };
  // Ports are tried before the general "name" rule because they may have names too; matched by
  // name, a renamed port would count as a different one.
  if (field == "ports" && all("containerPort")) return {"containerPort", "protocol"};
  if (field == "ports" && all("port")) return {"port", "protocol"};
  if (field == "volumeMounts" && all("mountPath")) return {"mountPath"};
  if (field == "ownerReferences" && all("uid")) return {"uid"};
  if (all("name")) return {"name"};
  return {};
}

// The key of an item, a protocol left out read as TCP (its default).
json ItemKey(const json& item, const std::vector<std::string>& keys) {
  // A JSON object sorts its keys, so equal items give the same text when dumped, such as
  // {"containerPort":80,"protocol":"TCP"}. Paths are compared as strings and depend on that.
  json k = json::object();
  for (const std::string& f : keys) {
    k[f] = f == "protocol" ? item.value("protocol", json("TCP")) : item.value(f, json());
  }
  return k;
}

bool SameItem(const json& item, const json& key) {
  if (!item.is_object()) return false;
  for (const auto& [f, v] : key.items()) {
    // Uses the same default as ItemKey, so an item with just containerPort 80 is found by a key
    // that says TCP.
    json have = f == "protocol" ? item.value("protocol", json("TCP")) : item.value(f, json());
    if (have != v) return false;
  }
  return true;
}

// What a writer does not own: the object's identity and what the server keeps.
bool ServerOwned(const Path& p) {
  static const std::set<std::string> kTop = {"f:apiVersion", "f:kind", "f:status"};
  static const std::set<std::string> kMeta = {
      "f:name",       "f:namespace",         "f:uid",           "f:resourceVersion",
      "f:generation", "f:creationTimestamp", "f:managedFields", "f:deletionTimestamp",
      "f:selfLink",   "f:generateName"};
  // Matches by depth, so the object's own metadata.name is left out while a name in a pod
  // template's metadata, further down, is still owned.
  if (p.size() == 1) return kTop.count(p[0]) > 0;
  return p.size() == 2 && p[0] == "f:metadata" && kMeta.count(p[1]) > 0;
}

// `at` is one shared stack, so each push needs its pop. A container {"name":"web","image":"a"}
// yields three paths: the item `k:{"name":"web"}`, and its f:name and f:image below it.
void Walk(const json& v, const std::string& field, Path& at, Fields& out) {
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, x] : v.items()) {
      at.push_back("f:" + k);
      if (!ServerOwned(at)) Walk(x, k, at, out);
      at.pop_back();
    }
    return;
  }
  std::vector<std::string> keys = v.is_array() ? ListKeys(field, v) : std::vector<std::string>{};
  if (!keys.empty()) {
    for (const json& item : v) {
      at.push_back("k:" + ItemKey(item, keys).dump());
      out.insert(at);
      for (const auto& [k, x] : item.items()) {
        at.push_back("f:" + k);
        Walk(x, k, at, out);
        at.pop_back();
      }
      at.pop_back();
    }
    return;
  }
  // Scalars, empty maps and lists replaced whole end up here as single fields. An empty body has
  // no path and adds nothing.
  if (!at.empty()) out.insert(at);
}

Fields FieldsOf(const json& body) {
  Fields out;
  Path at;
  if (body.is_object()) Walk(body, "", at, out);
  return out;
}

// The value at a field; null when the object lacks it.
const json* At(const json& doc, const Path& p) {
  // The result points into `doc` and is good only until `doc` changes.
  const json* cur = &doc;
  for (const std::string& e : p) {
    if (e.rfind("f:", 0) == 0) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(e.substr(2));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      if (!cur->is_array()) return nullptr;
      json key = json::parse(e.substr(2));
      auto it =
          std::find_if(cur->begin(), cur->end(), [&](const json& i) { return SameItem(i, key); });
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
  }
  return cur;
}

void Erase(json& doc, const Path& p) {
  if (p.empty()) return;
  Path parentPath(p.begin(), p.end() - 1);
  json* parent = const_cast<json*>(At(doc, parentPath));
  // The parent may be gone already. Paths are sorted with an item before its fields, so once the
  // item is erased its fields have nothing left to remove.
  if (parent == nullptr) return;
  const std::string& e = p.back();
  if (e.rfind("f:", 0) == 0 && parent->is_object()) {
    parent->erase(e.substr(2));
  } else if (parent->is_array()) {
    json key = json::parse(e.substr(2));
    auto it = std::find_if(parent->begin(), parent->end(),
                           [&](const json& i) { return SameItem(i, key); });
    if (it != parent->end()) parent->erase(it);
  }
}

// `config` merged into `live`: maps key by key, keyed lists item by item,
// anything else replaced.
json Merge(const json& live, const json& config, const std::string& field) {
  if (config.is_object() && live.is_object()) {
    json out = live;
    for (const auto& [k, v] : config.items()) {
      // A key that `live` lacks is merged with null, which simply yields the config's value. A
      // null in the config is stored, not read as a removal.
      out[k] = Merge(live.contains(k) ? live[k] : json(), v, k);
    }
    return out;
  }
  if (config.is_array() && live.is_array()) {
    std::vector<std::string> keys = ListKeys(field, config);
    // Item by item only if both sides are keyed, or `live` is empty; otherwise the config's list
    // replaces the other. Live items keep their order and new ones go to the end.
    if (!keys.empty() && (live.empty() || !ListKeys(field, live).empty())) {
      json out = live;
      for (const json& item : config) {
        json key = ItemKey(item, keys);
        auto it =
            std::find_if(out.begin(), out.end(), [&](const json& i) { return SameItem(i, key); });
        if (it != out.end()) {
          *it = Merge(*it, item, "");
        } else {
          out.push_back(item);
        }
      }
      return out;
    }
  }
  return config;
}

// The record of one manager: {manager, operation, apiVersion, time, fields}.
struct Entry {
  std::string manager;
  std::string operation;
  std::string apiVersion;
  std::string time;
  Fields fields;
};

std::vector<Entry> Entries(const json& notes) {
  std::vector<Entry> out;
  for (const json& e : notes.value("managedFields", json::array())) {
    Entry entry{e.value("manager", ""),
                e.value("operation", ""),
                e.value("apiVersion", ""),
                e.value("time", ""),
                {}};
    for (const json& p : e.value("fields", json::array())) entry.fields.insert(p.get<Path>());
    out.push_back(std::move(entry));
  }
  return out;
}

json WithEntries(json notes, const std::vector<Entry>& entries) {
  json list = json::array();
  for (const Entry& e : entries) {
    // A manager that has lost all its fields disappears from the record.
    if (e.fields.empty()) continue;
    list.push_back({{"manager", e.manager},
                    {"operation", e.operation},
                    {"apiVersion", e.apiVersion},
                    {"time", e.time},
                    {"fields", e.fields}});
  }
  if (!notes.is_object()) notes = json::object();
  if (list.empty()) {
    notes.erase("managedFields");
  } else {
    notes["managedFields"] = std::move(list);
  }
  return notes;
}

// The same manager may have one entry for Apply and another for Update. Adding an entry can move
// the others, so pointers and references into `entries` taken earlier must not be used after this
// call.
Entry& EntryFor(std::vector<Entry>& entries, const std::string& manager, const std::string& op) {
  for (Entry& e : entries) {
    if (e.manager == manager && e.operation == op) return e;
  }
  entries.push_back({manager, op, "", "", {}});
  return entries.back();
}

// A field as a conflict names it: .spec.template.spec.containers[name="web"].image
std::string Readable(const Path& p) {
  std::string out;
  for (const std::string& e : p) {
    if (e.rfind("f:", 0) == 0) {
      out += "." + e.substr(2);
      continue;
    }
    std::vector<std::string> parts;
    const json key = json::parse(e.substr(2));
    for (const auto& [k, v] : key.items()) parts.push_back(k + "=" + v.dump());
    out += "[" + text::Join(parts, ",") + "]";
  }
  return out;
}

std::string ManagerWords(const Entry& e) {
  std::string name = text::Quote(e.manager);
  return e.operation == "Update" ? fmt::format("{} using {}", name, e.apiVersion) : name;
}

StatusError ConflictError(const std::vector<std::pair<const Entry*, Path>>& conflicts) {
  json causes = json::array();
  for (const auto& [e, p] : conflicts) {
    causes.push_back({{"reason", "FieldManagerConflict"},
                      {"message", "conflict with " + ManagerWords(*e)},
                      {"field", Readable(p)}});
  }
  std::string message;
  if (conflicts.size() == 1) {
    message = fmt::format("Apply failed with 1 conflict: conflict with {}: {}",
                          ManagerWords(*conflicts[0].first), Readable(conflicts[0].second));
  } else {
    // Grouped and sorted by the manager's words, so each manager is named once with its fields
    // below.
    std::map<std::string, std::vector<std::string>> byManager;
    for (const auto& [e, p] : conflicts) byManager[ManagerWords(*e)].push_back(Readable(p));
    std::vector<std::string> lines;
    for (const auto& [m, paths] : byManager) {
      lines.push_back(fmt::format("conflicts with {}:", m));
      for (const std::string& p : paths) lines.push_back("- " + p);
    }
    message = fmt::format("Apply failed with {} conflicts: {}", conflicts.size(),
                          text::Join(lines, "\n"));
  }
  return {409, "Conflict", message, {{"causes", causes}}};
}

bool IsItem(const Path& p) { return !p.empty() && p.back().rfind("k:", 0) == 0; }

bool Under(const Path& p, const Path& prefix) {
  // A path counts as being under itself.
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

}  // namespace

std::string FieldManager(const Request& req) {
  std::string m = req.Query("fieldManager");
  if (!m.empty()) return m;
  // "kubectl/v1 (linux)" gives "kubectl"; an agent without a slash is used whole.
  std::string agent = req.userAgent.substr(0, req.userAgent.find('/'));
  return agent.empty() ? "unknown" : agent;
}

json RecordUpdate(json notes, const std::string& manager, const json& before, const json& after,
                  const std::string& apiVersion, int64_t nowMs) {
  std::vector<Entry> entries = Entries(notes);
  Fields now = FieldsOf(after);
  Fields changed;
  for (const Path& p : now) {
    const json* was = before.is_null() ? nullptr : At(before, p);
    const json* is = At(after, p);
    // With no object before, every field counts as changed. A keyed item is new or not, but never
    // "changed": a difference inside it shows up in its own fields.
    if (was == nullptr || (is != nullptr && *was != *is && !IsItem(p))) changed.insert(p);
  }
  for (Entry& e : entries) {
    // Whoever owned a changed or vanished field loses it, this manager's Apply entry included. The
    // changed ones are then given to its Update entry.
    std::erase_if(e.fields, [&](const Path& p) {
      return now.count(p) == 0 || (changed.count(p) > 0 && !IsItem(p));
    });
  }
  if (!changed.empty()) {
    Entry& mine = EntryFor(entries, manager, "Update");
    mine.fields.insert(changed.begin(), changed.end());
    mine.apiVersion = apiVersion;
    mine.time = Rfc3339(nowMs);
  }
  return WithEntries(std::move(notes), entries);
}

Result<Applied> Apply(const json& live, json notes, const json& config, const std::string& manager,
                      bool force, const std::string& apiVersion, int64_t nowMs) {
  std::vector<Entry> entries = Entries(notes);
  Fields given = FieldsOf(config);
  std::vector<std::pair<const Entry*, Path>> conflicts;
  std::vector<std::pair<Entry*, Path>> taken;
  for (const Path& p : given) {
    const json* now = live.is_null() ? nullptr : At(live, p);
    // Applying the value that is already there is no conflict; both managers then own the field.
    // The config's own lookup cannot be null because `p` was collected from it.
    if (IsItem(p) || now == nullptr || *now == *At(config, p)) continue;
    for (Entry& e : entries) {
      // Only this manager's own Apply entry is exempt. Fields it wrote earlier by Update can
      // conflict like anyone else's.
      if ((e.manager == manager && e.operation == "Apply") || e.fields.count(p) == 0) continue;
      conflicts.emplace_back(&e, p);
      taken.emplace_back(&e, p);
    }
  }
  // A real server lists them manager by manager.
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const auto& a, const auto& b) {
    return ManagerWords(*a.first) < ManagerWords(*b.first);
  });
  if (!conflicts.empty() && !force) return ConflictError(conflicts);
  for (auto& [e, p] : taken) e->fields.erase(p);

  json object = live.is_null() ? config : Merge(live, config, "");
  // Comes after the last use of `conflicts` and `taken`, whose pointers this call may invalidate.
  Entry& mine = EntryFor(entries, manager, "Apply");
  // What this manager applied before and gives no longer goes, unless another owns it.
  for (const Path& p : mine.fields) {
    if (given.count(p) > 0) continue;
    // Owning something below the field is enough to keep it: if another manager owns a container's
    // image, the container stays though this manager dropped it.
    bool kept = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return &e != &mine && std::any_of(e.fields.begin(), e.fields.end(),
                                        [&](const Path& q) { return Under(q, p); });
    });
    if (!kept) Erase(object, p);
  }
  // An apply that changes nothing leaves its manager's record, time and all, as it was.
  if (object != live || mine.fields != given || mine.apiVersion != apiVersion) {
    mine.time = Rfc3339(nowMs);
  }
  // Replaced only now, because the pruning above needs the earlier set.
  mine.fields = given;
  mine.apiVersion = apiVersion;
  return Applied{std::move(object), WithEntries(std::move(notes), entries)};
}

json ManagedFields(const json& notes) {
  json out = json::array();
  for (const Entry& e : Entries(notes)) {
    json tree = json::object();
    for (const Path& p : e.fields) {
      json* at = &tree;
      for (const std::string& step : p) at = &(*at)[step];
      // The "." entry marks the item itself as owned, apart from the fields inside it.
      if (IsItem(p)) (*at)["."] = json::object();
      if (at->is_null()) *at = json::object();
    }
    out.push_back({{"manager", e.manager},
                   {"operation", e.operation},
                   {"apiVersion", e.apiVersion},
                   {"time", e.time},
                   {"fieldsType", "FieldsV1"},
                   {"fieldsV1", tree}});
  }
  return out;
}

json AdoptManagedFields(json notes, const json& managedFields) {
  std::vector<Entry> entries;
  for (const json& m : managedFields) {
    if (!m.is_object()) continue;
    Entry e{m.value("manager", ""),
            m.value("operation", ""),
            m.value("apiVersion", ""),
            m.value("time", ""),
            {}};
    // Every node that is a leaf or marks its item itself (".") is a field.
    json fields = m.value("fieldsV1", json::object());
    std::vector<std::pair<Path, const json*>> todo = {{{}, &fields}};
    while (!todo.empty()) {
      auto [at, node] = todo.back();
      todo.pop_back();
      // A node that only has children is a step on the way and not a field, so reading back what
      // ManagedFields wrote gives the same paths.
      if (!at.empty() && (!node->is_object() || node->empty() || node->contains("."))) {
        e.fields.insert(at);
      }
      if (!node->is_object()) continue;
      for (const auto& [k, v] : node->items()) {
        if (k == ".") continue;
        Path next = at;
        next.push_back(k);
        todo.emplace_back(std::move(next), &v);
      }
    }
    entries.push_back(std::move(e));
  }
  return WithEntries(std::move(notes), entries);
}

}  // namespace sim::api
