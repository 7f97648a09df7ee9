// The columns the API server reports for each type, as `kubectl get` prints
// them: the kubectl imitation formats them itself, the API server sends them
// as a Table.
//
// Example:
//   sim::Columns(*sim::FindByName("cm")) == {"NAME", "DATA", "AGE"}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

std::vector<std::string> Columns(const ResourceType& type);
// One object's cells, matching Columns(*o.type); ages count up to `nowMs`.
std::vector<std::string> Cells(const Object& o, int64_t nowMs);

}  // namespace sim
