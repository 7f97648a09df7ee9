// Prints, in seconds, the least time a passing run can take: the waits the
// suite holds fixed in code, which no cluster however fast can shorten.
#include <fmt/format.h>

#include <chrono>

#include "test/utils/operator_under_test.h"

int main() {
  using namespace utils;
  // First availability checks: the controller manager; the default store in
  // spec 1; the default and the remote store in spec 2; postgres, redis and the
  // feature store in spec 3.
  constexpr int kDeploymentWaits = 7;
  // One conditions query per validated store: spec 1 once, spec 2 twice.
  constexpr int kConditionDelays = 3;
  auto floor = kDeploymentWaits * kDeploymentPollInterval + kConditionDelays * kConditionsDelay;
  fmt::print("{:.3f}\n", std::chrono::duration<double>(floor).count());
}
