/*
 * Starts from an empty cluster and returns to one if decoding fails, so errors leave no old or
 * partial contents.
 */
#include "sim/model/state.h"

namespace sim {

text::Error LoadCluster(const Store& store, const Scenario& scenario, Cluster& into) {
  into = Cluster(scenario);
  auto [state, err] = store.Load();
  if (err) return err;
  if (state.is_null()) return {};
  if (text::Error bad = Cluster::FromJson(std::move(state), into)) {
    into = Cluster(scenario);
    return bad;
  }
  return {};
}

}  // namespace sim
