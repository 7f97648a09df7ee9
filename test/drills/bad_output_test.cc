// Bytes from the cluster that no report may carry raw: the failure that quotes
// them must still reach a well-formed JUnit report, and the run must clean up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/drills/drill_run.h"
#include "test/drills/xml_check.h"
#include "test/support/files.h"

namespace drills {
namespace {

using namespace std::chrono_literals;

TEST(BadOutputDrill, ControlBytesInATableListingLeaveTheJunitReportWellFormed) {
  // NUL, SOH, ESC, CR, BEL, DEL and a C1 control character in the psql listing.
  SuiteRun run(
      "commands:\n"
      "  - tool: kubectl\n"
      "    args: [exec, deploy/postgres]\n"
      "    exitCode: 0\n"
      "    stdout: \"\\0\\x01\\e[31mno tables\\r\\a\\x7f\\u0085\\n\"\n");
  run.Start({"--focus=TestApplyAndMaterializeWexelDefinitions"});
  std::optional<int> status = run.WaitExit(120s);
  ASSERT_TRUE(status) << run.Stdout();
  EXPECT_NE(*status, 0);
  const std::string head = "Expected table \"data_sources\" not found in output:\n";
  const std::string raw = std::string(1, '\0') + "\x01\x1b[31mno tables\r\a\x7f\u0085";
  EXPECT_NE(run.Stdout().find(head), std::string::npos) << run.Stdout();
  EXPECT_NE(run.Stdout().find(raw), std::string::npos)
      << "the console shows the bytes as they came";
  std::string junit = test_support::ReadFile(run.JunitPath());
  ASSERT_FALSE(junit.empty()) << "no JUnit report";
  EXPECT_TRUE(WellFormedXml(junit));
  EXPECT_NE(XmlDecoded(junit).find(head), std::string::npos) << junit.substr(0, 800);
  EXPECT_FALSE(run.Exists("Namespace", "", "test-ns-wexel")) << "the after-all hook ran";
  EXPECT_EQ(run.Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace drills
