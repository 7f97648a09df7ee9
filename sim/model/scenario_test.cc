/*
 * Checks the scenario parser by feeding it documents and putting questions to the scenario that
 * comes back. One test sets faults of many kinds in a single YAML document and queries them, along
 * with near misses that must not match, then repeats a small part in JSON. Another runs a table of
 * faulty documents and compares whole error messages, so rewording a message means changing the
 * table too. The last parses the first YAML block of the README, which keeps that example in step
 * with the parser.
 */
#include "sim/model/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace sim {
namespace {

TEST(ParseScenario, ReadsEveryFaultFromYamlOrJson) {
  // The raw string hands the backslash and the n in `stderr` to the parser as two characters;
  // YAML's double quotes turn them into the newline expected below.
  LoadedScenario yaml = ParseScenario(R"(
commands:
  - tool: make
    args: [docker-build]
    exitCode: 2
    stderr: "boom\n"
  - tool: kubectl
    args: [get, deployment]
    sleepSeconds: 0.5
deployments: [{namespace: a, name: web, availableAfterQueries: 3}]
featureStores:
  - {name: fs, falseCondition: Registry, emptyRegistryQueries: 2}
  - {name: flaky, falseCondition: UI, falseFromSeconds: 1.5, falseUntilSeconds: 9}
  - {name: slow, conditionsAfterSeconds: 30}
invalidJson: [{kind: deploy, namespace: a, name: web}]
existingNamespaces: [test-ns-wexel]
missingTables: [permissions]
missingLogFragments: [Wexel repo creation complete]
jobsNeverComplete: [{name: j}]
followNeverEnds: [{namespace: a, name: web}]
cluster: other
deploymentReadyMs: 10
jobCompleteMs: 20
)");
  ASSERT_FALSE(yaml.err) << yaml.err.Message();
  const Scenario& s = yaml.value;
  // The fault lists one argument and the command has two, so this matches by prefix. ASSERT stops
  // the test before the next lines dereference a null result.
  ASSERT_NE(s.MatchCommand("make", {"docker-build", "IMG=x"}), nullptr);
  EXPECT_EQ(s.MatchCommand("make", {"docker-build", "IMG=x"})->exitCode, 2);
  EXPECT_EQ(s.MatchCommand("make", {"docker-build"})->stderrText, "boom\n");
  EXPECT_EQ(s.MatchCommand("make", {"install"}), nullptr);
  EXPECT_EQ(s.MatchCommand("make", {}), nullptr) << "a prefix longer than the arguments";
  EXPECT_FALSE(s.MatchCommand("kubectl", {"get", "deployment", "x"})->exitCode.has_value());
  EXPECT_EQ(s.Deployment("a", "web")->availableAfterQueries, 3);
  EXPECT_EQ(s.Deployment("b", "web"), nullptr);
  EXPECT_EQ(s.FeatureStore("any-namespace", "fs")->falseCondition, "Registry")
      << "no namespace matches every namespace";
  const FeatureStoreFault* flaky = s.FeatureStore("a", "flaky");
  ASSERT_NE(flaky, nullptr);
  EXPECT_EQ(flaky->falseFromSeconds, 1.5);
  EXPECT_EQ(flaky->falseUntilSeconds, 9);
  EXPECT_EQ(s.FeatureStore("a", "slow")->conditionsAfterSeconds, 30);
  EXPECT_FALSE(s.FeatureStore("a", "fs")->falseUntilSeconds.has_value()) << "False for good";
  // The document says `deploy` and the question says `Deployment`, so the match depends on short
  // names resolving to the canonical kind.
  EXPECT_TRUE(s.InvalidJson("Deployment", "a", "web"));
  EXPECT_TRUE(s.TableMissing("permissions"));
  EXPECT_TRUE(s.JobNeverCompletes("x", "j"));
  EXPECT_TRUE(s.FollowNeverEnds("a", "web"));
  // Only the fragment is cut; its newline stays, leaving an empty second line.
  EXPECT_EQ(s.FilterLog("a\nWexel repo creation complete\n"), "a\n\n");
  EXPECT_EQ(s.cluster, "other");
  EXPECT_EQ(s.deploymentReadyMs, 10);

  LoadedScenario json = ParseScenario(R"({"missingTables": ["entities"]})");
  ASSERT_FALSE(json.err) << json.err.Message();
  EXPECT_TRUE(json.value.TableMissing("entities"));
  EXPECT_FALSE(ParseScenario("").err) << "an empty file is a healthy cluster";
}

TEST(ParseScenario, RejectsMistakesInsteadOfRunningHealthy) {
  // `want` is the complete message, or empty when any error will do. List entries are numbered
  // from zero, as in commands[0]. A false window from 5 until 5 is refused because it would
  // contain no moment.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"missingTable: [x]", "scenario: scenario: unknown key \"missingTable\""},
      {"commands: [{args: [x]}]", "scenario: commands[0]: \"tool\" is required"},
      {"commands: [{tool: make, exit: 1}]", "scenario: commands[0]: unknown key \"exit\""},
      {"invalidJson: [{kind: gadget, name: x}]",
       "scenario: invalidJson[0]: unknown kind \"gadget\""},
      {"deployments: {name: x}", "scenario: deployments: expected a list"},
      {"featureStores: [{name: x, falseUntilSeconds: 5}]",
       "scenario: featureStores[0]: a false window needs \"falseCondition\""},
      {"featureStores: [{name: x, falseCondition: UI, falseFromSeconds: 5, falseUntilSeconds: 5}]",
       "scenario: featureStores[0]: \"falseUntilSeconds\" must be later than "
       "\"falseFromSeconds\""},
      {"featureStores: [{name: x, conditionsAfterSeconds: -1}]",
       "scenario: featureStores[0].conditionsAfterSeconds: expected seconds, zero or more"},
      {"featureStores: [{name: x, conditionsAfterSeconds: soon}]",
       "scenario: featureStores[0].conditionsAfterSeconds: expected seconds, zero or more"},
      {"a: [", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    LoadedScenario r = ParseScenario(c.doc);
    ASSERT_TRUE(r.err);
    if (*c.want != '\0') {
      EXPECT_EQ(r.err.Message(), c.want);
    }
  }
}

TEST(ParseScenario, AcceptsTheExampleInTheReadme) {
  std::ifstream in(WEXEL_SIM_README);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string readme = buf.str();
  size_t start = readme.find("```yaml\n");
  // A README that can't be opened reads as empty text, so it fails here too.
  ASSERT_NE(start, std::string::npos);
  // Skips the opening fence: three backticks, four letters and a newline make 8.
  start += 8;
  std::string example = readme.substr(start, readme.find("```", start) - start);
  LoadedScenario r = ParseScenario(example);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.commands.size(), 2u);
  EXPECT_TRUE(r.value.FollowNeverEnds("test-ns-wexel", "wexel-credit-scoring"));
}

}  // namespace
}  // namespace sim
