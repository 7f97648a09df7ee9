/*
 * Holds sample output of a healthy cluster and the functions that register it with FakeCommands as
 * rules keyed by argument prefix. AnswerHealthyCluster composes the smaller installers, so a test
 * can take the whole set or just one part. The rules lean on the longest matching prefix winning:
 * broad ones such as "create" sit beside narrow ones such as "create job". Several constants refer
 * to the same resource names as the installers, so a rename has to reach both.
 */
#include "test/utils/testing/cluster_answers.h"

namespace utils_testing {

const std::string kAvailableDeployment =
    R"({"status":{"conditions":[{"type":"Progressing","status":"True"},)"
    R"({"type":"Available","status":"True"}]}})";
const std::string kReadyFeatureStore =
    R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})";
// The single quotes are part of the argument itself, not shell quoting, so they have to appear in
// the registered prefix and come back around the answers below.
const std::string kRegistryQuery = "-o=jsonpath='{.status.applied.services.registry}'";
const std::string kLocalRegistry = R"('{"local":{}}')";
// Name and namespace point at the first resource that AnswerDefaultFeatureStores serves, which is
// the one with the local registry.
const std::string kRemoteRegistry =
    R"('{"remote":{"wexelRef":{"name":"simple-wexel-setup","namespace":"test-ns-wexel"}}}')";
// Twelve tables, matching the footer; adding or removing a row means changing the "(12 rows)" line
// as well.
const std::string kRegistryTableListing =
    "                 List of relations\n"
    " Schema |          Name           | Type  | Owner\n"
    "--------+-------------------------+-------+-------\n"
    " public | data_sources            | table | wexel\n"
    " public | entities                | table | wexel\n"
    " public | wexel_metadata          | table | wexel\n"
    " public | feature_services        | table | wexel\n"
    " public | feature_views           | table | wexel\n"
    " public | managed_infra           | table | wexel\n"
    " public | on_demand_feature_views | table | wexel\n"
    " public | permissions             | table | wexel\n"
    " public | projects                | table | wexel\n"
    " public | saved_datasets          | table | wexel\n"
    " public | stream_feature_views    | table | wexel\n"
    " public | validation_references   | table | wexel\n"
    "(12 rows)\n";
const std::string kInitContainerLog =
    "Cloning into 'credit-scoring'...\nWexel repo creation complete\n";
const std::string kClientConfig =
    "project: credit_scoring_local\nprovider: local\noffline_store:\n    type: duckdb\n"
    "online_store:\n    type: redis\n    connection_string: redis:6379\nregistry:\n"
    "    registry_type: sql\n    path: postgresql+psycopg://...\n";
// The colour codes sit inside the sentences, around the names and the count. A plain search for
// "Materializing 2 feature views" finds nothing here until the escape sequences are removed.
const std::string kMaterializeJobLog =
    "No project found in the repository. Using project name credit_scoring_local defined in "
    "feature_store.yaml\n"
    "Applying changes for project credit_scoring_local\n"
    "Deploying infrastructure for \x1b[1m\x1b[32mcredit_history\x1b[0m\n"
    "Deploying infrastructure for \x1b[1m\x1b[32mzipcode_features\x1b[0m\n"
    "Materializing \x1b[1m\x1b[32m2\x1b[0m feature views to \x1b[1m\x1b[32m2026-12-15 "
    "06:00:00+00:00\x1b[0m into the \x1b[1m\x1b[32mredis\x1b[0m online store.\n\n"
    "\x1b[1m\x1b[32mcredit_history\x1b[0m from \x1b[1m\x1b[32m2026-12-14\x1b[0m\n"
    "\x1b[1m\x1b[32mzipcode_features\x1b[0m from \x1b[1m\x1b[32m2026-12-14\x1b[0m\n";
// The js delimiter is needed because the text itself contains a closing parenthesis followed by a
// quote, which would end a plain raw string early.
const std::string kCronJobCommands =
    R"js(["wexel apply","wexel materialize-incremental $(date -u +'%Y-%m-%dT%H:%M:%S')"])js";

namespace {

const char* const kFeatureStores = "featurestores.wexel.dev";

// Spells out the complete argument list, with the listing's name last. That makes each of these
// rules longer than the two-argument exec rule for the same Deployment, so a tool command gets its
// table and other exec calls get the client configuration.
std::vector<std::string> ToolCommand(const std::string& list) {
  return {
      "exec", "deploy/wexel-credit-scoring", "-n", "test-ns-wexel", "-c", "online", "--", "wexel",
      list};
}

}  // namespace

void AnswerDeploymentsAvailable(FakeCommands& fakes) {
  fakes.On("kubectl", {"get", "deployment"}, {Answer().Stdout(kAvailableDeployment)});
}

