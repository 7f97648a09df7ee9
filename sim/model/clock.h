// The simulator's one clock: wall time in milliseconds, since object timestamps
// and the journal outlive any one process (each tool invocation is a process of
// its own, and they must agree on when things happened). The model itself never
// reads it: front ends read it once per request and pass the moment in.
//
// Example:
//   int64_t now = sim::WallMs();
//   cluster.Reconcile(now);
//   journal["time"] = sim::Iso(now);   // "2027-01-15T08:00:00.250Z"
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Milliseconds since the Unix epoch, from the real-time clock.
int64_t WallMs();

// RFC 3339 in UTC with milliseconds, as the journal and request log date entries.
std::string Iso(int64_t ms);

}  // namespace sim
