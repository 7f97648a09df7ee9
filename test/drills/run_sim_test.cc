// scripts/run-sim under a terminal's Ctrl-C: the terminal sends SIGINT to the
// whole foreground process group, so run-sim, e2e, the kubectl in flight and
// (unless it is kept apart) the simulated API server all get it. The suite must
// still clean up through a live server, write its report, and run-sim must
// then stop the server and end with e2e's 130, leaving nothing running.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "test/support/files.h"
#include "test/support/launch.h"
#include "test/support/processes.h"

namespace drills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The state file of run-sim's scratch cluster, once it exists.
std::optional<fs::path> StateFile(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    fs::path f = e.path() / "state" / "state.json";
    if (e.path().filename().string().rfind("tmp.", 0) == 0 && fs::exists(f, ec)) return f;
  }
  return std::nullopt;
}

bool HasNamespace(const fs::path& state, const std::string& name) {
  auto doc = nlohmann::json::parse(test_support::ReadFile(state), nullptr, false);
  if (doc.is_discarded()) return false;
  for (const auto& o : doc.value("objects", nlohmann::json::array())) {
    const auto& b = o["object"];
    if (b.value("kind", "") == "Namespace" && b["metadata"].value("name", "") == name) return true;
  }
  return false;
}

TEST(RunSim, CtrlCToTheWholeGroupStillCleansUpThroughALiveServer) {
  char tmpl[] = "/tmp/run-sim-drill.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  const int out = open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // TMPDIR puts run-sim's scratch cluster here; WEXEL_BUILT skips its build.
  pid_t pid = test_support::Launch(
      {.program = WEXEL_RUN_SIM,
       .argv = {"run-sim", "--no-color", "--junit-report=junit.xml"},
       .env = test_support::EnvironmentWith(
           {{"TMPDIR", tmp.string()}, {"WEXEL_BUILT", WEXEL_BUILD_DIR}},
           {"WEXEL_KUBECTL", "WEXEL_SIM_SCENARIO", "GTEST_OUTPUT", "NO_COLOR", "KUBECONFIG",
            "RUN_ON_OPENSHIFT_CI", "KIND_CLUSTER", "WEXEL_JUNIT_REPORT"}),
       .cwd = tmp.string(),
       .stdoutFd = out,
       .stderrFd = out,
       .detach = test_support::Detach::kSession});
  close(out);
  auto output = [&] { return test_support::ReadFile(tmp / "out"); };

  // Mid-run: the first spec's namespace exists, so the clean-up has work to do.
  std::optional<fs::path> state;
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    state = StateFile(tmp);
    if (state && HasNamespace(*state, "test-ns-wexel")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(state && HasNamespace(*state, "test-ns-wexel")) << output();
  kill(-pid, SIGINT);

  int status = 0;
  until = std::chrono::steady_clock::now() + 150s;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "run-sim still running 150 s after SIGINT\n" << output();
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string text = output();
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 130) << text;
  // The clean-up reached the cluster: no refused connection, no test namespace left.
  EXPECT_THAT(text, Not(HasSubstr("connection refused"))) << text;
  EXPECT_THAT(text, Not(HasSubstr("(additional failure) in [AfterAll]"))) << text;
  EXPECT_FALSE(HasNamespace(*state, "test-ns-wexel")) << test_support::ReadFile(*state);
  // The report, where the relative path put it, and named at the end.
  EXPECT_THAT(test_support::ReadFile(tmp / "junit.xml"), HasSubstr("interrupted"));
  EXPECT_THAT(text, HasSubstr("JUnit report: " + (tmp / "junit.xml").string() + "\n"));
  // Nothing of this run is left: the server, e2e, the sim's tools.
  auto left = test_support::LiveProcesses([&](const test_support::ProcessInfo& p) {
    return p.session == pid || p.cmdline.find(tmp.string()) != std::string::npos ||
           p.environ.find("TMPDIR=" + tmp.string()) != std::string::npos;
  });
  EXPECT_THAT(left, IsEmpty());
  for (const std::string& l : left) kill(std::atoi(l.c_str()), SIGKILL);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace drills
