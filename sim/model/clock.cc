#include "sim/model/clock.h"

#include <fmt/format.h>
#include <time.h>

#include "sim/model/cluster.h"

namespace sim {

int64_t WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Iso(int64_t ms) {
  std::string s = Rfc3339(ms);
  s.pop_back();  // the "Z", which comes back after the milliseconds
  return fmt::format("{}.{:03d}Z", s, static_cast<int>(ms % 1000));
}

}  // namespace sim
