/*
 * Reads a scenario, the list of faults and timings a simulation should show, and answers questions
 * about it. The text goes through the manifest parser, then through a strict conversion that
 * throws on unknown keys and wrong shapes; ParseScenario turns those exceptions into an error
 * value. The query methods scan the loaded lists from the front without changing them. No
 * scenario, or an empty one, means the defaults.
 */
#include "sim/model/scenario.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sim/model/manifest.h"
#include "sim/model/resources.h"

namespace sim {
namespace {

using nlohmann::json;

// An entry without a namespace applies to all namespaces.
bool NsMatches(const std::string& want, std::string_view ns) { return want.empty() || want == ns; }

// Fails on keys the scenario format does not have.
void CheckKeys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
  // Throws like the other helpers here; the text before the colon tells the user which entry is
  // wrong, such as "deployments[1]".
  if (!obj.is_object()) throw std::runtime_error(where + ": expected a mapping");
  for (const auto& [k, v] : obj.items()) {
    if (!allowed.count(k)) throw std::runtime_error(where + ": unknown key \"" + k + "\"");
  }
}

// Missing and null both read as "". Other values are written out as JSON, so an unquoted name 42
// in YAML becomes "42" instead of failing.
std::string Str(const json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return "";
  if (obj[key].is_string()) return obj[key].get<std::string>();
  return obj[key].dump();
}

std::vector<std::string> Strings(const json& v, const std::string& where) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw std::runtime_error(where + ": expected a list");
  // Numbers and booleans are accepted as well, so an argument list may hold 5 without quotes and
  // yields "5".
  for (const json& item : v)
    out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// Calls f with each item and its place, such as "commands[0]", for use in error messages. An
// absent or null list counts as empty.
template <typename F>
void EachItem(const json& root, const char* key, F f) {
  if (!root.contains(key) || root[key].is_null()) return;
  if (!root[key].is_array()) throw std::runtime_error(std::string(key) + ": expected a list");
  int i = 0;
  for (const json& item : root[key]) f(item, std::string(key) + "[" + std::to_string(i++) + "]");
}

// A time in seconds, absent when the key is; never negative.
std::optional<double> Seconds(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  if (!obj[key].is_number() || obj[key].get<double>() < 0) {
    throw std::runtime_error(where + "." + key + ": expected seconds, zero or more");
  }
  return obj[key].get<double>();
}

// Cuts off fractions of a millisecond: 1.2345 seconds give 1234.
int64_t Ms(double seconds) { return static_cast<int64_t>(seconds * 1000); }

ObjectKey Key(const json& item, const std::string& where, bool withKind) {
  std::set<std::string> keys = {"namespace", "name"};
  // Where the kind is fixed by the list itself, a "kind" key is refused as unknown and the
  // returned kind stays empty.
  if (withKind) keys.insert("kind");
  CheckKeys(item, keys, where);
  return {Str(item, "kind"), Str(item, "namespace"), Str(item, "name")};
}

Scenario FromJson(const json& root) {
  Scenario sc;
  // An empty document comes in as null and leaves the defaults in place.
  if (root.is_null()) return sc;
  CheckKeys(root,
            {"commands", "deployments", "featureStores", "invalidJson", "existingNamespaces",
             "missingTables", "missingLogFragments", "jobsNeverComplete", "followNeverEnds",
             "cluster", "deploymentReadyMs", "jobCompleteMs"},
            "scenario");
  EachItem(root, "commands", [&](const json& c, const std::string& where) {
    CheckKeys(c, {"tool", "args", "exitCode", "stdout", "stderr", "sleepSeconds"}, where);
    CommandFault f;
    f.tool = Str(c, "tool");
    if (f.tool.empty()) throw std::runtime_error(where + ": \"tool\" is required");
    if (c.contains("args")) f.args = Strings(c["args"], where + ".args");
    // A value of the wrong type makes the JSON library throw, which ParseScenario reports like the
    // errors thrown here.
    if (c.contains("exitCode")) f.exitCode = c["exitCode"].get<int>();
    f.stdoutText = Str(c, "stdout");
    f.stderrText = Str(c, "stderr");
    if (c.contains("sleepSeconds")) f.sleepSeconds = c["sleepSeconds"].get<double>();
    sc.commands.push_back(f);
  });
  EachItem(root, "deployments", [&](const json& d, const std::string& where) {
    CheckKeys(d, {"namespace", "name", "neverAvailable", "availableAfterQueries"}, where);
    DeploymentFault f;
    f.ns = Str(d, "namespace");
    f.name = Str(d, "name");
    f.neverAvailable = d.value("neverAvailable", false);
    f.availableAfterQueries = d.value("availableAfterQueries", 0);
    sc.deployments.push_back(f);
  });
  EachItem(root, "featureStores", [&](const json& d, const std::string& where) {
    CheckKeys(
        d,
        {"namespace", "name", "falseCondition", "falseFromSeconds", "falseUntilSeconds",
         "conditionsAfterSeconds", "statusNeverFilled", "phaseNeverFilled", "emptyRegistryQueries"},
        where);
    FeatureStoreFault f;
    f.ns = Str(d, "namespace");
    f.name = Str(d, "name");
    f.falseCondition = Str(d, "falseCondition");
    f.falseFromSeconds = Seconds(d, "falseFromSeconds", where).value_or(0);
    f.falseUntilSeconds = Seconds(d, "falseUntilSeconds", where);
    f.conditionsAfterSeconds = Seconds(d, "conditionsAfterSeconds", where);
    // Looks at the key itself, since value_or(0) above hides whether a start was given. A start or
    // an end without a condition would have nothing to act on.
    bool windowed = d.contains("falseFromSeconds") || f.falseUntilSeconds;
    if (windowed && f.falseCondition.empty()) {
      throw std::runtime_error(where + ": a false window needs \"falseCondition\"");
    }
    // Equal times are refused too: the window excludes its end, so one from 5 to 5 would be empty.
    if (f.falseUntilSeconds && *f.falseUntilSeconds <= f.falseFromSeconds) {
      throw std::runtime_error(where +
                               ": \"falseUntilSeconds\" must be later than \"falseFromSeconds\"");
    }
    f.statusNeverFilled = d.value("statusNeverFilled", false);
    f.phaseNeverFilled = d.value("phaseNeverFilled", false);
    f.emptyRegistryQueries = d.value("emptyRegistryQueries", 0);
    sc.featureStores.push_back(f);
  });
  EachItem(root, "invalidJson", [&](const json& d, const std::string& where) {
    ObjectKey k = Key(d, where, true);
    const ResourceType* t = FindByName(k.kind);
    if (t == nullptr) throw std::runtime_error(where + ": unknown kind \"" + k.kind + "\"");
    // Stores the table's spelling, so "deploy" becomes "Deployment". InvalidJson compares kinds
    // exactly and would otherwise miss it.
    k.kind = t->kind;
    sc.invalidJson.push_back(k);
  });
  EachItem(root, "jobsNeverComplete", [&](const json& d, const std::string& where) {
    sc.jobsNeverComplete.push_back(Key(d, where, false));
  });
  EachItem(root, "followNeverEnds", [&](const json& d, const std::string& where) {
    sc.followNeverEnds.push_back(Key(d, where, false));
  });
  if (root.contains("existingNamespaces")) {
    sc.existingNamespaces = Strings(root["existingNamespaces"], "existingNamespaces");
  }
  if (root.contains("missingTables")) {
    sc.missingTables = Strings(root["missingTables"], "missingTables");
  }
  if (root.contains("missingLogFragments")) {
    sc.missingLogFragments = Strings(root["missingLogFragments"], "missingLogFragments");
  }
  if (root.contains("cluster")) sc.cluster = Str(root, "cluster");
  // The value already in the scenario serves as the fallback, so the struct stays the one place
  // for the default timings.
  sc.deploymentReadyMs = root.value("deploymentReadyMs", sc.deploymentReadyMs);
  sc.jobCompleteMs = root.value("jobCompleteMs", sc.jobCompleteMs);
  return sc;
}

}  // namespace

