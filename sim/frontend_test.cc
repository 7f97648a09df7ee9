// The wexel-sim binary under its tool names, run as the suite runs it: exact
// outputs, errors and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sim/testing/fixture.h"

namespace sim {
namespace {

using nlohmann::json;
using testing::Outcome;
using testing::SimHome;

using testing::Answers;
using testing::kTestdata;
using testing::Sim;
using testing::Uncoloured;

// The resource's full name, plural plus API group. Kubectl also takes the short name "wexel",
// which several queries below use instead.
const std::string kFs = "featurestores.wexel.dev";

// The steps share one home and build on each other: the second create must find "a" still there
// from an earlier process, and the second delete must find it gone. Reordering them changes the
// expected answers.
TEST_F(Sim, NamespacesAnswerLikeKubectl) {
  EXPECT_TRUE(Answers(Run("kubectl", {"create", "ns", "a"}), 0, "namespace/a created\n", ""));
  EXPECT_TRUE(Answers(Run("kubectl", {"create", "ns", "a"}), 1, "",
                      "Error from server (AlreadyExists): namespaces \"a\" already exists\n"));
  // A delete puts the name in quotes after the kind, where a create joins the two with a slash.
  // Both forms are compared to the byte.
  EXPECT_TRUE(Answers(Run("kubectl", {"delete", "ns", "a", "--timeout=180s"}), 0,
                      "namespace \"a\" deleted\n", ""));
  EXPECT_TRUE(Answers(Run("kubectl", {"delete", "ns", "a", "--timeout=180s"}), 1, "",
                      "Error from server (NotFound): namespaces \"a\" not found\n"));
  // Asked for by the short name "sa", the refusal still uses the plural. Kinds outside the core
  // group add it, as "deployments.apps" does in the next check.
  EXPECT_TRUE(Answers(Run("kubectl", {"get", "sa", "x", "-n", "default"}), 1, "",
                      "Error from server (NotFound): serviceaccounts \"x\" not found\n"));
  EXPECT_TRUE(Answers(Run("kubectl", {"get", "deployment", "x", "-n", "default", "-o", "json"}), 1,
                      "", "Error from server (NotFound): deployments.apps \"x\" not found\n"));
  // An empty list is no failure: the status is 0, stdout stays empty and the note goes to stderr,
  // so a caller that captures stdout sees nothing.
  EXPECT_TRUE(Answers(Run("kubectl", {"get", "secrets", "-n", "default"}), 0, "",
                      "No resources found in default namespace.\n"));
}

TEST_F(Sim, FeatureStoresAreUnknownUntilTheCrdIsInstalled) {
  // The refusal keeps just the part before the first dot of the name asked for, while the alias in
  // the next check comes back as typed.
  EXPECT_TRUE(Answers(Run("kubectl", {"get", kFs, "x", "-n", "default"}), 1, "",
                      "error: the server doesn't have a resource type \"featurestores\"\n"));
  EXPECT_TRUE(Answers(
      Run("kubectl", {"get", "wexel", "x", "-n", "default", "-o", "jsonpath={.status.phase}"}), 1,
      "", "error: the server doesn't have a resource type \"wexel\"\n"));
  std::string file = kTestdata + "/local_featurestore.yaml";
  // Apply fails in another way than get, as it looks up the kind and version written in the
  // manifest. The message repeats the path given to -f, hence the expected text is built from the
  // same variable.
  EXPECT_TRUE(Answers(
      Run("kubectl", {"apply", "-f", file, "-n", "default"}), 1, "",
      "error: resource mapping not found for name: \"sample\" namespace: \"default\" from \"" +
          file +
          "\": no matches for kind \"FeatureStore\" in version \"wexel.dev/v1\"\nensure CRDs are "
          "installed first\n"));
  // Make prints its recipe line first and the output of the kubectl in that recipe after it, both
  // on stdout.
  EXPECT_TRUE(Answers(Run("make", {"install"}), 0,
                      "bin/kustomize build config/crd | kubectl apply -f -\n"
                      "customresourcedefinition.apiextensions.k8s.io/featurestores.wexel.dev "
                      "created\n",
                      ""));
  // The same command that was refused above. Only the install lies between the two, so the CRD
  // must be what made the difference, and it must have outlived the make process.
  EXPECT_TRUE(Answers(Run("kubectl", {"apply", "-f", file, "-n", "default"}), 0,
                      "featurestore.wexel.dev/sample created\n", ""));
}

// The steps walk an image's path: refused while it is not built, built, refused for a cluster
// without nodes, then loaded. Each refusal depends on how far the image has come.
TEST_F(Sim, ImagesMustBeBuiltAndLoadedIntoTheNamedCluster) {
  EXPECT_TRUE(Answers(Run("docker", {"image", "tag", "wexeldev/feature-server:dev", "x:1"}), 1, "",
                      "Error response from daemon: No such image: wexeldev/feature-server:dev\n"));
  EXPECT_TRUE(Answers(Run("kind", {"load", "docker-image", "app:1", "--name", "kind"}), 1, "",
                      "ERROR: image: \"app:1\" not present locally\n"));
  ASSERT_EQ(Run("make", {"docker-build", "IMG=app:1"}).code, 0);
  // An empty --name is taken as it stands and does not fall back to "kind". The image exists by
  // now, so the complaint can only be about the cluster.
  EXPECT_TRUE(Answers(Run("kind", {"load", "docker-image", "app:1", "--name", ""}), 1, "",
                      "ERROR: no nodes found for cluster \"\"\n"));
  Outcome loaded = Run("kind", {"load", "docker-image", "app:1", "--name", "kind"});
  EXPECT_EQ(loaded.code, 0);
  // The progress line goes to stderr even on success. Only its start is compared, which leaves the
  // digest itself open.
  EXPECT_TRUE(loaded.stderrText.starts_with("Image: \"app:1\" with ID \"sha256:"))
      << loaded.stderrText;
  // A make failure has status 2, unlike the 1 of the other tools here, and a misspelt target must
  // not pass for a known one.
  EXPECT_TRUE(Answers(Run("make", {"deplyo"}), 2, "",
                      "make: *** No rule to make target 'deplyo'.  Stop.\n"));
}

TEST_F(Sim, ManagerWithoutItsImageLoadedNeverBecomesAvailable) {
  // The image is built but deliberately not loaded with kind. That missing step is the whole point
  // of the test.
  ASSERT_EQ(Run("make", {"docker-build", "IMG=localhost/op:1"}).code, 0);
  // Deploy still succeeds, as it does not wait for the manager to run; the missing image shows up
  // only in the Deployment's status, read next.
  ASSERT_EQ(Run("make", {"deploy", "IMG=localhost/op:1", "FS_IMG=localhost/fs:1"}).code, 0);
  // The path ends at a whole condition object, which is printed as JSON and can therefore be
  // parsed again.
  Outcome o = Run("kubectl", {"get", "deployment", "wexel-operator-controller-manager", "-n",
                              "wexel-operator-system", "-o", "jsonpath={.status.conditions[0]}"});
  EXPECT_EQ(json::parse(o.out)["status"], "False");
}

TEST_F(Sim, DeployedFeatureStoreAnswersTheSuitesQueries) {
  DeployOperator();
  ASSERT_EQ(Run("kubectl", {"create", "ns", "sim-a"}).code, 0);
  // An ASSERT rather than an EXPECT, because the checks that follow read what the operator made
  // from this object.
  ASSERT_TRUE(Answers(
      Run("kubectl", {"apply", "-f", kTestdata + "/local_featurestore.yaml", "-n", "sim-a"}), 0,
      "featurestore.wexel.dev/sample created\n", ""));
  // No shell is involved, so the single quotes inside the argument are part of the template. They
  // are copied to the output around the value, and the expected text has them too. The object
  // between them is printed on one line without blanks.
  EXPECT_TRUE(Answers(Run("kubectl", {"get", kFs, "sample", "-n", "sim-a",
                                      "-o=jsonpath='{.status.applied.services.registry}'"}),
                      0, R"('{"local":{"persistence":{"file":{"path":"registry.db"}}}}')", ""));
  Outcome table = Run("kubectl", {"get", "service", "wexel-sample-registry", "-n", "sim-a"});
  EXPECT_EQ(table.code, 0);
  // regex_match must cover the whole output, so an extra row or a missing final newline fails. The
  // address and the age vary between runs and are matched by pattern; the age is expected in plain
  // seconds.
  EXPECT_TRUE(std::regex_match(
      table.out, std::regex("NAME +TYPE +CLUSTER-IP +EXTERNAL-IP +PORT\\(S\\) +AGE\n"
                            "wexel-sample-registry   ClusterIP   10\\.96\\.0\\.[0-9]+ +<none> +"
                            "80/TCP +[0-9]+s\n")))
      << table.out;
  for (const char* sa : {"wexel-sample"}) {
    Outcome o = Run("kubectl", {"get", "sa", sa, "-n", "sim-a"});
    // The comparison stops where the age begins. The padding before it is exact: "wexel-sample"
    // has 12 characters and three blanks follow, so SECRETS starts in column 16 in both lines.
    EXPECT_TRUE(o.out.starts_with("NAME           SECRETS   AGE\nwexel-sample   0         "))
        << o.out;
  }
  Outcome fs = Run("kubectl", {"get", kFs, "sample", "-n", "sim-a", "-o", "json"});
  json obj = json::parse(fs.out);
  EXPECT_EQ(obj["status"]["phase"], "Ready");
  // Checked on the raw text, since parsing would hide the indent and the order of the keys.
  EXPECT_TRUE(fs.out.starts_with("{\n    \"apiVersion\": \"wexel.dev/v1\",\n")) << "four blanks";
  EXPECT_TRUE(Answers(
      Run("kubectl", {"delete", "-f", kTestdata + "/local_featurestore.yaml", "-n", "sim-a"}), 0,
      "featurestore.wexel.dev \"sample\" deleted\n", ""));
  // Only the FeatureStore was deleted by name; the Deployment that belongs to it has to go with
  // it.
  EXPECT_EQ(Run("kubectl", {"get", "deployment", "wexel-sample", "-n", "sim-a"}).code, 1);
}

// What the suite's diagnostics ask after a failure: pods, their logs, events,
// descriptions, Secrets by keys only.
TEST_F(Sim, AnswersTheDiagnosticsQueries) {
  DeployOperator();
  ASSERT_EQ(Run("kubectl", {"create", "ns", "sim-a"}).code, 0);
  // Two workloads are needed below: this one gives the events and the FeatureStore description,
  // the Postgres manifest after it the Secret and the pods labelled app=postgres.
  ASSERT_EQ(
      Run("kubectl", {"apply", "-f", kTestdata + "/local_featurestore.yaml", "-n", "sim-a"}).code,
      0);
  ASSERT_EQ(Run("kubectl", {"apply", "-f",
                            kTestdata + "/../../test/testdata/"
                                        "wexel_integration_test_crs/postgres.yaml",
                            "-n", "sim-a"})
                .code,
            0);

  Outcome pods = Run("kubectl", {"get", "pods", "-n", "wexel-operator-system", "-o", "json"});
  ASSERT_EQ(pods.code, 0) << pods.stderrText;
  json items = json::parse(pods.out)["items"];
  ASSERT_EQ(items.size(), 1u);
  // The pod and container names are read from the reply and reused in the log queries, so the test
  // fixes no more than the Deployment's name as prefix.
  std::string pod = items[0]["metadata"]["name"];
  EXPECT_TRUE(pod.starts_with("wexel-operator-controller-manager-")) << pod;
  // A container that never restarted has no earlier run, which is why --previous is refused
  // further down.
  EXPECT_EQ(items[0]["status"]["containerStatuses"][0]["restartCount"], 0);
  std::string container = items[0]["spec"]["containers"][0]["name"];

  Outcome log = Run(
      "kubectl", {"logs", pod, "-n", "wexel-operator-system", "-c", container, "--limit-bytes=10"});
  EXPECT_EQ(log.code, 0) << log.stderrText;
  // The limit counts bytes of stdout and is an upper bound; a shorter log is fine.
  EXPECT_LE(log.out.size(), 10u);
  // "pod/NAME" names the same pod, as with the real client.
  Outcome byType = Run("kubectl", {"logs", "pod/" + pod, "-n", "wexel-operator-system", "-c",
                                   container, "--limit-bytes=10"});
  EXPECT_EQ(byType.code, 0) << byType.stderrText;
  EXPECT_EQ(byType.out, log.out);
  // A pod that exists but has no terminated container is a BadRequest, not a NotFound, and the
  // message names both container and pod.
  EXPECT_TRUE(Answers(
      Run("kubectl", {"logs", pod, "-n", "wexel-operator-system", "-c", container, "--previous"}),
      1, "",
      "Error from server (BadRequest): previous terminated container \"" + container +
          "\" in pod \"" + pod + "\" not found\n"));

  Outcome events = Run("kubectl", {"get", "events", "-n", "sim-a", "--sort-by=.lastTimestamp"});
  EXPECT_EQ(events.code, 0) << events.stderrText;
  EXPECT_TRUE(events.out.starts_with("LAST SEEN ")) << events.out;
  // The table names the object of an event as lower-case kind, slash, name. The hit also shows
  // that events were recorded for the Deployment made from the sample.
  EXPECT_NE(events.out.find("deployment/wexel-sample"), std::string::npos) << events.out;

  // Without a name, describe covers the objects of that kind in the namespace; here that is the
  // one sample.
  Outcome fs = Run("kubectl", {"describe", kFs, "-n", "sim-a"});
  EXPECT_EQ(fs.code, 0) << fs.stderrText;
  EXPECT_TRUE(fs.out.starts_with("Name:         sample\nNamespace:    sim-a\n")) << fs.out;
  // Events under a description as kubectl sets them: columns padded to their widest cell.
  Outcome pg = Run("kubectl", {"describe", "pods", "-n", "sim-a", "-l", "app=postgres"});
  // The leading newline anchors the heading to the start of a line. The text ends before the first
  // event's age, which varies, yet the dashes and gaps already fix the column widths.
  EXPECT_NE(pg.out.find("\nEvents:\n"
                        "  Type    Reason     Age   From               Message\n"
                        "  ----    ------     ----  ----               -------\n"
                        "  Normal  Scheduled  "),
            std::string::npos)
      << pg.out;
  Outcome secrets = Run("kubectl", {"describe", "secrets", "-n", "sim-a"});
  EXPECT_EQ(secrets.code, 0) << secrets.stderrText;
  // Sizes of the values, which describe never prints.
  EXPECT_NE(
      secrets.out.find("Data\n====\nPOSTGRES_DB:        5 bytes\nPOSTGRES_PASSWORD:  14 bytes\n"),
      std::string::npos)
      << secrets.out;
  // The text searched for is 14 characters long, the size just reported for POSTGRES_PASSWORD. It
  // must appear nowhere in the description.
  EXPECT_EQ(secrets.out.find("wexel-e2e-only"), std::string::npos) << "a value leaked";
  // This namespace was not created in the test, and the answer is the same success with a note on
  // stderr that an empty list gives.
  EXPECT_TRUE(Answers(Run("kubectl", {"describe", "pods", "-n", "empty-ns"}), 0, "",
                      "No resources found in empty-ns namespace.\n"));
  EXPECT_EQ(Run("kubectl", {"get", "pods", "-n", "sim-a", "-o", "yaml"}).code, 0);
  // Several kinds in one query: one List of all their items.
  Outcome many = Run("kubectl", {"get", "deployments,services,pods", "-n", "sim-a", "-o", "json"});
  ASSERT_EQ(many.code, 0) << many.stderrText;
  std::set<std::string> kinds;
  json list = json::parse(many.out);
  // A set drops repeats, so the check holds however many Services or Pods there are, but fails if
  // a kind is missing or an unrequested one appears.
  for (const json& item : list["items"]) kinds.insert(item["kind"]);
  EXPECT_EQ(kinds, (std::set<std::string>{"Deployment", "Service", "Pod"}));
  // One unknown kind fails the whole query, even though the Deployments beside it could be listed.
  EXPECT_EQ(Run("kubectl", {"get", "deployments,nosuchkind", "-n", "sim-a", "-o", "yaml"}).code, 1);
}

TEST_F(Sim, ProjectRunsItsJobAndListsTheDefinitions) {
  DeployOperator();
  ASSERT_EQ(Run("kubectl", {"create", "ns", "p"}).code, 0);
  // Two -f files in one call are applied in the order given, and the objects of a file in their
  // order within it, one output line each. The FeatureStore comes last, after the Secret and the
  // database.
  ASSERT_TRUE(
      Answers(Run("kubectl", {"apply", "-n", "p", "-f", kTestdata + "/backing.yaml", "-f",
                              kTestdata + "/project_featurestore.yaml"}),
              0,
              "secret/db-secret created\ndeployment.apps/postgres created\nservice/postgres "
              "created\nfeaturestore.wexel.dev/credit created\n",
              ""));
  // Everything after "--" is the command run in the container, not flags of kubectl, so this -h is
  // psql's host and not a call for help. The C++ literal "\\dt" reaches psql as \dt.
  Outcome tables = Run("kubectl", {"exec", "deploy/postgres", "-n", "p", "--", "psql", "-h",
                                   "localhost", "-U", "wexel", "wexel", "-c", "\\dt"});
  EXPECT_EQ(tables.code, 0);
  EXPECT_NE(tables.out.find(" public | validation_references   | table | wexel\n"),
            std::string::npos)
      << tables.out;
  // The footer fixes the number of tables without listing them. They must exist already here,
  // before the job further down is created.
  EXPECT_TRUE(tables.out.ends_with("(12 rows)\n\n"));
  // A string value is printed bare, without JSON quotes, so a caller can compare it directly with
  // Ready.
  EXPECT_TRUE(Answers(
      Run("kubectl", {"get", "wexel", "credit", "-n", "p", "-o", "jsonpath={.status.phase}"}), 0,
      "Ready", ""));
  // Even with -f the call has to return, here with the finished log of the init container.
  Outcome init =
      Run("kubectl", {"logs", "-f", "-n", "p", "deploy/wexel-credit", "-c", "wexel-init"});
  EXPECT_EQ(init.code, 0);
  EXPECT_TRUE(init.out.ends_with("Wexel repo creation complete\n")) << init.out;
  Outcome yaml = Run("kubectl", {"exec", "deploy/wexel-credit", "-n", "p", "-c", "online", "--",
                                 "cat", "feature_store.yaml"});
  // Each pattern spans the section's name and its indented type, so "type: redis" under another
  // section would not satisfy the online store's check.
  EXPECT_NE(yaml.out.find("offline_store:\n    type: duckdb\n"), std::string::npos) << yaml.out;
  EXPECT_NE(yaml.out.find("online_store:\n    type: redis\n"), std::string::npos);
  EXPECT_NE(yaml.out.find("registry_type: sql\n"), std::string::npos);
  // Type and name may also come as one argument, "wexel/credit". The raw string needs its own
  // delimiter js, because the second command contains )" and would end a plain R"(...)" early.
  EXPECT_TRUE(Answers(
      Run("kubectl", {"get", "-n", "p", "wexel/credit", "-o",
                      "jsonpath={.status.applied.cronJob.containerConfigs.commands}"}),
      0, R"js(["wexel apply","wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')"])js",
      ""));

  // Kept in a variable because the same command runs again after the job, and once more with
  // element 8, "projects", replaced.
  std::vector<std::string> list = {
      "exec", "deploy/wexel-credit", "-n", "p", "-c", "online", "--", "wexel", "projects", "list"};
  EXPECT_TRUE(Answers(Run("kubectl", list), 0, "NAME  DESCRIPTION  TAGS  OWNER\n", ""))
      << "an empty table before the definitions are applied";
  // Without -c the client names the container it picked: containers first, init ones marked.
  Outcome picked =
      Run("kubectl", {"exec", "deploy/wexel-credit", "-n", "p", "--", "wexel", "projects", "list"});
  EXPECT_EQ(picked.code, 0);
  // The note about the chosen container goes to stderr and leaves the command's stdout clean. The
  // start and the end of the list are compared, the names between them are not.
  EXPECT_TRUE(
      picked.stderrText.starts_with("Defaulted container \"online\" out of: online, offline, "))
      << picked.stderrText;
  EXPECT_TRUE(picked.stderrText.ends_with(", wexel-init (init)\n")) << picked.stderrText;
  // The job takes its work from the CronJob named in --from, so nobody has to wait for a schedule.
  // Its commands are the two read from the status above.
  EXPECT_TRUE(Answers(Run("kubectl", {"create", "job", "wexel-test-apply",
                                      "--from=cronjob/wexel-credit", "-n", "p"}),
                      0, "job.batch/wexel-test-apply created\n", ""));
  // The wait must come before the logs and the second listing: both rely on the job having
  // finished.
  EXPECT_TRUE(Answers(Run("kubectl", {"wait", "--for=condition=complete", "--timeout=5m",
                                      "job/wexel-test-apply", "-n", "p"}),
                      0, "job.batch/wexel-test-apply condition met\n", ""));
  Outcome logs =
      Run("kubectl", {"logs", "job/wexel-test-apply", "-n", "p", "--all-containers=true"});
  EXPECT_NE(logs.out.find("\x1b[1m"), std::string::npos) << "coloured like the real tool";
  for (const char* fragment :
       {"No project found in the repository", "Applying changes for project credit_scoring_local",
        "Deploying infrastructure for credit_history",
        "Deploying infrastructure for zipcode_features", "Materializing 2 feature views to",
        "into the redis online store", "credit_history from", "zipcode_features from"}) {
    // Colour codes can fall inside a phrase, so they are removed before the search. The fragments
    // are looked up one by one, and their order is not checked.
    EXPECT_NE(Uncoloured(logs.out).find(fragment), std::string::npos) << fragment;
  }
  Outcome projects = Run("kubectl", list);
  // The leading newline demands a row that starts with the project's name, so it cannot be met by
  // the header line.
  EXPECT_NE(projects.out.find("\ncredit_scoring_local  "), std::string::npos) << projects.out;
  // Counting from 0, element 8 follows "exec", the target, "-n", "p", "-c", "online", "--" and
  // "wexel". Adding an argument before it means changing this index.
  list[8] = "features";
  EXPECT_NE(Run("kubectl", list).out.find("\ntotal_debt_due "), std::string::npos);
  // A finished job still holds its name. The refusal is worded by the client, "failed to create
  // job", unlike the server's AlreadyExists for a namespace.
  EXPECT_TRUE(Answers(Run("kubectl", {"create", "job", "wexel-test-apply",
                                      "--from=cronjob/wexel-credit", "-n", "p"}),
                      1, "",
                      "error: failed to create job: jobs.batch \"wexel-test-apply\" already "
                      "exists\n"));
}

TEST_F(Sim, UnknownCommandsAreErrorsNeverSilentSuccess) {
  // One refused call: err is the complete stderr, and stdout must be empty in each case, so a
  // caller that reads only stdout gets no half answer.
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {"kubectl", {"frobnicate"}, 1, "error: unknown command \"frobnicate\" for \"kubectl\"\n"},
      {"kubectl",
       {"get", "pods", "--bogus"},
       1,
       "error: unknown flag: --bogus\nSee 'kubectl get --help' for usage.\n"},
      {"kubectl",
       {"get", "gadgets"},
       1,
       "error: the server doesn't have a resource type \"gadgets\"\n"},
      {"kubectl",
       {"get", "ns", "default", "-o", "table"},
       1,
       "error: unable to match a printer suitable for the output format \"table\", allowed formats "
       "are: json,jsonpath,name,wide,yaml\n"},
      {"kubectl",
       {"exec", "deploy/x", "-n", "default", "--", "ls"},
       1,
       "Error from server (NotFound): deployments.apps \"x\" not found\n"},
      // logs words a missing object its own way, as the real client does.
      {"kubectl",
       {"logs", "job/none", "-n", "default"},
       1,
       "error: error from server (NotFound): jobs.batch \"none\" not found in namespace "
       "\"default\"\n"},
      {"kubectl",
       {"wait", "--for=condition=complete", "job/none", "-n", "default"},
       1,
       "Error from server (NotFound): jobs.batch \"none\" not found\n"},
      {"docker",
       {"push", "x"},
       1,
       "docker: 'push x' is not a docker command.\nSee 'docker --help'\n"},
      {"kind",
       {"create", "cluster"},
       1,
       "ERROR: unknown command \"create cluster\" for \"kind\"\n"},
      {"make", {}, 2, "make: *** No rule to make target 'all'.  Stop.\n"},
  };
  for (const Case& c : cases) {
    // The make case has no arguments, and reading args[0] of an empty vector would be undefined;
    // the tool's name stands in for it.
    SCOPED_TRACE(c.args.empty() ? c.tool : c.args[0]);
    EXPECT_TRUE(Answers(Run(c.tool, c.args), c.code, "", c.err));
  }
}

TEST_F(Sim, JournalRecordsEveryInvocation) {
  home_.SetEnv("GO111MODULE", "on");
  // Set but empty differs from not set: the journal has to show this variable with an empty value.
  home_.SetEnv("KIND_CLUSTER", "");
  // The blank in the name shows whether arguments are kept apart; joined with blanks, "a b" could
  // not be told from two arguments.
  ASSERT_EQ(Run("kubectl", {"create", "ns", "a b"}).code, 0);
  // A failing call belongs in the journal as much as a successful one.
  ASSERT_EQ(Run("make", {"nothing"}).code, 2);
  // Started under its own name, the binary runs its own commands instead of a tool. Such a call
  // leaves no journal line, or the count of two below would be off.
  Outcome j =
      testing::RunProcess(testing::SimBinary(), "wexel-sim", {"journal"}, home_.Env(), {}, "", 10);
  ASSERT_EQ(j.code, 0);
  std::vector<json> lines;
  std::istringstream in(j.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["tool"], "kubectl");
  EXPECT_EQ(lines[0]["args"], (json{"create", "ns", "a b"})) << "one element per argument";
  EXPECT_EQ(lines[0]["cwd"], home_.Dir());
  // The whole object is compared, so a further variable in the record would fail the test. Nested
  // pairs that start with a string make a JSON object, whereas the flat list of args above makes
  // an array.
  EXPECT_EQ(lines[0]["env"], (json{{"GO111MODULE", "on"}, {"KIND_CLUSTER", ""}}));
  EXPECT_EQ(lines[1]["tool"], "make");

  // A real kubectl's calls are the API server's requests: the journal shows
  // them among the tool calls, in time order, the rotated older log first.
  std::ofstream(home_.StateHome() + "/requests.jsonl.1")
      << R"({"time":"2000-01-01T00:00:00.000Z","op":"list namespaces"})"
      << "\n";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next process starts. One entry lies long before the tool calls and one long after them, so
  // appending one log to the other would give the wrong order.
  std::ofstream(home_.StateHome() + "/requests.jsonl")
      << R"({"time":"2000-01-01T00:00:01.000Z","op":"get namespaces/a"})"
      << "\n"
      << R"({"time":"2999-01-01T00:00:00.000Z","op":"delete namespaces/a"})"
      << "\n";
  j = testing::RunProcess(testing::SimBinary(), "wexel-sim", {"journal"}, home_.Env(), {}, "", 10);
  std::vector<std::string> order;
  std::istringstream merged(j.out);
  for (std::string line; std::getline(merged, line);) {
    json e = json::parse(line);
    // Entries of tool calls carry "tool" and API requests carry "op"; the test uses whichever is
    // there as the label.
    order.push_back(e.contains("tool") ? e["tool"].get<std::string>() : e["op"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"list namespaces", "get namespaces/a", "kubectl",
                                             "make", "delete namespaces/a"}));

  Outcome state =
      testing::RunProcess(testing::SimBinary(), "wexel-sim", {"state"}, home_.Env(), {}, "", 10);
  EXPECT_TRUE(json::accept(state.out)) << state.out;
  ASSERT_EQ(
      testing::RunProcess(testing::SimBinary(), "wexel-sim", {"reset"}, home_.Env(), {}, "", 10)
          .code,
      0);
  // Empty output means that reset also dropped both request logs, not just the tool calls, and
  // that it did not record itself.
  EXPECT_EQ(
      testing::RunProcess(testing::SimBinary(), "wexel-sim", {"journal"}, home_.Env(), {}, "", 10)
          .out,
      "");
  EXPECT_EQ(Run("kubectl", {"get", "ns", "a b"}).code, 1) << "reset forgets the cluster";
}

// Help never acts: `install --help` once made a directory named "--help",
// and `reset --help` must not forget the cluster. `serve` runs the API server
// beside the binary, whose own errors come through.
TEST_F(Sim, EveryCommandOfItsOwnAnswersHelpWithoutActing) {
  // Serves two later checks: the namespace must survive "reset -h", and its creation is the single
  // journal line allowed.
  ASSERT_EQ(Run("kubectl", {"create", "ns", "kept"}).code, 0);
  const std::string overview =
      "usage: wexel-sim install DIR | reset | journal | state | serve ... | operator ... |";
  // Only the first line of each stream is compared, so the longer help text can change freely. An
  // empty string means that the stream's first line must be empty.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
    std::string errFirstLine;
  } cases[] = {
      {{"--help"}, 0, overview, ""},
      {{"-h"}, 0, overview, ""},
      {{"help"}, 0, overview, ""},
      {{"install", "--help"}, 0, "usage: wexel-sim install DIR", ""},
      {{"reset", "-h"}, 0, "usage: wexel-sim reset", ""},
      {{"journal", "--help"}, 0, "usage: wexel-sim journal", ""},
      {{"state", "--help"}, 0, "usage: wexel-sim state", ""},
      {{"serve", "--help"},
       0,
       "usage: wexel-sim serve --kubeconfig FILE [--listen 127.0.0.1:0]",
       ""},
      {{"serve", "--bogus=1"}, 1, "", "wexel-sim: serve: unknown flag --bogus"},
      {{"operator", "-h"}, 0, "usage: wexel-sim operator --kubeconfig FILE [--scenario FILE]", ""},
      {{"operator", "--kubeconfig"}, 1, "", "wexel-sim: operator: --kubeconfig needs a value"},
      {{"reset", "now"}, 2, "", overview},
      {{"runtime", "--help"},
       0,
       "usage: wexel-sim runtime --kubeconfig FILE --logs DIR [--scenario FILE] [--node NAME]",
       ""},
      {{"crd", "--help"}, 0, "usage: wexel-sim crd", ""},
      {{"manifests", "-h"}, 0, "usage: wexel-sim manifests IMG FS_IMG", ""},
      // The imitated tools answer as the real ones do, without a journal line.
      {{"kubectl", "--help"},
       0,
       "usage: kubectl [flags] get|apply|delete|create|describe|exec|logs|wait|version ...",
       ""},
      {{"make", "--help"}, 0, "usage: make [VAR=VALUE]... TARGET...", ""},
      {{"docker", "--help"},
       0,
       "usage: docker [image] tag SOURCE TARGET | [image] inspect IMAGE",
       ""},
      {{"kind", "-h"},
       0,
       "usage: kind [--name NAME] get clusters|nodes | load docker-image IMAGE...",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The directory passed here is the one searched below for a stray "--help" directory.
    Outcome o = testing::RunProcess(testing::SimBinary(), "wexel-sim", c.args, home_.Env(), {},
                                    home_.Dir(), 10);
    EXPECT_EQ(o.code, c.code);
    // Without a newline find returns npos and substr yields the whole text, so empty output
    // compares equal to an empty expectation.
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), c.firstLine);
    EXPECT_EQ(o.stderrText.substr(0, o.stderrText.find('\n')), c.errFirstLine);
  }
  EXPECT_FALSE(std::filesystem::exists(home_.Dir() + "/--help"));
  std::ifstream journal(home_.StateHome() + "/journal.jsonl");
  std::string line;
  for (int lines = 0; std::getline(journal, line); ++lines) {
    // The first line, counted as 0, is the create at the top. A second one would be 1 and fail,
    // with its text in the message.
    EXPECT_LT(lines, 1) << "a help call was journalled: " << line;
  }
  EXPECT_EQ(Run("kubectl", {"get", "ns", "kept"}).code, 0) << "reset --help forgot the cluster";
}

