/*
 * Keeps handlers up to date with one collection by listing it and then streaming its changes, over
 * and over until stopped. Run drives the loop on the caller's thread, and the handlers are called
 * on that thread too. List hands over all objects and yields the resourceVersion from which Watch
 * continues, so no change between the two is lost. Each pass begins with a new list, whether the
 * watch ended well or not; only an error adds a pause before it.
 */
#include "sim/controller/informer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace sim::controller {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;
// Kept below kWatchIdle, so a quiet but healthy watch is ended by the server at 240 s before the
// 300 s silence limit can take it for dead.
constexpr int kWatchSeconds = 240;  // the server ends a watch then; we list again
constexpr auto kWatchIdle = 300s;   // silence longer than that is a dead connection

}  // namespace

Informer::Informer(ApiClient& api, Interrupt& stop, LogFn log, std::string what,
                   std::string collection, std::string selector, ListFn onList, EventFn onEvent,
                   std::string query)
    : api_(api),
      stop_(stop),
      log_(std::move(log)),
      what_(std::move(what)),
      collection_(std::move(collection)),
      selector_(std::move(selector)),
      onList_(std::move(onList)),
      onEvent_(std::move(onEvent)),
      query_(std::move(query)) {}

void Informer::Run() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (!stop_.Stopped()) {
    std::string rv;
    text::Error err = List(rv);
    if (!err) err = Watch(rv);
    // Checked before the error is looked at, because a Stop also makes a running call fail and
    // that is not worth a log line.
    if (stop_.Stopped()) return;
    if (!err) {
      backoff = kFirstBackoff;
      continue;
    }
    log_(fmt::format("{}: {}; again in {} ms", what_, err.Message(), backoff.count()));
    if (!stop_.Sleep(backoff)) return;
    // The pauses go 500, 1000, 2000 ms and so on up to 30 s. A list that works does not reset
    // them; only a watch that also ends without error does.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  }
}

// Joins the parts with "&" and leaves out empty ones. query_ is added as it is, already escaped by
// the caller, while the selector is escaped here: "a=b" becomes "labelSelector=a%3Db".
std::string Informer::Query(const std::string& extra) const {
  std::string q = extra;
  if (!query_.empty()) q += (q.empty() ? "" : "&") + query_;
  if (!selector_.empty()) {
    std::string escaped;
    for (char c : selector_) {
      escaped += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'
                     ? std::string(1, c)
                     : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    q += (q.empty() ? "" : "&") + std::string("labelSelector=") + escaped;
  }
  return q.empty() ? collection_ : collection_ + "?" + q;
}

text::Error Informer::List(std::string& rv) {
  HttpResult r = api_.Call("GET", Query(""));
  if (r.err) return text::Errorf("list: {}", r.err.Message());
  // With exceptions turned off, a body that is not JSON gives a value that is no object, which the
  // next check catches.
  json list = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !list.is_object()) {
    return text::Errorf("list: {} {}", r.status, list.is_object() ? list.value("message", "") : "");
  }
  std::vector<json> items;
  for (const json& item : list.value("items", json::array())) items.push_back(item);
  rv = list.value("/metadata/resourceVersion"_json_pointer, std::string());
  log_(fmt::format("listed {}: {} at resourceVersion {}", what_, items.size(), rv));
  onList_(items);
  return {};
}

// Ends cleanly when the server closes the watch; a 410 Gone or a broken
// stream is an error only in that the caller lists again after a pause.
text::Error Informer::Watch(std::string& rv) {
  bool gone = false;
  std::string bad;
  // Handles one line of the stream; returning false ends the stream, with the reason left in
  // `gone` or `bad`.
  auto line = [&](std::string_view text) {
    json event = json::parse(text, nullptr, false);
    if (!event.is_object() || !event.contains("object")) {
      bad = "an event that is not JSON";
      return false;
    }
    std::string type = event.value("type", "");
    const json& object = event["object"];
    if (type == "ERROR") {
      gone = object.value("code", 0) == 410;
      if (!gone) bad = "watch error: " + object.value("message", "");
      return false;
    }
    // Bookmarks move the version forward but carry no change, so the handlers do not see them. An
    // event without a version keeps the last one.
    rv = object.value("/metadata/resourceVersion"_json_pointer, rv);
    if (type != "BOOKMARK") onEvent_(type, object);
    return true;
  };
  std::string target = Query(fmt::format(
      "watch=1&resourceVersion={}&allowWatchBookmarks=true&timeoutSeconds={}", rv, kWatchSeconds));
  HttpResult r =
      api_.Stream(target, line, std::chrono::duration_cast<std::chrono::seconds>(kWatchIdle));
  // What the events said is judged before r.err and the status. Expiry can arrive as an ERROR
  // event with code 410 or as the HTTP status; both return success, so Run lists again at once.
  if (gone || r.status == 410) {
    log_(fmt::format("watch {}: resourceVersion {} is gone; listing again", what_, rv));
    return {};
  }
  if (!bad.empty()) return text::Errorf("watch: {}", bad);
  if (r.err) return text::Errorf("watch: {}", r.err.Message());
  if (r.status != 200) return text::Errorf("watch: {} {}", r.status, r.body);
  return {};
}

}  // namespace sim::controller