// The window includes its start and excludes its end; without an end it stays open. From 5 to 10
// seconds, the condition is false at 5000 and 9999 ms but not at 4999 or 10000.
bool FeatureStoreFault::ConditionFalseAt(int64_t elapsedMs) const {
  if (falseCondition.empty() || elapsedMs < Ms(falseFromSeconds)) return false;
  return !falseUntilSeconds || elapsedMs < Ms(*falseUntilSeconds);
}

// Gives the latest change that has already happened, so the end is tested before the start. With a
// window from 5 to 10 seconds, 3000 gives 0, 7000 gives 5000 and 12000 gives 10000.
int64_t FeatureStoreFault::ConditionChangedAt(int64_t elapsedMs) const {
  if (falseUntilSeconds && elapsedMs >= Ms(*falseUntilSeconds)) return Ms(*falseUntilSeconds);
  if (elapsedMs >= Ms(falseFromSeconds)) return Ms(falseFromSeconds);
  return 0;
}

// Without a delay the conditions are listed from the beginning; with one, from that very
// millisecond on.
bool FeatureStoreFault::ConditionsListedAt(int64_t elapsedMs) const {
  return !conditionsAfterSeconds || elapsedMs >= Ms(*conditionsAfterSeconds);
}

// The first entry whose arguments are a prefix of the call wins, so narrow entries belong before
// broad ones. "get pods" matches "get pods -n a", and an entry without arguments matches all calls
// of its tool. The result points into this scenario and must not outlive it.
const CommandFault* Scenario::MatchCommand(std::string_view tool,
                                           const std::vector<std::string>& args) const {
  for (const CommandFault& f : commands) {
    // The size test also keeps args[i] within range in the loop below.
    if (f.tool != tool || f.args.size() > args.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < f.args.size() && prefix; ++i) prefix = f.args[i] == args[i];
    if (prefix) return &f;
  }
  return nullptr;
}

