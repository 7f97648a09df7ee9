// Shared pieces of the sim's process-level tests: the Sim fixture (a temporary
// state home whose controllers act at once) and the exact-answer assertion.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sim/testing/sim_process.h"

namespace sim::testing {

inline const std::string kTestdata = WEXEL_SIM_TESTDATA;

// Compares the exit code and both streams exactly, without trimming. On a mismatch the strings are
// printed as JSON, which makes a missing newline, a tab or an escape sequence visible in the
// failure message.
inline ::testing::AssertionResult Answers(const Outcome& o, int code, const std::string& out,
                                          const std::string& err) {
  if (o.code == code && o.out == out && o.stderrText == err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  exit " << o.code << " (want " << code
                                       << ")\n  stdout: " << nlohmann::json(o.out).dump()
                                       << "\n    want: " << nlohmann::json(out).dump()
                                       << "\n  stderr: " << nlohmann::json(o.stderrText).dump()
                                       << "\n    want: " << nlohmann::json(err).dump();
}

// Removes terminal colour sequences, an escape character followed by "[", digits or semicolons,
// and "m". Other escape sequences stay in the text.
inline std::string Uncoloured(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// A cluster whose controllers act at once, so no test waits for the kubelet.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override { home_.SetScenario("deploymentReadyMs: 0\njobCompleteMs: 0\n"); }

  Outcome Run(const std::string& tool, const std::vector<std::string>& args) {
    return home_.Run(tool, args);
  }

  // What the suite's before-all hook does.
  void DeployOperator() {
    // The order matters: an image is built before it is loaded into the cluster, the feature
    // server image is tagged before it is loaded under that tag, and install comes before deploy.
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"make", {"docker-build", "IMG=localhost/wexel-operator:v0.0.1"}},
             {"kind",
              {"load", "docker-image", "localhost/wexel-operator:v0.0.1", "--name", "kind"}},
             {"make", {"wexel-ci-dev-docker-img"}},
             {"docker",
              {"image", "tag", "wexeldev/feature-server:dev",
               "localhost/wexeldev/feature-server:dev"}},
             {"kind",
              {"load", "docker-image", "localhost/wexeldev/feature-server:dev", "--name", "kind"}},
             {"make", {"install"}},
             {"make",
              {"deploy", "IMG=localhost/wexel-operator:v0.0.1",
               "FS_IMG=localhost/wexeldev/feature-server:dev"}}}) {
      Outcome o = Run(tool, args);
      // ASSERT_EQ leaves only this method, so the calling test goes on after a failed step unless
      // it checks HasFatalFailure().
      ASSERT_EQ(o.code, 0) << tool << " " << args[0] << ": " << o.stderrText;
    }
  }

  // SetScenario replaces the whole text, so the two zero delays are repeated here. A second call
  // drops the extra lines of the first.
  void WithScenario(const std::string& extra) {
    home_.SetScenario("deploymentReadyMs: 0\njobCompleteMs: 0\n" + extra);
  }

  SimHome home_;
};

}  // namespace sim::testing
