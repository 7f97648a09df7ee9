#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/testing/run_tree.h"
#include "pkg/text/text.h"

namespace spec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RunTree;

int kFailLine = 0;  // the Fail call in MixedTree, set when it runs

// A passing spec, a failing one with steps and progress output, and one
// skipped after it; the failure message holds markup and control bytes.
std::vector<TopLevel> MixedTree() {
  return {TopLevel{"controller", true, [] {
                     BeforeAll([] { By("Creating test namespace: test-ns-wexel"); });
                     Describe("Operator E2E Tests", [] {
                       It("TesDefaultWexelCR", [] { clk::Sleep(2500ms); });
                       It("TestRemoteRegistryWexelCR", [] {
                         By("deploying the Simple Wexel Custom Resource to Kubernetes");
                         Writer().Write("running: kubectl apply -f cr.yaml\n");
                         clk::Sleep(1s);
                         auto here = std::source_location::current();
                         kFailLine = static_cast<int>(here.line());
                         Fail("Unexpected error:\n    <bad> & \"quoted\" \x01\xff\noccurred", here);
                       });
                       It("TestApplyAndMaterializeWexelDefinitions", [] {});
                     });
                   }}};
}

// Source paths differ between checkouts; golden texts use FILE instead.
std::string Normalize(std::string s) {
  std::string file = __FILE__;
  for (size_t pos = 0; (pos = s.find(file, pos)) != std::string::npos;)
    s.replace(pos, file.size(), "FILE");
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ReportTest : public ::testing::Test {
 protected:
  clk::FakeClock clock_;
};

TEST_F(ReportTest, ConsoleReportIsStable) {
  auto r = RunTree(MixedTree());
  EXPECT_EQ(Normalize(r.console),
            fmt::format(R"(Running Suite: synthetic suite
Random Seed: 7
Will run 3 of 3 specs
• [PASSED] [2.500 seconds] controller Operator E2E Tests TesDefaultWexelCR
• [FAILED] [1.000 seconds] controller Operator E2E Tests TestRemoteRegistryWexelCR
------------------------------
controller Operator E2E Tests TestRemoteRegistryWexelCR
  FILE:{}

  Steps:
    STEP: deploying the Simple Wexel Custom Resource to Kubernetes @ 2026-12-23 03:00:02.500

  Captured progress output:
    running: kubectl apply -f cr.yaml

  [FAILED] in [It] at: FILE:{}
    Unexpected error:
        <bad> & "quoted" {}
    occurred
------------------------------
S [SKIPPED] controller Operator E2E Tests TestApplyAndMaterializeWexelDefinitions
  Spec skipped because an earlier spec in an ordered container failed

Summarizing 1 Failure:
  [FAILED] controller Operator E2E Tests TestRemoteRegistryWexelCR
  FILE:{}

Ran 2 of 3 Specs in 3.500 seconds
FAIL! -- 1 Passed | 1 Failed | 1 Skipped
)",
                        r.report.specs[1].location.line, kFailLine, "\x01\xff", kFailLine));
}

TEST_F(ReportTest, JUnitReportHoldsEverySpecAndIsAlwaysWellFormed) {
  std::string path = ::testing::TempDir() + "/report.xml";
  Options o;
  o.junitReport = path;
  auto r = RunTree(MixedTree(), o);
  std::string xml = Normalize(Slurp(path));
  EXPECT_THAT(xml, HasSubstr("<testsuites tests=\"3\" disabled=\"0\" errors=\"0\" failures=\"1\" "
                             "time=\"3.500\">\n"));
  EXPECT_THAT(xml, HasSubstr("<testsuite name=\"synthetic suite\" tests=\"3\" disabled=\"0\" "
                             "skipped=\"1\" errors=\"0\" failures=\"1\" time=\"3.500\" "
                             "timestamp=\"2026-12-23 03:00:00.000\">\n"));
  EXPECT_THAT(xml, HasSubstr("<testcase name=\"controller Operator E2E Tests TesDefaultWexelCR\" "
                             "classname=\"synthetic suite\" status=\"passed\" time=\"2.500\">\n"
                             "      <system-out>STEP: Creating test namespace: test-ns-wexel @ "
                             "2026-12-23 03:00:00.000\n</system-out>\n    </testcase>\n"));
  EXPECT_THAT(xml, HasSubstr("<failure message=\"Unexpected error:&#10;    &lt;bad&gt; &amp; "
                             "&quot;quoted&quot; \\x01\\xff&#10;occurred\" type=\"failed\">"));
  EXPECT_THAT(xml, HasSubstr(fmt::format("[FAILED] in [It] at: FILE:{}\n", kFailLine)));
  EXPECT_THAT(xml, HasSubstr("<system-out>STEP: deploying the Simple Wexel Custom Resource to "
                             "Kubernetes @ 2026-12-23 03:00:02.500\nrunning: kubectl apply -f "
                             "cr.yaml\n</system-out>"));
  EXPECT_THAT(xml, HasSubstr("<skipped message=\"Spec skipped because an earlier spec in an "
                             "ordered container failed\"></skipped>"));
  for (unsigned char c : xml) {
    EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "raw control byte " << int(c);
    EXPECT_NE(c, 0xff);
  }
  EXPECT_FALSE(r.report.succeeded);
}

TEST_F(ReportTest, JsonReportHoldsTheSameFacts) {
  std::string path = ::testing::TempDir() + "/report.json";
  Options o;
  o.jsonReport = path;
  RunTree(MixedTree(), o);
  auto doc = nlohmann::json::parse(Slurp(path));
  EXPECT_EQ(doc["suiteDescription"], "synthetic suite");
  EXPECT_EQ(doc["suiteSucceeded"], false);
  EXPECT_EQ(doc["randomSeed"], 7);
  EXPECT_EQ(doc["counts"],
            nlohmann::json::parse(R"({"total":3,"ran":2,"passed":1,"failed":1,"skipped":1})"));
  ASSERT_EQ(doc["specs"].size(), 3u);
  auto& failed = doc["specs"][1];
  EXPECT_EQ(failed["fullText"], "controller Operator E2E Tests TestRemoteRegistryWexelCR");
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_DOUBLE_EQ(failed["runTime"].get<double>(), 1.0);
  EXPECT_EQ(failed["capturedOutput"], "running: kubectl apply -f cr.yaml\n");
  EXPECT_EQ(failed["steps"][0]["text"], "deploying the Simple Wexel Custom Resource to Kubernetes");
  EXPECT_EQ(failed["failures"][0]["node"], "It");
  EXPECT_EQ(failed["failures"][0]["location"]["line"], kFailLine);
  // The invalid byte is replaced, the rest of the message kept.
  EXPECT_THAT(failed["failures"][0]["message"].get<std::string>(),
              HasSubstr("<bad> & \"quoted\" \x01\xEF\xBF\xBD\noccurred"));
  EXPECT_EQ(doc["specs"][2]["skipReason"],
            "Spec skipped because an earlier spec in an ordered container failed");
}

TEST_F(ReportTest, UnwritableReportFailsTheRun) {
  Options o;
  o.junitReport = "/nonexistent-dir/report.xml";
  auto r = RunTree({TopLevel{"c", false, [] { It("passes", [] {}); }}}, o);
  EXPECT_FALSE(r.report.succeeded);
  EXPECT_THAT(r.console,
              HasSubstr("Error: open /nonexistent-dir/report.xml: No such file or directory\n"));
  EXPECT_THAT(r.console, HasSubstr("FAIL! -- 1 Passed | 0 Failed | 0 Skipped\n"));
}

}  // namespace
}  // namespace spec
