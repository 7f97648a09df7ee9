// Pods of Deployments and Jobs, their logs and exec.
#include "sim/apiserver/pod_subresources.h"

#include <gtest/gtest.h>

#include "sim/apiserver/api_fixture.h"
#include "sim/apiserver/encode.h"

namespace sim::api {
namespace {

using fixture::Api;
using nlohmann::json;

// Takes a Deployment's pod from Pending to Running and runs commands in it, then finds a Job's pod
// through its selector and reads its log. Time moves only where the test adds to now_.
TEST_F(Api, DeploymentsAndJobsHavePodsWithLogsAndExec) {
  StartDeployment(
      R"({"metadata":{"name":"postgres"},"spec":{"selector":{"matchLabels":{"app":"pg"}},
        "template":{"metadata":{"labels":{"app":"pg"}},"spec":{"containers":[{"name":"postgres","image":"pg"}]}}}})");
  // %3D is an encoded equals sign, so the selector arrives as app=pg.
  json pods = Body(Do("GET", "/api/v1/namespaces/a/pods?labelSelector=app%3Dpg"));
  ASSERT_EQ(pods["items"].size(), 1u);
  json pod = pods["items"][0];
  std::string name = pod["metadata"]["name"];
  // The pod's owner is the ReplicaSet between it and the Deployment, as on a real cluster.
  EXPECT_EQ(pod["metadata"]["ownerReferences"][0]["kind"], "ReplicaSet");
  EXPECT_EQ(pod["status"]["phase"], "Pending");

  Request exec;
  exec.method = "POST";
  exec.path = "/api/v1/namespaces/a/pods/" + name + "/exec";
  // The repeated key forms the argument list psql, -c, \dt, so the order of these entries matters.
  exec.query = {
      {"command", "psql"}, {"command", "-c"}, {"command", "\\dt"}, {"container", "postgres"}};
  // Exec is called directly because its result is a struct and not an encoded response. The pod is
  // still Pending, so the container counts as not started.
  Result<ExecAnswer> early = Exec(cluster_, exec, ParseRoute(exec.path));
  ASSERT_FALSE(early);
  EXPECT_EQ(Body(Encode(early.Error()))["message"], "container not found (\"postgres\")");

  // Two seconds and a Reconcile bring the pod to Running. The same exec request is then sent
  // again, so the changed outcome comes from the pod's state alone.
  now_ += 2000;
  cluster_.Reconcile(now_);
  EXPECT_EQ(Body(Do("GET", "/api/v1/namespaces/a/pods/" + name))["status"]["phase"], "Running");
  Result<ExecAnswer> run = Exec(cluster_, exec, ParseRoute(exec.path));
  ASSERT_TRUE(run) << run.Error().message;
  EXPECT_EQ(run->err, "Did not find any relations.\n");
  exec.query = {{"command", "cat"}, {"command", "nope"}, {"container", "postgres"}};
  Result<ExecAnswer> failed = Exec(cluster_, exec, ParseRoute(exec.path));
  // cat fails inside the container, yet the Result holds an answer: exit code and error text are
  // part of it. The unknown container below is different, since there the request itself is
  // refused.
  ASSERT_TRUE(failed) << failed.Error().message;
  EXPECT_EQ(failed->code, 1);
  EXPECT_EQ(failed->err, "cat: nope: No such file or directory\n");
  exec.query = {{"command", "ls"}, {"container", "nope"}};
  Result<ExecAnswer> refused = Exec(cluster_, exec, ParseRoute(exec.path));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().code, 400);

  // A Job made from a CronJob: its pod carries the job's labels, its selector finds it.
  Do("POST", "/apis/batch/v1/namespaces/a/cronjobs",
     R"({"metadata":{"name":"cj"},"spec":{"schedule":"@yearly","jobTemplate":{"spec":{"template":{"spec":{
        "containers":[{"name":"run","image":"x"}],"restartPolicy":"Never"}}}}}})");
  // The manifest gives no selector, so the one read back below was filled in by the server.
  Response job = Do(
      "POST", "/apis/batch/v1/namespaces/a/jobs",
      R"({"metadata":{"name":"j","ownerReferences":[{"apiVersion":"batch/v1","kind":"CronJob","name":"cj","uid":"u"}]},
                        "spec":{"template":{"spec":{"containers":[{"name":"run","image":"x"}]}}}})");
  ASSERT_EQ(job.status, 201) << job.body;
  json sel = Body(job)["spec"]["selector"]["matchLabels"];
  // Uses the labels the server returned instead of fixed ones. The equals sign is encoded because
  // it stands inside a query value.
  std::string query;
  for (auto it = sel.begin(); it != sel.end(); ++it)
    query += it.key() + "%3D" + it.value().get<std::string>();
  json jobPods = Body(Do("GET", "/api/v1/namespaces/a/pods?labelSelector=" + query));
  ASSERT_EQ(jobPods["items"].size(), 1u);
  EXPECT_EQ(jobPods["items"][0]["metadata"]["labels"]["job-name"], "j");
  now_ += 1000;
  // Checks only status and media type, because this part is about reaching the log by the pod's
  // name.
  Response log = Do("GET", "/api/v1/namespaces/a/pods/" +
                               jobPods["items"][0]["metadata"]["name"].get<std::string>() +
                               "/log?container=run");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.contentType, "text/plain");
}

