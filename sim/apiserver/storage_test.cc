// The storage step over a real state directory: what a handler changes is
// there for the next request (and any other front end), and a state that
// cannot be read is a 500 before any handler runs.
#include "sim/apiserver/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim/apiserver/api_fixture.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/watch.h"

namespace sim::api {
namespace {

using nlohmann::json;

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

TEST_F(StorageStep, ReadsTheFileAgainOnlyWhenAnotherProcessWroteIt) {
  Storage server(*store_, scenario_);
  ASSERT_FALSE(HasNamespace(server, "other"));
  // Another front end, with a lock of its own, writes while the server keeps its copy.
  Store other(dir_);
  ASSERT_FALSE(other.Open());
  Storage tool(other, scenario_);
  ASSERT_TRUE(tool.Transact([](Cluster& c, int64_t now) {
    c.CreateNamespace("other", now);
    return Ok{};
  }));
  EXPECT_TRUE(HasNamespace(server, "other")) << "the new stamp is noticed";
  // Left alone, the file is neither read nor rewritten: its stamp stays.
  StateStamp before = store_->Stamp();
  EXPECT_TRUE(HasNamespace(server, "other"));
  EXPECT_EQ(store_->Stamp(), before);
}

// A write is skipped only when nothing changed: changes that take no new
// resourceVersion must reach the file as well.
TEST_F(StorageStep, ChangesWithoutANewVersionAreSavedToo) {
  struct Case {
    const char* what;
    std::function<void(Cluster&)> change;
    std::function<bool(const Cluster&)> seen;
  };
  std::vector<Case> cases = {
      {"an image built", [](Cluster& c) { c.BuildImage("img:1"); },
       [](const Cluster& c) { return c.HasImage("img:1"); }},
      {"an image loaded into kind", [](Cluster& c) { c.LoadImage("img:1"); },
       [](const Cluster& c) { return c.ImageLoaded("img:1"); }},
  };
  Storage server(*store_, scenario_);
  for (const Case& c : cases) {
    ASSERT_TRUE(server.Transact([&](Cluster& cl, int64_t) {
      c.change(cl);
      return Ok{};
    }));
    Store other(dir_);
    ASSERT_FALSE(other.Open());
    Cluster fresh(scenario_);
    ASSERT_FALSE(LoadCluster(other, scenario_, fresh));
    EXPECT_TRUE(c.seen(fresh)) << c.what << " never reached the file";
  }
}

// Streams wait on Changed(): a saved change wakes them, a read does not; a
// save by another process is noticed, and the model's next moment is known.
TEST_F(StorageStep, WakesStreamsForChangesOnlyAndKnowsTheNextMoment) {
  Storage server(*store_, scenario_);
  auto read = [&] { return HasNamespace(server, "default"); };
  ASSERT_TRUE(read());
  Notifier::Waiter waiter(server.Changed());
  ASSERT_TRUE(read());
  EXPECT_EQ(waiter.Wait(-1, 0, 0), Notifier::Woke::kTimeout) << "woken by a read";
  EXPECT_FALSE(server.NextChangeMs());

  int64_t created = 0;
  ASSERT_TRUE(server.Transact([&](Cluster& c, int64_t now) {
    created = now;
    json d = {{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", "web"}}},
              {"spec", {{"template", {{"spec", {{"containers", {{{"name", "w"}}}}}}}}}}};
    return !c.Apply(d, "default", now).IsRefused();
  }));
  EXPECT_EQ(waiter.Wait(-1, 0, 0), Notifier::Woke::kNotified) << "not woken by a write";
  EXPECT_EQ(server.NextChangeMs(), created + scenario_.deploymentReadyMs);
  EXPECT_FALSE(server.FileChanged()) << "its own save";

  Store other(dir_);
  ASSERT_FALSE(other.Open());
  Storage tool(other, scenario_);
  ASSERT_TRUE(tool.Transact([](Cluster& c, int64_t now) { return c.CreateNamespace("x", now); }));
  EXPECT_TRUE(server.FileChanged());
  ASSERT_TRUE(read());
  EXPECT_EQ(waiter.Wait(-1, 0, 0), Notifier::Woke::kNotified) << "another process's save";
  EXPECT_FALSE(server.FileChanged());
}

TEST_F(StorageStep, AHandlerThatThrowsFailsOnItsOwnThreadAndFreesTheLock) {
  Storage server(*store_, scenario_);
  EXPECT_THROW(
      (void)server.Transact([](Cluster&, int64_t) -> Ok { throw std::runtime_error("boom"); }),
      std::runtime_error);
  int fd = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the state lock was kept";
  ::close(fd);
  EXPECT_TRUE(HasNamespace(server, "default"));
}

// 32 writers at once, another process writing beside them, and one watch
// polling through it all: every write lands and the watch hears each one
// once, in version order; a read waits for no more than its turn.
TEST_F(StorageStep, ManyWritersLoseNothingAndTheWatchSeesEveryWriteInOrder) {
  constexpr int kWriters = 32;
  constexpr int kEach = 10;
  Storage server(*store_, scenario_);
  ASSERT_TRUE(server.Transact([](Cluster& c, int64_t now) {
    c.CreateNamespace("load", now);
    return Ok{};
  }));
  Request req;
  req.method = "GET";
  req.path = "/api/v1/namespaces/load/configmaps";
  req.query = {{"watch", "true"}};
  Result<Watch> w = server.Transact([&](Cluster& c, int64_t) {
    Result<Watch> started = StartWatch(c, req, ParseRoute(req.path), &server.Changes());
    if (started) started->since = c.Version();
    return started;
  });
  ASSERT_TRUE(w) << w.Error().message;

  std::atomic<int> failed{0};
  auto write = [&](Storage& s, const std::string& name) {
    Result<bool> ok = s.Transact([&](Cluster& c, int64_t now) {
      json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}};
      return !c.Apply(cm, "load", now).IsRefused();
    });
    if (!ok || !*ok) ++failed;
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) write(server, fmt::format("w{}-{}", i, j));
    });
  }
  std::thread outsider([&] {
    Store other(dir_);
    if (other.Open()) return ++failed, void();
    Storage tool(other, scenario_);
    for (int j = 0; j < kEach; ++j) write(tool, fmt::format("outside-{}", j));
  });
  std::vector<json> events;
  std::atomic<bool> writing{true};
  std::thread watcher([&] {
    while (writing) {
      auto lines = server.Transact([&](Cluster& c, int64_t) { return WatchEvents(c, *w); });
      if (lines) {
        for (const std::string& l : *lines) events.push_back(json::parse(l));
      }
    }
  });
  std::chrono::steady_clock::duration slowestRead{};
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(HasNamespace(server, "load"));
    slowestRead = std::max(slowestRead, std::chrono::steady_clock::now() - t0);
  }
  for (std::thread& t : writers) t.join();
  outsider.join();
  writing = false;
  watcher.join();
  auto rest = server.Transact([&](Cluster& c, int64_t) { return WatchEvents(c, *w); });
  ASSERT_TRUE(rest);
  for (const std::string& l : *rest) events.push_back(json::parse(l));

  EXPECT_EQ(failed, 0);
  size_t stored = 0;
  ASSERT_TRUE(server.Transact([&](Cluster& c, int64_t) {
    // The writers' own, not the one the namespace holds from its start.
    for (const Object* o : c.List(*FindByName("configmap"), "load")) {
      stored += o->Name() != "kube-root-ca.crt" ? 1 : 0;
    }
    return Ok{};
  }));
  EXPECT_EQ(stored, size_t{(kWriters + 1) * kEach}) << "a write was lost";
  std::set<std::string> names;
  int64_t last = 0;
  for (const json& e : events) {
    EXPECT_EQ(e["type"], "ADDED");
    names.insert(e["object"]["metadata"]["name"].get<std::string>());
    int64_t v = std::stoll(e["object"]["metadata"]["resourceVersion"].get<std::string>());
    EXPECT_GT(v, last) << "an event out of version order, or twice";
    last = v;
  }
  EXPECT_EQ(events.size(), stored);
  EXPECT_EQ(names.size(), stored) << "an event was lost";
  // Generous: a read waits for the writes queued before it, each a small file write.
  EXPECT_LT(slowestRead, std::chrono::seconds(1));
}

}  // namespace
}  // namespace sim::api
