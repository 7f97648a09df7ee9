/*
 * Answers commands and logs for simulated containers by composing text from the cluster model.
 * RunInContainer picks a handler from the program, the container and whether a feature store owns
 * the Deployment; ContainerLog and JobLog make a similar split for logs. Most answers come from a
 * store's applied status, read through Applied, with defaults filling whatever is absent. Nothing
 * here changes the cluster, and injected faults enter through cluster.Faults(), which hides
 * registry tables and filters finished logs.
 */
#include "sim/model/workload.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "pkg/text/text.h"
#include "sim/model/table.h"

namespace sim {

using nlohmann::json;

namespace {

// The feature repository every simulated project holds.
struct FeatureView {
  const char* name;
  // Already in the form the ENTITIES column prints, braces and quotes included.
  const char* entities;
  const char* type;
  std::vector<std::pair<const char*, const char*>> features;  // name, data type
};

// The order here is the order of rows in the feature-views and features lists.
const std::vector<FeatureView>& FeatureViews() {
  static const std::vector<FeatureView> views = {
      {"credit_history",
       "{'dob_ssn'}",
       "FeatureView",
       {{"credit_card_due", "Int64"},
        {"mortgage_due", "Int64"},
        {"student_loan_due", "Int64"},
        {"vehicle_loan_due", "Int64"},
        {"hard_pulls", "Int64"},
        {"missed_payments_2y", "Int64"},
        {"missed_payments_1y", "Int64"},
        {"missed_payments_6m", "Int64"},
        {"bankruptcies", "Int64"}}},
      {"zipcode_features",
       "{'zipcode'}",
       "FeatureView",
       {{"city", "String"},
        {"state", "String"},
        {"location_type", "String"},
        {"tax_returns_filed", "Int64"},
        {"population", "Int64"},
        {"total_wages", "Int64"}}},
      {"total_debt_calc", "n/a", "OnDemandFeatureView", {{"total_debt_due", "Float64"}}},
  };
  return views;
}

// Kept in alphabetical order by hand, because Psql prints the tables as they come and does not
// sort.
const std::vector<std::string>& RegistryTables() {
  static const std::vector<std::string> tables = {
      "data_sources",          "entities",
      "feature_services",      "feature_views",
      "managed_infra",         "on_demand_feature_views",
      "permissions",           "projects",
      "saved_datasets",        "stream_feature_views",
      "validation_references", "wexel_metadata"};
  return tables;
}

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

// The reset at the end keeps the colour from running into the text that follows.
std::string Bright(std::string_view s) { return fmt::format("{}{}{}{}", kBold, kGreen, s, kReset); }

// A store whose status has no applied part gives an empty object, so callers can go on reading
// with defaults instead of testing for null.
json Applied(const Object& fs) {
  return fs.body.value("/status/applied"_json_pointer, json::object());
}

// A store entry wins over a file entry. With "dask" as the default, {"file": {}} gives "dask",
// while {"store": {"type": "sql"}} gives "sql". Null holds neither key and so gives the default
// too.
std::string StoreType(const json& persistence, const char* fileDefault) {
  if (persistence.contains("store")) return persistence["store"].value("type", "");
  if (persistence.contains("file")) return persistence["file"].value("type", fileDefault);
  return fileDefault;
}

// For a command that did start and then failed: startError stays empty, which is how a caller
// tells this from a program that could not be run.
ContainerRun Terminated(std::string err, int code) { return {"", std::move(err), code, ""}; }

// True when some running feature store of the namespace keeps its registry in SQL:
// its registry server creates the tables when it starts.
bool RegistryTablesExist(const Cluster& cluster, const std::string& ns) {
  for (const Object* fs : cluster.List(FeatureStoreType(), ns)) {
    // The null default marks a store with no local registry persistence, such as one using a
    // remote registry; it is skipped before its type is looked at.
    json reg = Applied(*fs).value("/services/registry/local/persistence"_json_pointer, json());
    if (reg.is_null() || StoreType(reg, "file") != "sql") continue;
    // The server's Deployment carries the store's name with a prefix, "wexel-local" for "local".
    // It must be available too: a store that is merely applied has made no tables yet.
    const Object* d = cluster.Find(*FindByName("deployment"), ns, "wexel-" + fs->Name());
    if (d != nullptr && cluster.Available(*d)) return true;
  }
  return false;
}

ContainerRun Psql(const Cluster& cluster, const Object& deployment,
                  const std::vector<std::string>& command) {
  // The search covers the whole command, so other options may come before -c. The test for a
  // missing argument has to come before the one that reads it.
  auto c = std::find(command.begin(), command.end(), "-c");
  if (c == command.end() || c + 1 == command.end() || *(c + 1) != "\\dt") {
    return Terminated("psql: error: the simulated server answers only -c \\dt\n", 1);
  }
  std::vector<std::string> tables;
  if (RegistryTablesExist(cluster, deployment.Namespace())) {
    for (const std::string& t : RegistryTables()) {
      // A fault hides single tables, so the list and its row count shrink while the rest still
      // show.
      if (!cluster.Faults().TableMissing(t)) tables.push_back(t);
    }
  }
  // Reached when no SQL registry is running or when faults hide every table. The message goes to
  // the error output, yet the exit status is 0.
  if (tables.empty()) return {"", "Did not find any relations.\n", 0, ""};
  // Starts at 4, the length of the heading "Name"; with every table present,
  // on_demand_feature_views widens the column to 23.
  size_t w = 4;
  for (const std::string& t : tables) w = std::max(w, t.size());
  std::string out = fmt::format("{:^{}}\n", "List of relations", w + 28);
  out += fmt::format(" Schema | {:<{}} | Type  | Owner \n", "Name", w);
  out += fmt::format("--------+-{}-+-------+-------\n", std::string(w, '-'));
  for (const std::string& t : tables)
    out += fmt::format(" public | {:<{}} | table | wexel\n", t, w);
  out += fmt::format("({} rows)\n\n", tables.size());
  return {out, "", 0, ""};
}

ContainerRun WexelCli(const Cluster& cluster, const Object& fs,
                      const std::vector<std::string>& args) {
  // The registry may belong to another store, so whether definitions were applied is asked of its
  // owner, while the project name below comes from the store itself.
  const Object* reg = cluster.RegistryOwner(fs);
  bool applied = reg != nullptr && reg->sim.value("definitionsApplied", false);
  std::string project = Applied(fs).value("wexelProject", "");
  std::string what = args.size() >= 2 ? args[1] : "";
  // args[0] is the program name, so "wexel projects list" has exactly three words. Anything else
  // ends as a usage error with status 2.
  if (args.size() != 3 || args[2] != "list") {
    return Terminated(fmt::format("Usage: wexel [OPTIONS] COMMAND [ARGS]...\nTry 'wexel --help' "
                                  "for help.\n\nError: No such command '{}'.\n",
                                  what),
                      2);
  }
  // Every list pushes its heading first and its rows only once definitions are applied, so before
  // that a valid command succeeds and prints the heading alone.
  std::vector<std::vector<std::string>> rows;
  if (what == "projects") {
    rows.push_back({"NAME", "DESCRIPTION", "TAGS", "OWNER"});
    if (applied) rows.push_back({project, "A project for credit scoring", "{}", ""});
  } else if (what == "feature-views") {
    rows.push_back({"NAME", "ENTITIES", "TYPE"});
    for (const FeatureView& v : FeatureViews()) {
      if (applied) rows.push_back({v.name, v.entities, v.type});
    }
  } else if (what == "entities") {
    rows.push_back({"NAME", "DESCRIPTION", "TYPE"});
    if (applied) {
      rows.push_back({"zipcode", "ZIP code identifier", "ValueType.INT64"});
      rows.push_back({"dob_ssn", "Date of birth and last four digits of SSN", "ValueType.STRING"});
    }
  } else if (what == "data-sources") {
    rows.push_back({"NAME", "CLASS"});
    if (applied) {
      rows.push_back(
          {"Zipcode source", "<class 'wexel.infra.offline_stores.file_source.FileSource'>"});
      rows.push_back(
          {"Credit history", "<class 'wexel.infra.offline_stores.file_source.FileSource'>"});
      rows.push_back({"application_data", "<class 'wexel.data_source.RequestSource'>"});
    }
  } else if (what == "features") {
    rows.push_back({"NAME", "FEATURE VIEW", "DATA TYPE"});
    for (const FeatureView& v : FeatureViews()) {
      // One row per feature, with the view's name repeated: 9 + 6 + 1 = 16 rows below the heading.
      for (const auto& [f, type] : v.features) {
        if (applied) rows.push_back({f, v.name, type});
      }
    }
  } else {
    return Terminated(fmt::format("Usage: wexel {} [OPTIONS] COMMAND [ARGS]...\n\nError: No such "
                                  "command '{}'.\n",
                                  what, what),
                      2);
  }
  return {FormatTable(rows, 2), "", 0, ""};
}

// The lines the operator logged for the faults it played (the controller
// manager's only), in the order they happened: stores are reconciled one
// after another, so they were noted out of order.
std::string OperatorWarnings(const Object& deployment) {
  // Indexing a missing key of a const JSON value is undefined, so the key is tested first.
  if (!deployment.sim.contains("log")) return "";
  std::vector<std::pair<int64_t, std::string>> lines;
  for (const json& entry : deployment.sim["log"]) {
    lines.emplace_back(entry.value("ms", int64_t{0}), entry.value("line", ""));
  }
  // Compares times alone and is stable, so lines with the same millisecond keep the order they
  // were noted in instead of being sorted by text.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [ms, line] : lines) out += line + "\n";
  return out;
}

}  // namespace

// Expects a JSON object, since value() throws on other types; an empty one is fine. With just
// wexelProject "demo" set, the result names project demo, a dask offline store, a sqlite online
// store at its default path and a file registry at registry.db.
std::string FeatureStoreYaml(const json& applied) {
  const json& services = applied.value("services", json::object());
  std::string offline =
      StoreType(services.value("/offlineStore/persistence"_json_pointer, json::object()), "dask");
  json onlineP = services.value("/onlineStore/persistence"_json_pointer, json::object());
  // File persistence means sqlite whatever else it says; its path is picked up below.
  std::string online = onlineP.contains("store") ? StoreType(onlineP, "") : "sqlite";
  std::string out =
      fmt::format("project: {}\nprovider: local\n", applied.value("wexelProject", ""));
  out += fmt::format("offline_store:\n    type: {}\n", offline);
  out += fmt::format("online_store:\n    type: {}\n", online);
  if (online == "sqlite") {
    out += fmt::format("    path: {}\n", onlineP.value("/file/path"_json_pointer,
                                                       std::string("/wexel-data/online_store.db")));
  }
  const json& reg = services.value("registry", json::object());
  // A remote registry takes precedence, and any local settings beside it are ignored.
  if (reg.contains("remote")) {
    out += "registry:\n    registry_type: remote\n";
  } else {
    json p = reg.value("/local/persistence"_json_pointer, json::object());
    if (p.contains("store")) {
      out += fmt::format("registry:\n    registry_type: {}\n    cache_ttl_seconds: 60\n",
                         StoreType(p, ""));
    } else {
      out += fmt::format("registry:\n    registry_type: file\n    path: {}\n",
                         p.value("/file/path"_json_pointer, std::string("registry.db")));
    }
  }
  out += "auth:\n    type: no_auth\nentity_key_serialization_version: 3\n";
  return out;
}

ContainerRun RunInContainer(const Cluster& cluster, const Object& deployment,
                            const std::string& container, const std::vector<std::string>& command) {
  // The conditional yields a temporary string that the reference keeps alive. An empty command
  // thus becomes an empty program name and falls through to the start error at the end.
  const std::string& program = command.empty() ? std::string() : command[0];
  const Object* fs = cluster.OwningFeatureStore(deployment);
  // Any Deployment that no feature store owns answers psql; neither its image nor the container
  // name is checked.
  if (program == "psql" && fs == nullptr) return Psql(cluster, deployment, command);
  if (fs != nullptr && program == "wexel" && container == "online") {
    return WexelCli(cluster, *fs, command);
  }
  // Takes exactly one file argument. The name is compared as written, so an absolute path to the
  // same file is reported as not found.
  if (program == "cat" && command.size() == 2) {
    if (fs != nullptr && container == "online" && command[1] == "feature_store.yaml") {
      return {FeatureStoreYaml(Applied(*fs)), "", 0, ""};
    }
    return Terminated(fmt::format("cat: {}: No such file or directory\n", command[1]), 1);
  }
  // Everything unmatched ends here, including psql in a store's pod and wexel outside the online
  // container. The text goes in startError, the last field, because the command never ran.
  return {"", "", 0,
          fmt::format("error executing command in container: failed to exec in container: "
                      "failed to start exec: OCI runtime exec failed: exec failed: unable to "
                      "start container process: exec: {}: executable file not found in $PATH: "
                      "unknown",
                      text::Quote(program))};
}

std::string ContainerLog(const Cluster& cluster, const Object& deployment,
                         const std::string& container) {
  const Object* fs = cluster.OwningFeatureStore(deployment);
  std::string log;
  if (fs != nullptr && container == "wexel-init") {
    // Reads the spec and not the applied status, unlike the other answers about a store. A git URL
    // selects the cloning lines, with HEAD when no ref is given.
    json spec = fs->body.value("spec", json::object());
    std::string project = spec.value("wexelProject", "");
    std::string url = spec.value("/wexelProjectDir/git/url"_json_pointer, std::string());
    if (!url.empty()) {
      log += fmt::format("Cloning into '/wexel-data/{}'...\n", project);
      log += fmt::format("Checked out {} at {}\n", url,
                         spec.value("/wexelProjectDir/git/ref"_json_pointer, std::string("HEAD")));
    } else {
      log += fmt::format("Creating a new Wexel repository in /wexel-data/{}.\n", project);
    }
    log += "Wexel repo creation complete\n";
  } else if (fs != nullptr) {
    log = fmt::format("[{}] Starting the {} server\n", container, container);
  } else {
    log = fmt::format("{} is ready to accept connections\n", deployment.Name());
    log += OperatorWarnings(deployment);
  }
  // Filtering comes last so that faults act on the complete log, operator warnings included.
  return cluster.Faults().FilterLog(log);
}

std::string JobLog(const Cluster& cluster, const Object& job) {
  const Object* fs = cluster.OwningFeatureStore(job);
  // A Job without an owning store still gets a log, with an empty project name and the sqlite
  // default.
  json applied = fs != nullptr ? Applied(*fs) : json::object();
  std::string project = applied.value("wexelProject", "");
  json onlineP = applied.value("/services/onlineStore/persistence"_json_pointer, json::object());
  std::string online = onlineP.contains("store") ? StoreType(onlineP, "") : "sqlite";
  // Rewrites the timestamp in place, for instance 2027-01-15T08:00:00Z to 2027-01-15
  // 08:00:00+00:00. This relies on the T being at index 10 and on a one-character zone at the end.
  std::string end = Rfc3339(job.createdMs);
  end[10] = ' ';
  end.back() = '+';
  end += "00:00";
  std::string log = fmt::format(
      "No project found in the repository. Using project name {0} defined in "
      "feature_store.yaml\nApplying changes for project {0}\n",
      project);
  log += fmt::format("Deploying infrastructure for {}\n", Bright("credit_history"));
  log += fmt::format("Deploying infrastructure for {}\n", Bright("zipcode_features"));
  log += fmt::format("Materializing {} feature views to {} into the {} online store.\n\n",
                     Bright("2"), Bright(end), Bright(online));
  // These names, the two deploying lines and the "2" above are written out by hand, so a change to
  // the views in FeatureViews must be repeated here. The on-demand view is not materialised.
  for (const char* view : {"credit_history", "zipcode_features"}) {
    log += fmt::format("{} from {} to {}:\n", Bright(view), Bright("1970-01-01 00:00:00+00:00"),
                       Bright(end));
    log += "100%|##########| 28/28 [00:00<00:00, 1021.37it/s]\n";
  }
  return cluster.Faults().FilterLog(log);
}

}  // namespace sim
