#include "sim/model/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/model/clock.h"

namespace sim {
namespace {

constexpr int64_t kT0 = 1'800'000'000'000;

// What every front end finds in the state directory before it answers.
TEST(LoadCluster, GivesTheSavedClusterAnEmptyOneOrTheReasonItCannot) {
  Cluster saved{Scenario{}};
  saved.Seed(kT0);
  saved.CreateNamespace("demo", kT0);
  struct Case {
    const char* name;
    const char* state;  // null: no state file
    std::string wantErr;
    size_t namespaces;
  } cases[] = {
      {"no state yet", nullptr, "", 0},
      {"a saved cluster", "", "", 5},
      {"not JSON", "{\"objects\": [", "is not valid JSON (run `wexel-sim reset`)", 0},
      {"JSON of another shape", "{\"objects\": 3}", "state: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path home = std::filesystem::path(::testing::TempDir()) / "load_cluster";
    std::filesystem::remove_all(home);
    Store store(home.string());
    ASSERT_FALSE(store.Open());
    if (c.state != nullptr) {
      std::ofstream(store.StatePath()) << (*c.state == '\0' ? saved.Dump() : c.state);
    }
    // Whatever `into` held before is gone, even when loading fails.
    Cluster into = saved;
    text::Error err = LoadCluster(store, Scenario{}, into);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.wantErr), std::string::npos) << err.Message();
    }
    EXPECT_EQ(into.List(*FindByName("namespace"), "").size(), c.namespaces);
  }
}

// The request log never holds much more than its limit: at the limit it moves
// to one previous file, replacing the one before, and a new log starts.
TEST(Store, RequestLogRotatesToOnePreviousFile) {
  std::filesystem::path home = std::filesystem::path(::testing::TempDir()) / "request_log";
  std::filesystem::remove_all(home);
  Store store(home.string());
  ASSERT_FALSE(store.Open());
  const size_t limit = 100;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(store.AppendRequest({{"n", i}, {"pad", std::string(20, 'x')}}, limit));
    EXPECT_LT(std::filesystem::file_size(store.RequestsPath()), limit + 40) << i;
  }
  std::string previous = store.RequestsPath() + ".1";
  ASSERT_TRUE(std::filesystem::exists(previous));
  EXPECT_LT(std::filesystem::file_size(previous), limit + 40);
  std::string now = store.ReadRequests();
  EXPECT_NE(now.find(R"("n":19)"), std::string::npos) << now;
  EXPECT_EQ(now.find(R"("n":0,)"), std::string::npos) << now;
  EXPECT_FALSE(std::filesystem::exists(store.RequestsPath() + ".2"));
}

TEST(Iso, DatesToTheMillisecondInUtc) {
  EXPECT_EQ(Iso(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(Iso(kT0 + 7), "2027-01-15T08:00:00.007Z");
  EXPECT_EQ(Iso(kT0 + 999), "2027-01-15T08:00:00.999Z");
}

}  // namespace
}  // namespace sim