// Registers one listing for all the given stores, whatever namespace is asked for: two stores give
// 2 x 6 = 12 lines. A second call replaces that listing instead of adding to it, so stores that
// must be visible together have to be passed together.
void AnswerFeatureStores(FakeCommands& fakes, const std::vector<ServedFeatureStore>& stores) {
  std::string listing;
  for (const ServedFeatureStore& fs : stores) {
    // The empty suffix yields the object named after the resource alone, "wexel-<name>".
    for (const char* suffix : {"", "-client", "-online", "-offline", "-ui", "-registry"}) {
      listing += "wexel-" + fs.name + suffix + "   1   5m\n";
    }
  }
  for (const char* kind : {"sa", "cm", "service"}) {
    fakes.On("kubectl", {"get", kind}, {Answer().Stdout(listing)});
  }
  // Two arguments, so it answers a query for any store. The six-argument prefix registered below
  // is longer and takes over when the registry is asked for.
  fakes.On("kubectl", {"get", kFeatureStores}, {Answer().Stdout(kReadyFeatureStore)});
  for (const ServedFeatureStore& fs : stores) {
    fakes.On("kubectl", {"get", kFeatureStores, fs.name, "-n", fs.ns, kRegistryQuery},
             {Answer().Stdout(fs.registry)});
  }
}

void AnswerDefaultFeatureStores(FakeCommands& fakes) {
  AnswerFeatureStores(fakes,
                      {{"test-ns-wexel", "simple-wexel-setup", kLocalRegistry},
                       {"test-ns-remote-registry", "simple-wexel-remote-setup", kRemoteRegistry}});
}

void AnswerWorkflow(FakeCommands& fakes) {
  fakes.On("kubectl", {"get", "wexel"}, {Answer().Stdout("Ready")});
  // Matches on the Deployment, so whatever command is run inside postgres gets the table listing.
  fakes.On("kubectl", {"exec", "deploy/postgres"}, {Answer().Stdout(kRegistryTableListing)});
  fakes.On("kubectl", {"logs", "-f"}, {Answer().Stdout(kInitContainerLog)});
  fakes.On("kubectl", {"exec", "deploy/wexel-credit-scoring"}, {Answer().Stdout(kClientConfig)});
  // Matches only queries that put the namespace directly after "get". Those that name a kind
  // first, as the other get rules here do, are not caught by it.
  fakes.On("kubectl", {"get", "-n"}, {Answer().Stdout(kCronJobCommands)});
  // The name in this output is the one the wait and logs answers below use; the three describe a
  // single Job.
  fakes.On("kubectl", {"create", "job"}, {Answer().Stdout("job.batch/wexel-test-apply created\n")});
  fakes.On("kubectl", {"wait"}, {Answer().Stdout("job.batch/wexel-test-apply condition met\n")});
  fakes.On("kubectl", {"logs", "job/wexel-test-apply"}, {Answer().Stdout(kMaterializeJobLog)});
  fakes.On(
      "kubectl", ToolCommand("projects"),
      {Answer().Stdout("NAME                  DESCRIPTION\ncredit_scoring_local  A project\n")});
  fakes.On("kubectl", ToolCommand("feature-views"),
           {Answer().Stdout("NAME              ENTITIES\ncredit_history    {'dob_ssn'}\n"
                            "zipcode_features  {'zipcode'}\ntotal_debt_calc   {'dob_ssn'}\n")});
  fakes.On("kubectl", ToolCommand("entities"),
           {Answer().Stdout("NAME     DESCRIPTION\nzipcode\ndob_ssn\n")});
  fakes.On("kubectl", ToolCommand("data-sources"),
           {Answer().Stdout("NAME              CLASS\nZipcode source    FileSource\n"
                            "Credit history    FileSource\napplication_data  RequestSource\n")});
  // The names are separated by blanks on one line, without the header row the other listings have.
  fakes.On("kubectl", ToolCommand("features"),
           {Answer().Stdout(
               "credit_card_due mortgage_due student_loan_due vehicle_loan_due hard_pulls "
               "missed_payments_2y missed_payments_1y missed_payments_6m bankruptcies city state "
               "location_type tax_returns_filed population total_wages total_debt_due\n")});
}

void AnswerHealthyCluster(FakeCommands& fakes) {
  fakes.On("make", {Answer()});
  fakes.On("kind", {Answer()});
  fakes.On("docker", {Answer()});
  // One-argument catch-alls for kubectl. The "create job" rule from AnswerWorkflow is longer, so
  // it still supplies its own output.
  for (const char* verb : {"apply", "delete", "create"}) fakes.On("kubectl", {verb}, {Answer()});
  AnswerDeploymentsAvailable(fakes);
  AnswerDefaultFeatureStores(fakes);
  AnswerWorkflow(fakes);
}

}  // namespace utils_testing