// What `kubectl logs` sends besides the container: limitBytes, tailLines and
// previous, each with the errors a real server gives.
TEST_F(Api, LogsTakeTheClientsOptions) {
  // The pod has an init container as well as a regular one. Each request names the init container,
  // so the choice of a default plays no part here.
  StartDeployment(
      R"({"metadata":{"name":"fs"},"spec":{"selector":{"matchLabels":{"app":"fs"}},
        "template":{"metadata":{"labels":{"app":"fs"}},"spec":{
        "initContainers":[{"name":"wexel-init","image":"fs"}],
        "containers":[{"name":"online","image":"fs"}]}}}})");
  now_ += 2000;
  std::string pod = Body(Do("GET", "/api/v1/namespaces/a/pods"))["items"][0]["metadata"]["name"];
  std::string base = "/api/v1/namespaces/a/pods/" + pod + "/log?container=wexel-init";
  // The expected texts below are cut from this full log, so the test doesn't depend on its
  // wording. More than 20 bytes make sure that limitBytes=10 really shortens it.
  Response whole = Do("GET", base);
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_GT(whole.body.size(), 20u);
  ASSERT_EQ(whole.body.back(), '\n');
  // The search starts at size - 2 to step over the final newline. For "ab\ncd\n" it starts at 4,
  // finds the newline at 2 and yields "cd\n". With a single line, rfind returns npos, which plus 1
  // wraps to 0 and takes the whole log.
  std::string lastLine = whole.body.substr(whole.body.rfind('\n', whole.body.size() - 2) + 1);
  struct Case {
    const char* query;
    int status;
    std::string body;  // for 200: the text; else the Status message
  };
  // Values far above the log's size must return all of it. The row with both options shows that
  // the byte limit counts from the start of the tail, not of the log. The last rows separate a
  // number out of range (422) from text that is no number (400).
  const std::vector<Case> cases = {
      {"&limitBytes=10", 200, whole.body.substr(0, 10)},
      {"&limitBytes=100000", 200, whole.body},
      {"&tailLines=1", 200, lastLine},
      {"&tailLines=0", 200, ""},
      {"&tailLines=100000", 200, whole.body},
      {"&tailLines=1&limitBytes=3", 200, lastLine.substr(0, 3)},
      {"&previous=true", 400,
       "previous terminated container \"wexel-init\" in pod \"" + pod + "\" not found"},
      {"&limitBytes=0", 422,
       "PodLogOptions \"\" is invalid: limitBytes: Invalid value: 0: must be greater than 0"},
      {"&tailLines=-1", 422,
       "PodLogOptions \"\" is invalid: tailLines: Invalid value: -1: must be greater than or "
       "equal to 0"},
      {"&limitBytes=ten", 400, "invalid value \"ten\" for limitBytes"},
  };
  for (const Case& c : cases) {
    // Names the query in a failure message, and the EXPECT checks let the remaining rows run after
    // one fails.
    SCOPED_TRACE(c.query);
    Response r = Do("GET", base + c.query);
    EXPECT_EQ(r.status, c.status);
    // A good answer is the raw log text, while an error is a JSON Status whose message is
    // compared.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(Body(r)["message"], c.body);
    }
  }
}

}  // namespace
}  // namespace sim::api