// The first match wins, so an entry for one namespace has to precede one that names the same
// Deployment without a namespace. The caller gets a pointer into the list, or null when no fault
// applies.
const DeploymentFault* Scenario::Deployment(std::string_view ns, std::string_view name) const {
  for (const DeploymentFault& f : deployments) {
    if (NsMatches(f.ns, ns) && f.name == name) return &f;
  }
  return nullptr;
}

const FeatureStoreFault* Scenario::FeatureStore(std::string_view ns, std::string_view name) const {
  for (const FeatureStoreFault& f : featureStores) {
    if (NsMatches(f.ns, ns) && f.name == name) return &f;
  }
  return nullptr;
}

// Expects the kind as the type table writes it, "Deployment" and not "deploy".
bool Scenario::InvalidJson(std::string_view kind, std::string_view ns,
                           std::string_view name) const {
  for (const ObjectKey& k : invalidJson) {
    if (k.kind == kind && NsMatches(k.ns, ns) && k.name == name) return true;
  }
  return false;
}

bool Scenario::TableMissing(std::string_view table) const {
  for (const std::string& t : missingTables) {
    if (t == table) return true;
  }
  return false;
}

bool Scenario::JobNeverCompletes(std::string_view ns, std::string_view name) const {
  for (const ObjectKey& k : jobsNeverComplete) {
    if (NsMatches(k.ns, ns) && k.name == name) return true;
  }
  return false;
}

bool Scenario::FollowNeverEnds(std::string_view ns, std::string_view deployment) const {
  for (const ObjectKey& k : followNeverEnds) {
    if (NsMatches(k.ns, ns) && k.name == deployment) return true;
  }
  return false;
}

std::string Scenario::FilterLog(std::string log) const {
  for (const std::string& frag : missingLogFragments) {
    // An empty fragment would be found at each position and erase nothing, so the loop below would
    // not end.
    if (frag.empty()) continue;
    // Continues at the place of the cut, where the following text has moved up, so adjacent copies
    // go as well. Only the fragment is removed; the rest of its line and the line break stay.
    for (size_t pos = log.find(frag); pos != std::string::npos; pos = log.find(frag, pos)) {
      log.erase(pos, frag.size());
    }
  }
  return log;
}

LoadedScenario ParseScenario(std::string_view document) {
  auto [docs, err] = ParseManifests(document);
  if (err) return LoadedScenario::Fail(text::Errorf("scenario: {}", err));
  // Several documents are refused rather than merged or cut down to the first.
  if (docs.size() > 1) {
    return LoadedScenario::Fail(
        text::Errorf("scenario: expected one document, found {}", docs.size()));
  }
  try {
    // No document at all becomes null, which FromJson reads as the default scenario.
    return {FromJson(docs.empty() ? json() : docs[0]), {}};
  } catch (const std::exception& e) {
    return LoadedScenario::Fail(text::Errorf("scenario: {}", e.what()));
  }
}

LoadedScenario LoadScenarioFromEnv() {
  const char* path = std::getenv("WEXEL_SIM_SCENARIO");
  // An unset and an empty variable both mean the default scenario, without an error. A path that
  // cannot be opened is an error, so a mistyped one does not pass as a run without faults.
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path);
  if (!in) return LoadedScenario::Fail(text::Errorf("scenario: cannot read {}", path));
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseScenario(buf.str());
}

}  // namespace sim
