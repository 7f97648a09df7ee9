/*
 * Turns a list of served objects into one Table document: the resource type gives the column
 * definitions, then the objects become rows in the order given, each with its cells and as much of
 * the object as includeObject asks for.
 */
#include "sim/apiserver/tables.h"

#include <string>

#include "sim/model/columns.h"

namespace sim::api {

using nlohmann::json;

bool WantsTable(const Request& req) { return req.accept.find("as=Table") != std::string::npos; }

json TableOf(const Request& req, const ResourceType& type, const std::vector<Served>& objects,
             const Cluster& cluster, int64_t nowMs) {
  std::string include = req.Query("includeObject", "Metadata");
  json cols = json::array();
  for (const Column& c : TableColumns(type)) {
    cols.push_back({{"name", c.name},
                    {"type", "string"},
                    {"format", c.name == "NAME" ? "name" : ""},
                    {"description", ""},
                    {"priority", c.priority}});
  }
  json rows = json::array();
  for (const Served& s : objects) {
    json row = {{"cells", Cells(s.AsObject(), nowMs, true)}};
    if (include == "Object") {
      row["object"] = s.body;
    } else if (include != "None") {
      // Every value but Object and None ends up here, so an unknown one gives metadata too. The
      // body is read through a const reference, where operator[] cannot add a missing key, so it
      // must hold metadata.
      row["object"] = {{"kind", "PartialObjectMetadata"},
                       {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", s.body["metadata"]}};
    }
    rows.push_back(std::move(row));
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", std::to_string(cluster.Version())}}},
          {"columnDefinitions", cols},
          {"rows", rows}};
}

}  // namespace sim::api
