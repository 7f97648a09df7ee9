/*
 * Runs small synthetic trees and compares the console, JUnit and JSON reports with expected texts,
 * down to exact times and escapes. Most tests share MixedTree, whose three specs pass, fail and
 * get skipped, and a fixture with a fake clock that makes the times repeatable. Report files are
 * written under the test's temporary directory and read back after the run. The later tests cover
 * how report files are put in place, and what a run says when one cannot be written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/spec/diagnostics.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/testing/run_tree.h"
#include "pkg/text/text.h"
#include "test/support/files.h"

namespace spec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RunTree;

// Holds a value only after a run has reached the failing spec, so expectations read it after
// RunTree has returned.
int kFailLine = 0;  // the Fail call in MixedTree, set when it runs

// A passing spec, a failing one with steps and progress output, and one
// skipped after it; the failure message holds markup and control bytes.
std::vector<TopLevel> MixedTree() {
  // The container is ordered, which is why the failure of the second spec skips the third.
  return {TopLevel{"controller", true, [] {
                     // This step is reported with the first spec, the one the hook ran for.
                     BeforeAll([] { By("Creating test namespace: test-ns-wexel"); });
                     Describe("Operator E2E Tests", [] {
                       // The sleep moves the fake clock on, so the next spec starts at
                       // 03:00:02.500 and the two together take 3.5 s.
                       It("TesDefaultWexelCR", [] { clk::Sleep(2500ms); });
                       It("TestRemoteRegistryWexelCR", [] {
                         By("deploying the Simple Wexel Custom Resource to Kubernetes");
                         Writer().Write("running: kubectl apply -f cr.yaml\n");
                         clk::Sleep(1s);
                         // One location object feeds both the constant and Fail, so the expected
                         // texts follow the code when lines move.
                         auto here = std::source_location::current();
                         kFailLine = static_cast<int>(here.line());
                         // \x01 is not allowed in XML 1.0 even as a character reference, and \xff
                         // is not valid UTF-8, so each report format has to deal with both in its
                         // own way.
                         Fail("Unexpected error:\n    <bad> & \"quoted\" \x01\xff\noccurred", here);
                       });
                       It("TestApplyAndMaterializeWexelDefinitions", [] {});
                     });
                   }}};
}

// Source paths differ between checkouts; golden texts use FILE instead.
std::string Normalize(std::string s) {
  std::string file = __FILE__;
  // The position is not moved past the replacement, which is fine because "FILE" does not contain
  // the path; each round removes one occurrence, so the loop ends.
  for (size_t pos = 0; (pos = s.find(file, pos)) != std::string::npos;)
    s.replace(pos, file.size(), "FILE");
  return s;
}

class ReportTest : public ::testing::Test {
 protected:
  // Made anew for each test, so every run starts at the same fake time, the 03:00:00 in the
  // expected texts.
  clk::FakeClock clock_;
};

TEST_F(ReportTest, ConsoleReportIsStable) {
  auto r = RunTree(MixedTree());
  // The text is a format string, so any literal brace added to it must be doubled. The four
  // placeholders are the spec's own line, the failure line, the two raw bytes, which the console
  // prints unchanged, and the failure line again in the summary.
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
  std::string xml = Normalize(test_support::ReadFile(path));
  EXPECT_THAT(xml, HasSubstr("<testsuites tests=\"3\" disabled=\"0\" errors=\"0\" failures=\"1\" "
                             "time=\"3.500\">\n"));
  EXPECT_THAT(xml, HasSubstr("<testsuite name=\"synthetic suite\" tests=\"3\" disabled=\"0\" "
                             "skipped=\"1\" errors=\"0\" failures=\"1\" time=\"3.500\" "
                             "timestamp=\"2026-12-23T03:00:00\">\n"));
  EXPECT_THAT(xml, HasSubstr("<testcase name=\"controller Operator E2E Tests TesDefaultWexelCR\" "
                             "classname=\"synthetic suite\" status=\"passed\" time=\"2.500\">\n"
                             "      <system-out>STEP: Creating test namespace: test-ns-wexel @ "
                             "2026-12-23 03:00:00.000\n</system-out>\n    </testcase>\n"));
  // In an attribute a line break is written as &#10;, since an XML parser would turn a raw one
  // into a space. The two bad bytes become the visible texts \x01 and \xff.
  EXPECT_THAT(xml, HasSubstr("<failure message=\"Unexpected error:&#10;    &lt;bad&gt; &amp; "
                             "&quot;quoted&quot; \\x01\\xff&#10;occurred\" type=\"failed\">"));
  EXPECT_THAT(xml, HasSubstr(fmt::format("[FAILED] in [It] at: FILE:{}\n", kFailLine)));
  EXPECT_THAT(xml, HasSubstr("<system-out>STEP: deploying the Simple Wexel Custom Resource to "
                             "Kubernetes @ 2026-12-23 03:00:02.500\nrunning: kubectl apply -f "
                             "cr.yaml\n</system-out>"));
  EXPECT_THAT(xml, HasSubstr("<skipped message=\"Spec skipped because an earlier spec in an "
                             "ordered container failed\"></skipped>"));
  // The bytes are read as unsigned: where char is signed, 0xff would be negative, fail the first
  // check for the wrong reason and never equal 0xff in the second.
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
  // The parser throws on malformed JSON and on invalid UTF-8, so getting past this line already
  // shows that the \xff byte was dealt with.
  auto doc = nlohmann::json::parse(test_support::ReadFile(path));
  EXPECT_EQ(doc["suiteDescription"], "synthetic suite");
  EXPECT_EQ(doc["suiteSucceeded"], false);
  EXPECT_EQ(doc["randomSeed"], 7);
  // Compared as parsed values, so the order of the keys in the file does not matter.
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
  // Times a machine can read whatever its zone: RFC 3339, UTC.
  EXPECT_EQ(doc["startTime"], "2026-12-23T03:00:00.000Z");
  // The second spec starts when the first one's 2.5 s are over, and its step is announced before
  // the clock moves again.
  EXPECT_EQ(doc["specs"][1]["startTime"], "2026-12-23T03:00:02.500Z");
  EXPECT_EQ(failed["steps"][0]["time"], "2026-12-23T03:00:02.500Z");
  // Without a diagnostics directory the key is left out altogether, not written empty.
  EXPECT_FALSE(failed.contains("diagnostics"));
}

// Where a failed spec's diagnostics went, as paths a reader can open.
TEST_F(ReportTest, JsonReportNamesTheDiagnosticsPaths) {
  std::string dir = ::testing::TempDir() + "/json-diag";
  // Files left by an earlier run in the same place must not be mistaken for this run's.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SetDiagnosticsCollector([](const std::string& at) {
    std::ofstream(at + "/index.txt") << "index\n";
    // Names are returned relative to the directory passed in. The second file is never created:
    // the report lists what the collector returned.
    return std::vector<std::string>{"index.txt", "test-ns-wexel/events.txt"};
  });
  std::string path = ::testing::TempDir() + "/report-diag.json";
  Options o;
  o.jsonReport = path;
  o.diagnosticsDir = dir;
  RunTree(MixedTree(), o);
  // The collector stays set beyond the run, so it is cleared before the checks; a parse that
  // throws then cannot leave it behind for later tests.
  SetDiagnosticsCollector(nullptr);
  auto doc = nlohmann::json::parse(test_support::ReadFile(path));
  // The directory name is the spec's position counted from one, so 02 for index 1, followed by its
  // full text in lower case with dashes for spaces.
  std::string at = dir + "/02-controller-operator-e2e-tests-testremoteregistrywexelcr";
  EXPECT_EQ(doc["specs"][1]["diagnostics"],
            (nlohmann::json{{"dir", at},
                            {"files", {at + "/index.txt", at + "/test-ns-wexel/events.txt"}}}));
  EXPECT_FALSE(doc["specs"][0].contains("diagnostics"));
}

// Each command's line sits under the step that ran it, in the JUnit report's
// system-out; the console's failure block keeps its two lists.
TEST_F(ReportTest, JUnitSystemOutInterleavesStepsAndProgressInOrder) {
  std::string path = ::testing::TempDir() + "/interleaved.xml";
  Options o;
  o.junitReport = path;
  // Nothing here moves the clock, so all three steps carry the same time and the expected order
  // can only come from the order of the calls.
  RunTree({TopLevel{"c", false,
                    [] {
                      It("s", [] {
                        Writer().Write("running: before any step\n");
                        By("first");
                        Writer().Write("running: make install\n");
                        // Has no newline of its own; the report has to add one, or the next STEP
                        // would continue on this line.
                        Writer().Write("partial line");
                        By("second");
                        By("third");
                        Writer().Write("running: kubectl apply\n");
                      });
                    }}},
          o);
  EXPECT_THAT(test_support::ReadFile(path), HasSubstr("<system-out>running: before any step\n"
                                                      "STEP: first @ 2026-12-23 03:00:00.000\n"
                                                      "running: make install\n"
                                                      "partial line\n"
                                                      "STEP: second @ 2026-12-23 03:00:00.000\n"
                                                      "STEP: third @ 2026-12-23 03:00:00.000\n"
                                                      "running: kubectl apply\n"
                                                      "</system-out>"));
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted to be compared with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// A report is written beside its final name and renamed over it: the previous
// file is never truncated in place (a reader holding it sees it whole), and no
// temporary file stays behind, whether the write succeeds or not.
TEST_F(ReportTest, ReportsReplaceThePreviousFileWhole) {
  std::string dir = ::testing::TempDir() + "/atomic-reports";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string junit = dir + "/junit.xml", json = dir + "/report.json";
  std::string previous = "<previous complete report/>\n";
  for (const std::string& p : {junit, json}) std::ofstream(p) << previous;
  // A second name for the old files' contents: an in-place rewrite would show through it.
  std::filesystem::create_hard_link(junit, dir + "/old-junit");
  std::filesystem::create_hard_link(json, dir + "/old-json");
  Options o;
  o.junitReport = junit;
  o.jsonReport = json;
  auto r = RunTree(MixedTree(), o);
  EXPECT_TRUE(r.report.errors.empty());
  EXPECT_EQ(test_support::ReadFile(dir + "/old-junit"), previous);
  EXPECT_EQ(test_support::ReadFile(dir + "/old-json"), previous);
  EXPECT_THAT(test_support::ReadFile(junit), HasSubstr("<testsuites tests=\"3\""));
  EXPECT_EQ(nlohmann::json::parse(test_support::ReadFile(json))["counts"]["total"], 3);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the report's mode must be 0666 & ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(junit).permissions()), 0666 & ~mask)
      << "as readable as any file the user makes, not mkstemp's 0600";
  // The full listing is compared, so a leftover temporary file would show up as an extra name.
  EXPECT_EQ(DirEntries(dir),
            (std::vector<std::string>{"junit.xml", "old-json", "old-junit", "report.json"}));

  // A rename that fails (a non-empty directory took the name) leaves no temporary file.
  std::string blocked = dir + "/blocked";
  std::filesystem::create_directories(blocked + "/inside");
  Options b;
  // The options go straight to the run and skip the check in ParseFlags, which would have refused
  // a directory as report path.
  b.junitReport = blocked;
  auto failed = RunTree(MixedTree(), b);
  ASSERT_EQ(failed.report.errors.size(), 1u);
  // The temporary name is the report's path with .tmp- and a suffix added, which puts both in the
  // same directory and so lets a rename replace the report in one step.
  EXPECT_THAT(failed.report.errors[0], HasSubstr("rename " + blocked + ".tmp-"));
  EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{"blocked", "junit.xml", "old-json",
                                                       "old-junit", "report.json"}));
}

TEST_F(ReportTest, UnwritableReportFailsTheRun) {
  Options o;
  o.junitReport = "/nonexistent-dir/report.xml";
  auto r = RunTree({TopLevel{"c", false, [] { It("passes", [] {}); }}}, o);
  // The only spec passes, and the run still counts as failed because its report is lost; the spec
  // counts in the last line are not changed by that.
  EXPECT_FALSE(r.report.succeeded);
  EXPECT_THAT(r.console, HasSubstr("Error: create a temporary file for "
                                   "/nonexistent-dir/report.xml: No such file or directory\n"));
  EXPECT_THAT(r.console, HasSubstr("FAIL! -- 1 Passed | 0 Failed | 0 Skipped\n"));
}

}  // namespace
}  // namespace spec
