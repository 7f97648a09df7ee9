// The storage step over a real state directory: what a handler changes is
// there for the next request (and any other front end), and a state that
// cannot be read is a 500 before any handler runs.
#include "sim/apiserver/storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "sim/apiserver/api_fixture.h"
#include "sim/apiserver/encode.h"

namespace sim::api {
namespace {

class StorageStep : public fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    if (HasFatalFailure()) return;
    store_ = std::make_unique<Store>(dir_);
    ASSERT_FALSE(store_->Open());
  }

  bool HasNamespace(Storage& storage, const std::string& name) {
    Result<bool> found = storage.Transact(
        [&](Cluster& c, int64_t) { return c.Find(NamespaceType(), "", name) != nullptr; });
    return found && *found;
  }

  std::unique_ptr<Store> store_;
  Scenario scenario_;
};

TEST_F(StorageStep, SavesWhatTheHandlerChangedForTheNextRequest) {
  Storage first(*store_, scenario_);
  Result<Ok> made = first.Transact([](Cluster& c, int64_t now) {
    c.CreateNamespace("made-here", now);
    return Ok{};
  });
  ASSERT_TRUE(made);
  Storage second(*store_, scenario_);
  EXPECT_TRUE(HasNamespace(second, "made-here"));
  EXPECT_FALSE(HasNamespace(second, "never-made"));

  // A handler's own failure comes back as it is, not wrapped.
  Result<Response> refused =
      second.Transact([](Cluster&, int64_t) -> Result<Response> { return NotFoundPath(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().code, 404);
}

TEST_F(StorageStep, ADamagedStateIsAnInternalErrorAndNoHandlerRuns) {
  std::ofstream(store_->StatePath()) << "{\"objects\": [";
  Storage storage(*store_, scenario_);
  bool ran = false;
  Result<Ok> r = storage.Transact([&](Cluster&, int64_t) {
    ran = true;
    return Ok{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Error().code, 500);
  EXPECT_EQ(r.Error().reason, "InternalError");
  EXPECT_FALSE(r.Error().message.empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sim::api
