// What the cluster, the tools or the machine may hand the suite instead of what
// it expects: torn or mistyped JSON, a registry answer that is no JSON at all,
// a huge log, bytes no text should hold, a missing or unusable kubectl, a
// current directory deleted underneath. Each operation must answer with its own
// error text (or, where it is silent by design, report plainly what happened),
// in bounded time, without leaving a child behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test/support/processes.h"
#include "test/utils/internal/probes.h"
#include "test/utils/test_util.h"
#include "test/utils/testing/cluster_answers.h"
#include "test/utils/testing/fake_commands.h"
#include "test/utils/testing/spec_capture.h"
#include "test/utils/utils.h"
#include "test/utils/workflow.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using internal::checkIfFeatureStoreCustomResourceConditionsInReady;
using internal::isFeatureStoreHavingRemoteRegistry;
using internal::RemoteRegistryAnswer;
using ::testing::_;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using utils_testing::Answer;
using utils_testing::FakeCommands;

constexpr char kNs[] = "test-ns-wexel";
constexpr char kFs[] = "simple-wexel-setup";
const std::string kNotFound =
    "kubectl create ns test-ns-wexel failed with error: (exec: \"kubectl\": executable file not "
    "found in $PATH) ";

// A psql listing whose first tables are there, followed by bytes that are no
// text: invalid UTF-8, NUL, ESC, CR and SOH. The rest of the tables are missing.
const std::string kDirtyListing = std::string(" data_sources | entities \xff\xfe") +
                                  std::string(1, '\0') + "\x1b[31m\r\x01 tail\n";

// A live (non-zombie) process whose executable or command line lies under `dir`.
std::vector<std::string> LiveUnder(const std::string& dir) {
  return test_support::LiveProcesses([&](const test_support::ProcessInfo& p) {
    return p.cmdline.find(dir) != std::string::npos || p.exe.rfind(dir, 0) == 0;
  });
}

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The job log of the 64 MiB case: colour on every line, and the fragments the
// check wants only at the very end, split by colour codes, so they are found
// only when the whole log was read and stripped.
std::string HugeJobLog() {
  const std::string line = "\x1b[32mINFO\x1b[0m 2026-12-15 materializing row batch of the table\n";
  std::string log;
  log.reserve((64u << 20) + 4096);
  while (log.size() < (64u << 20)) log += line;
  for (const std::string& f : MaterializeLogFragments()) {
    log += "\x1b[1m" + f.substr(0, f.size() / 2) + "\x1b[0m" + f.substr(f.size() / 2) + "\n";
  }
  return log;
}

struct Scene {
  FakeCommands& fakes;
  std::string scratch;  // an empty directory of the case's own
};

struct Outcome {
  std::string text;  // the operation's error message, or the spec's failure message
  utils_testing::Observed observed;
};

Outcome ErrorOf(std::function<text::Error()> op) {
  Outcome o;
  o.observed = utils_testing::RunInSpec([&] { o.text = op().Message(); });
  if (o.observed.Failed()) o.text = "unexpected failure: " + o.observed.FailureMessage();
  return o;
}

Outcome FailureOf(std::function<void()> op) {
  Outcome o;
  o.observed = utils_testing::RunInSpec(std::move(op));
  o.text = o.observed.FailureMessage();
  return o;
}

struct Case {
  const char* name;
  std::function<void(Scene&)> arrange;
  std::function<Outcome()> act;
  Matcher<std::string> text;
  Matcher<std::string> progress = _;
  Matcher<std::string> printed = _;
  std::optional<std::size_t> calls = std::nullopt;  // commands started, where it proves "at once"
  // Far below the shortest real wait the operation could fall into; more where
  // the case moves much data, which a loaded machine slows down.
  std::chrono::seconds bound = 60s;
};

