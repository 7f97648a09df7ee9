#include "sim/apiserver/json_patch.h"

#include <optional>
#include <string>
#include <vector>

#include "sim/apiserver/encode.h"

namespace sim::api {

using nlohmann::json;

namespace {

// A path's reference tokens, "~1" and "~0" decoded; none for text that is not
// a JSON pointer.
std::optional<std::vector<std::string>> Tokens(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path[0] != '/') return std::nullopt;
  size_t at = 1;
  for (;;) {
    size_t end = path.find('/', at);
    std::string raw = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string tok;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        tok += raw[i];
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        tok += raw[++i] == '0' ? '~' : '/';
      } else {
        return std::nullopt;
      }
    }
    out.push_back(std::move(tok));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// An array index: digits without a leading zero, below `limit` (inclusive
// when `end` allows one past the last, as add does).
std::optional<size_t> Index(const std::string& tok, size_t size, bool end) {
  if (tok.empty() || tok.size() > 9 || (tok.size() > 1 && tok[0] == '0')) return std::nullopt;
  for (char c : tok) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  size_t i = std::stoul(tok);
  if (i > size || (i == size && !end)) return std::nullopt;
  return i;
}

// Every operation that does not apply gets the same answer from a real server,
// with no details of which one or why.
StatusError Unprocessable() {
  return {422, "Invalid", "the server rejected our request due to an error in our request",
          nlohmann::json::object()};
}

// The container that holds the path's last token, or null when a step is missing.
json* Parent(json& doc, const std::vector<std::string>& toks) {
  json* at = &doc;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (at->is_object()) {
      auto it = at->find(toks[i]);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::optional<size_t> idx = Index(toks[i], at->size(), false);
      if (!idx) return nullptr;
      at = &(*at)[*idx];
    } else {
      return nullptr;
    }
  }
  return at;
}

// The value at the path, or null when there is none.
json* Find(json& doc, const std::vector<std::string>& toks) {
  if (toks.empty()) return &doc;
  json* parent = Parent(doc, toks);
  if (parent == nullptr) return nullptr;
  if (parent->is_object()) {
    auto it = parent->find(toks.back());
    return it == parent->end() ? nullptr : &*it;
  }
  if (parent->is_array()) {
    std::optional<size_t> idx = Index(toks.back(), parent->size(), false);
    return idx ? &(*parent)[*idx] : nullptr;
  }
  return nullptr;
}

bool Add(json& doc, const std::vector<std::string>& toks, json value) {
  if (toks.empty()) {
    doc = std::move(value);
    return true;
  }
  json* parent = Parent(doc, toks);
  if (parent == nullptr) return false;
  if (parent->is_object()) {
    (*parent)[toks.back()] = std::move(value);
    return true;
  }
  if (!parent->is_array()) return false;
  if (toks.back() == "-") {
    parent->push_back(std::move(value));
    return true;
  }
  std::optional<size_t> idx = Index(toks.back(), parent->size(), true);
  if (!idx) return false;
  parent->insert(parent->begin() + static_cast<long>(*idx), std::move(value));
  return true;
}

bool Remove(json& doc, const std::vector<std::string>& toks) {
  if (toks.empty()) return false;
  json* parent = Parent(doc, toks);
  if (parent == nullptr) return false;
  if (parent->is_object()) return parent->erase(toks.back()) > 0;
  if (!parent->is_array()) return false;
  std::optional<size_t> idx = Index(toks.back(), parent->size(), false);
  if (!idx) return false;
  parent->erase(*idx);
  return true;
}

// One operation on `doc`; false when it does not apply. A missing "value"
// reads as null, and a replace of a key an object lacks adds it, as the
// patch library a real server uses does.
bool Operate(json& doc, const json& op) {
  if (!op.is_object()) return false;
  std::string name = op.value("op", json()).is_string() ? op["op"].get<std::string>() : "";
  const json& pathField = op.value("path", json());
  if (!pathField.is_string()) return false;
  std::optional<std::vector<std::string>> toks = Tokens(pathField.get<std::string>());
  if (!toks) return false;
  json value = op.value("value", json());
  if (name == "add") return Add(doc, *toks, std::move(value));
  if (name == "remove") return Remove(doc, *toks);
  if (name == "replace") {
    json* at = Find(doc, *toks);
    if (at != nullptr) {
      *at = std::move(value);
      return true;
    }
    json* parent = toks->empty() ? nullptr : Parent(doc, *toks);
    return parent != nullptr && parent->is_object() && Add(doc, *toks, std::move(value));
  }
  if (name == "test") {
    json* at = Find(doc, *toks);
    return at != nullptr && *at == value;
  }
  if (name == "move" || name == "copy") {
    const json& fromField = op.value("from", json());
    std::optional<std::vector<std::string>> src =
        fromField.is_string() ? Tokens(fromField.get<std::string>()) : std::nullopt;
    json* found = src ? Find(doc, *src) : nullptr;
    if (found == nullptr) return false;
    json moved = *found;
    if (name == "move" && !Remove(doc, *src)) return false;
    return Add(doc, *toks, std::move(moved));
  }
  return false;
}

}  // namespace

Result<json> ApplyJsonPatch(const json& doc, const json& patch) {
  if (!patch.is_array()) {
    return BadRequest(
        "error decoding patch: json: cannot unmarshal object into Go value of type "
        "[]handlers.jsonPatchOp");
  }
  json out = doc;
  for (const json& op : patch) {
    if (!Operate(out, op)) return Unprocessable();
  }
  return out;
}

}  // namespace sim::api
