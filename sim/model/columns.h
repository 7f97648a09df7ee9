// The columns the API server reports for each type, as `kubectl get` prints
// them: the kubectl imitation formats them itself, the API server sends them
// as a Table. Columns of priority 1 are those `-o wide` adds.
//
// Example:
//   sim::Columns(*sim::FindByName("cm")) == {"NAME", "DATA", "AGE"}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

struct Column {
  std::string name;  // as kubectl prints it: "NOMINATED NODE"
  int priority = 0;  // 1: shown with -o wide only
};

// Every column of a type's table, in the server's order.
std::vector<Column> TableColumns(const ResourceType& type);
// The names of the columns printed: priority 0 only, or all of them when `wide`.
std::vector<std::string> Columns(const ResourceType& type, bool wide = false);
// One object's cells, matching Columns(*o.type, wide); ages count up to `nowMs`.
std::vector<std::string> Cells(const Object& o, int64_t nowMs, bool wide = false);

// A pod's STATUS cell as kubectl shows it: the reason of the container or init
// container that holds the pod up ("Init:0/1", "PodInitializing",
// "Completed"), else its phase.
std::string PodStatusReason(const nlohmann::json& pod);

}  // namespace sim