TEST(BadInput, EachOperationAnswersWithItsOwnErrorInBoundedTimeAndLeavesNoChild) {
  const std::string huge = HugeJobLog();
  const Case cases[] = {
      {"torn Deployment JSON",
       [](Scene& s) {
         s.fakes.On("kubectl", {"get", "deployment"},
                    {Answer().Stdout(R"({"status":{"conditions":[{"type":"Available",)")});
       },
       [] {
         return ErrorOf([] { return CheckIfDeploymentExistsAndAvailable(kNs, "postgres", 6min); });
       },
       StartsWith("failed to parse deployment JSON: "), _, _, 1},
      {"FeatureStore JSON with a boolean condition status",
       [](Scene& s) {
         s.fakes.On(
             "kubectl", {"get", "featurestores.wexel.dev"},
             {Answer().Stdout(R"({"apiVersion":"wexel.dev/v1","kind":"FeatureStore",)"
                              R"("status":{"conditions":[{"type":"Registry","status":true}]}})")});
       },
       [] {
         return ErrorOf(
             [] { return checkIfFeatureStoreCustomResourceConditionsInReady(kFs, kNs); });
       },
       Eq("failed to parse the resource JSON. Error: status.conditions[0].status: expected string, "
          "got boolean"),
       _, _, 1},
      {"registry status that is not JSON",
       [](Scene& s) {
         s.fakes.On("kubectl", {"get", "featurestores.wexel.dev"}, {Answer()});
         s.fakes.On("kubectl",
                    {"get", "featurestores.wexel.dev", kFs, "-n", kNs,
                     "-o=jsonpath='{.status.applied.services.registry}'"},
                    {Answer().Stdout("'<html>502 Bad Gateway</html>'")});
       },
       [] {
         return ErrorOf([] {
           RemoteRegistryAnswer a = isFeatureStoreHavingRemoteRegistry(kNs, kFs);
           return a.remote ? text::Error::New("said remote") : a.err;
         });
       },
       StartsWith("invalid JSON: "), _, _, 2},
      {"no kubectl on PATH while asking about the registry",
       [](Scene& s) { s.fakes.On("make", {Answer()}); },
       [] { return ErrorOf([] { return isFeatureStoreHavingRemoteRegistry(kNs, kFs).err; }); },
       Eq("timeout waiting for featurestore registry status to be ready"), _,
       HasSubstr("FeatureStore test-ns-wexel/simple-wexel-setup does not exist yet, waiting...\n"),
       0},
      {"64 MiB of job log",
       [&huge](Scene& s) {
         s.fakes.On("kubectl", {"create", "job"}, {Answer()});
         s.fakes.On("kubectl", {"wait"}, {Answer()});
         s.fakes.On("kubectl", {"logs"}, {Answer().Stdout(huge)});
       },
       [] {
         return FailureOf([] {
           CreateAndVerifyJobFromCron(kNs, "wexel-credit-scoring", std::string(kJobName), "",
                                      MaterializeLogFragments());
         });
       },
       IsEmpty(), _, Eq("created Job wexel-test-apply and Verified expected Logs "), std::nullopt,
       240s},
      {"table listing with invalid UTF-8 and control bytes",
       [](Scene& s) {
         // A script, since these bytes cannot travel through the fakes' JSON answers.
         WriteExecutable(s.fakes.Dir() + "/kubectl",
                         "#!/bin/sh\n"
                         "case \"$1 $2\" in\n"
                         "  'apply -n') exit 0 ;;\n"
                         "  'get deployment') printf '%s' '" +
                             utils_testing::kAvailableDeployment +
                             "' ;;\n"
                             "  'get wexel') printf Ready ;;\n"
                             "  'exec deploy/postgres') printf ' data_sources | entities "
                             "\\377\\376\\000\\033[31m\\r\\001 tail\\n' ;;\n"
                             "  *) echo \"unexpected: $*\" >&2; exit 127 ;;\n"
                             "esac\n");
       },
       [] {
         return FailureOf([] {
           ApplyWexelYamlAndVerify(kNs, "/test/e2e", "wexel-credit-scoring", "credit-scoring",
                                   kWexelYaml);
         });
       },
       StartsWith("Expected table \"wexel_metadata\" not found in output:\n" + kDirtyListing), _,
       HasSubstr("Postgres Tables:\n " + kDirtyListing + "\n")},
      {"no kubectl on PATH", [](Scene& s) { s.fakes.On("make", {Answer()}); },
       [] { return ErrorOf([] { return CreateNamespace(kNs, "/test/e2e"); }); },
       Eq("failed to create namespace test-ns-wexel: " + kNotFound + "\nOutput: "),
       Eq("running: kubectl create ns test-ns-wexel\n")},
      {"empty PATH, kubectl in the current directory",
       [](Scene& s) {
         WriteExecutable(s.scratch + "/kubectl", "#!/bin/sh\nexit 0\n");
         ::setenv("PATH", "", 1);
       },
       [] { return ErrorOf([] { return CreateNamespace(kNs, "/test/e2e"); }); },
       Eq("failed to create namespace test-ns-wexel: " + kNotFound + "\nOutput: ")},
      {"PATH of one empty entry, kubectl in the current directory",
       [](Scene& s) {
         WriteExecutable(s.scratch + "/kubectl", "#!/bin/sh\nexit 0\n");
         ::setenv("PATH", ":", 1);
       },
       [] { return ErrorOf([] { return CreateNamespace(kNs, "/test/e2e"); }); },
       Eq("failed to create namespace test-ns-wexel: kubectl create ns test-ns-wexel failed with "
          "error: (exec: \"kubectl\": cannot run executable found relative to current directory) "
          "\nOutput: ")},
      {"PATH unset", [](Scene&) { ::unsetenv("PATH"); },
       [] { return ErrorOf([] { return CreateNamespace(kNs, "/test/e2e"); }); },
       Eq("failed to create namespace test-ns-wexel: " + kNotFound + "\nOutput: ")},
      {"current directory deleted: the project directory",
       [](Scene& s) { std::filesystem::remove_all(s.scratch); },
       [] {
         Outcome o;
         o.observed =
             utils_testing::RunInSpec([&] { o.text = GetProjectDir("/test/e2e").err.Message(); });
         return o;
       },
       Eq("getwd: no such file or directory")},
      {"current directory deleted: a command through Run",
       [](Scene& s) {
         s.fakes.On("kubectl", {"create", "ns"},
                    {Answer().Stdout("namespace/test-ns-wexel created\n")});
         std::filesystem::remove_all(s.scratch);
       },
       [] { return ErrorOf([] { return CreateNamespace(kNs, "/test/e2e"); }); }, IsEmpty(),
       Eq("chdir dir: chdir : no such file or directory\nrunning: kubectl create ns "
          "test-ns-wexel\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils_testing::CwdGuard cwd;
    FakeCommands fakes;
    utils_testing::ChildClock clock(fakes);
    // Cases may change PATH; the fakes' own PATH comes back afterwards.
    const char* fakesPath = std::getenv("PATH");
    utils_testing::EnvGuard path("PATH",
                                 fakesPath ? std::optional<std::string>(fakesPath) : std::nullopt);
    std::string scratch =
        (std::filesystem::temp_directory_path() / "wexel-bad-input-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    ASSERT_EQ(::chdir(scratch.c_str()), 0);
    Scene scene{fakes, scratch};
    c.arrange(scene);

    auto start = std::chrono::steady_clock::now();
    Outcome o = c.act();
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_THAT(o.text, c.text);
    EXPECT_THAT(o.observed.Progress(), c.progress);
    EXPECT_THAT(o.observed.stdoutText, c.printed);
    EXPECT_LT(took, c.bound) << "bounded: the waits run on the fake clock";
    if (c.calls) {
      EXPECT_EQ(fakes.Calls().size(), *c.calls);
    }
    EXPECT_THAT(LiveUnder(fakes.Dir()), IsEmpty());
    EXPECT_THAT(LiveUnder(scratch), IsEmpty());
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
}

}  // namespace
}  // namespace utils