TEST_F(Sim, ConcurrentInvocationsKeepTheStateWhole) {
  constexpr int kN = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them. No lock is needed.
  std::vector<Outcome> results(kN);
  for (int i = 0; i < kN; ++i) {
    // The index is captured by value, as the loop goes on changing i while the thread runs.
    threads.emplace_back([&, i] {
      results[i] = Run("kubectl", {"create", "ns", "c" + std::to_string(i)});
    });
  }
  // The results may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kN; ++i) {
    EXPECT_TRUE(Answers(results[i], 0, "namespace/c" + std::to_string(i) + " created\n", ""));
  }
  json state = json::parse(std::ifstream(home_.StateHome() + "/state.json"));
  int found = 0;
  for (const json& o : state["objects"]) {
    std::string name = o["object"]["metadata"]["name"];
    // Counts the two-character names c0 to c7. This works while kN is at most 10, since "c10"
    // would have three characters. A lost update would show as a lower count even though every
    // process reported success.
    found += name.size() == 2 && name[0] == 'c';
  }
  EXPECT_EQ(found, kN) << "no invocation's change was lost";
  std::ifstream journal(home_.StateHome() + "/journal.jsonl");
  int lines = 0;
  for (std::string line; std::getline(journal, line); ++lines) {
    // Lines written over each other would not parse, and a lost line would make the count below
    // differ from kN.
    EXPECT_TRUE(json::accept(line)) << line;
  }
  EXPECT_EQ(lines, kN);
}

}  // namespace
}  // namespace sim
