// Both front ends over one model: the kubectl imitation and the API server
// (which the real kubectl reads) show the same pods, field for field and cell
// for cell, while the cluster moves, and the same logs and exec refusals.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "sim/apiserver/pod_subresources.h"
#include "sim/apiserver/router.h"
#include "sim/frontend.h"
#include "sim/model/testing/small_cluster.h"

namespace sim::api {
namespace {

using nlohmann::json;

using testing::kRunning;
using testing::kStarting;
using testing::kT0;

class FrontEnds : public ::testing::Test {
 protected:
  Reply Imitation(std::vector<std::string> args, int64_t nowMs) {
    return Kubectl(cluster_, Context{nowMs, nowMs, {}}, args);
  }

  Response Server(const std::string& path, int64_t nowMs, const std::string& accept = "") {
    Request req;
    req.method = "GET";
    req.path = path;
    req.accept = accept;
    cluster_.Reconcile(nowMs);
    return Handle(cluster_, req, nowMs);
  }

  Cluster cluster_ = testing::SmallCluster();
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST_F(FrontEnds, ImitationAndServerShowTheSamePods) {
  struct Moment {
    const char* name;
    int64_t at;
    std::multiset<std::string> phases;
  };
  const std::vector<Moment> moments = {
      {"pods starting, job running", kT0 + 1002, {"Running", "Running", "Pending", "Pending"}},
      {"pods running, job done", kT0 + 60'000, {"Running", "Running", "Running", "Succeeded"}},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    Response listed = Server("/api/v1/pods", m.at);
    ASSERT_EQ(listed.status, 200) << listed.body;
    json served = json::parse(listed.body)["items"];
    Reply got = Imitation({"get", "pods", "-A", "-o", "json"}, m.at);
    ASSERT_EQ(got.code, 0) << got.err;
    json shown = json::parse(got.out)["items"];
    ASSERT_EQ(shown.size(), 4u) << "manager, feature server, postgres, job";
    for (json& item : shown) {
      // A list from the server leaves out each item's own kind and version.
      item.erase("apiVersion");
      item.erase("kind");
    }
    EXPECT_EQ(shown, served);
    std::multiset<std::string> phases;
    for (const json& item : served) phases.insert(item["status"]["phase"].get<std::string>());
    EXPECT_EQ(phases, m.phases);

    // The table the real kubectl prints is the server's cells.
    json table = json::parse(
        Server("/api/v1/pods", m.at, "application/json;as=Table;v=v1;g=meta.k8s.io").body);
    Reply rows = Imitation({"get", "pods", "-A", "--no-headers"}, m.at);
    ASSERT_EQ(table["rows"].size(), shown.size());
    std::istringstream lines(rows.out);
    for (const json& row : table["rows"]) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      // Without -o wide kubectl leaves out the columns of priority 1.
      std::vector<std::string> cells = {row["object"]["metadata"]["namespace"]};
      for (size_t i = 0; i < row["cells"].size(); ++i) {
        if (table["columnDefinitions"][i]["priority"] == 0) cells.push_back(row["cells"][i]);
      }
      EXPECT_EQ(Words(line), cells);
    }
  }
}

// What a refusal says without the frame kubectl sets it in: the reason of an
// "Error from server (Reason): " line ("" for kubectl's own "error: " lines) and
// the words the server's Status message holds.
struct Refusal {
  std::string reason;
  std::string message;
};

Refusal Unframed(const std::string& stderrText) {
  std::string line = stderrText.substr(0, stderrText.find('\n'));
  // Exec's refusals come back as the failed upgrade's or the error channel's.
  for (const char* frame :
       {"error: unable to upgrade connection: ", "error: Internal error occurred: ", "error: "}) {
    if (line.starts_with(frame)) return {"", line.substr(std::string_view(frame).size())};
  }
  const std::string server = "Error from server (";
  size_t close = line.find("): ");
  if (!line.starts_with(server) || close == std::string::npos) return {"?", line};
  return {line.substr(server.size(), close - server.size()), line.substr(close + 3)};
}

std::string PodName(const Cluster& c, const char* type, const char* owner) {
  return testing::PodIn(c, type, owner).Name();
}

// One request to both: the imitation's text or refusal against the server's
// answer, for logs as the real kubectl asks them (it names the container it
// picked, and passes --limit-bytes and --previous on as parameters).
TEST_F(FrontEnds, ImitationAndServerGiveTheSameLogs) {
  struct Case {
    const char* name;
    int64_t at;
    const char* type;
    const char* owner;
    std::vector<std::pair<std::string, std::string>> options;  // kubectl flag, parameter
    bool refused = false;
  } cases[] = {
      {"running Job, its log so far", kStarting, "job", "once", {}},
      {"succeeded Job, its whole log", kRunning, "job", "once", {{"-c", "container=cronjob"}}},
      {"running pod, a container",
       kRunning,
       "deployment",
       "wexel-local",
       {{"-c", "container=online"}}},
      {"running pod, its init container",
       kRunning,
       "deployment",
       "wexel-local",
       {{"-c", "container=wexel-init"}}},
      {"one-container pod, none named", kRunning, "deployment", "postgres", {}},
      {"first bytes only",
       kRunning,
       "deployment",
       "wexel-local",
       {{"-c", "container=online"}, {"--limit-bytes=12", "limitBytes=12"}}},
      {"pod still starting",
       kStarting,
       "deployment",
       "wexel-local",
       {{"-c", "container=online"}},
       true},
      {"a container the pod lacks",
       kStarting,
       "deployment",
       "wexel-local",
       {{"-c", "container=nope"}},
       true},
      {"another pod's container",
       kRunning,
       "deployment",
       "postgres",
       {{"-c", "container=online"}},
       true},
      {"a previous instance",
       kRunning,
       "deployment",
       "wexel-local",
       {{"-c", "container=online"}, {"--previous", "previous=true"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = testing::SmallCluster();  // the cluster's time only moves on
    cluster_.Reconcile(c.at);
    std::string pod = PodName(cluster_, c.type, c.owner);
    std::vector<std::string> args = {"logs", "-n", "a", pod};
    Request req;
    req.method = "GET";
    req.path = "/api/v1/namespaces/a/pods/" + pod + "/log";
    for (const auto& [flag, param] : c.options) {
      std::string value = param.substr(param.find('=') + 1);
      args.push_back(flag);
      if (flag == "-c") args.push_back(value);
      req.query.emplace(param.substr(0, param.find('=')), value);
    }
    Reply shown = Imitation(args, c.at);
    Response served = Handle(cluster_, req, c.at);
    if (!c.refused) {
      ASSERT_EQ(shown.code, 0) << shown.err;
      ASSERT_EQ(served.status, 200) << served.body;
      EXPECT_FALSE(shown.out.empty());
      EXPECT_EQ(shown.out, served.body);
      continue;
    }
    EXPECT_NE(shown.code, 0);
    json status = json::parse(served.body);
    Refusal refusal = Unframed(shown.err);
    EXPECT_EQ(refusal.message, status["message"]) << shown.err;
    if (!refusal.reason.empty()) {
      EXPECT_EQ(refusal.reason, status["reason"]);
    }
  }
}

// Exec: what a command gives, or the same reason for running nothing, whichever
// front end is asked.
TEST_F(FrontEnds, ImitationAndServerRunOrRefuseExecAlike) {
  const std::vector<std::string> cat = {"cat", "feature_store.yaml"};
  struct Case {
    const char* name;
    int64_t at;
    const char* type;
    const char* owner;
    const char* container;
    std::vector<std::string> command;
    bool refused = false;
  } cases[] = {
      {"a command that answers", kRunning, "deployment", "wexel-local", "online", cat},
      {"a command that fails", kRunning, "deployment", "wexel-local", "wexel-init", cat},
      {"a program the container lacks", kRunning, "deployment", "wexel-local", "ui", {"ls"}},
      {"no command", kRunning, "deployment", "wexel-local", "online", {}, true},
      {"pod still starting", kStarting, "deployment", "wexel-local", "online", cat, true},
      {"another pod's container", kRunning, "deployment", "postgres", "online", cat, true},
      {"a Job's pod", kRunning, "job", "once", "cronjob", cat, true},
      {"a running Job's pod, a container it lacks", kStarting, "job", "once", "nope", cat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = testing::SmallCluster();  // the cluster's time only moves on
    cluster_.Reconcile(c.at);
    std::string pod = PodName(cluster_, c.type, c.owner);
    std::vector<std::string> args = {"exec", "-n", "a", pod, "-c", c.container};
    Request req;
    req.method = "POST";
    req.path = "/api/v1/namespaces/a/pods/" + pod + "/exec";
    req.query.emplace("container", c.container);
    if (!c.command.empty()) args.push_back("--");
    for (const std::string& word : c.command) {
      args.push_back(word);
      req.query.emplace("command", word);
    }
    Reply shown = Imitation(args, c.at);
    Result<ExecAnswer> served = Exec(cluster_, req, ParseRoute(req.path));
    if (c.refused) {
      ASSERT_FALSE(served) << served->out;
      EXPECT_NE(shown.code, 0);
      Refusal refusal = Unframed(shown.err);
      EXPECT_EQ(refusal.message, served.Error().message) << shown.err;
      if (!refusal.reason.empty()) {
        EXPECT_EQ(refusal.reason, served.Error().reason);
      }
      continue;
    }
    ASSERT_TRUE(served) << served.Error().message;
    if (!served->failure.empty()) {
      EXPECT_EQ(Unframed(shown.err).message, served->failure);
      continue;
    }
    EXPECT_EQ(shown.code, served->code);
    EXPECT_EQ(shown.out, served->out);
    // kubectl adds the exit status under what the command wrote.
    EXPECT_TRUE(shown.err.starts_with(served->err)) << shown.err;
  }
}

}  // namespace
}  // namespace sim::api
