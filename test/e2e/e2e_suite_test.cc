// The executable's entry: the harness (GoogleTest) runs its one test, TestE2E,
// which hands the suite to the spec runner. Before that, main answers --help
// and --version, checks the options, the report paths and the set-up, and
// turns the run's outcome into an exit status a CI can tell apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "pkg/expect/expect.h"
#include "pkg/spec/diagnostics.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "test/e2e/build_info.h"
#include "test/e2e/preflight.h"
#include "test/utils/cluster_access.h"
#include "test/utils/diagnostics.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/settle.h"

namespace e2e {
namespace {

TEST(E2E, TestE2E) {
  expect::RegisterFailHandler(&spec::Fail);
  spec::Writer().Write("Starting wexel-operator suite\n");
  spec::Writer().Write(utils::SettleHeader(utils::CurrentSettle()));
  if (!spec::RunSpecs("e2e suite")) ADD_FAILURE() << "the e2e suite failed";
}

std::string_view Bare(std::string_view arg) {
  while (!arg.empty() && (arg.front() == '-' || arg.front() == '/')) arg.remove_prefix(1);
  return arg;
}

// GoogleTest leaves a --gtest_* flag it could not read in argv (and only
// prints its help for it); treat that as the bad option it is.
bool IsHarnessFlag(std::string_view arg) { return Bare(arg).substr(0, 6) == "gtest_"; }

// The executable's own additions to the runner's command line.
struct EntryFlags {
  bool skipPreflight = false;
  std::optional<std::string> settle;
  spec::CommandLine commandLine;
};

EntryFlags MakeEntryFlags() {
  EntryFlags e;
  e.commandLine.flags = {
      {"--skip-preflight",
       "Start without checking for kubectl, make, docker, kind and the operator repository",
       &e.skipPreflight}};
  e.commandLine.choices = {
      {"--settle",
       "How FeatureStore conditions are awaited: fixed (default) sleeps 60s, then reads once; "
       "poll reads every 2s until all are True, for at most 60s",
       {"fixed", "poll"},
       &e.settle}};
  e.commandLine.environment = {
      {utils::kEnvRunOnOpenshiftCI,
       "When present (any value, even empty), the operator is taken as already deployed:\n"
       "nothing is built, loaded, deployed or undeployed, and only kubectl is needed"},
      {utils::kEnvKindCluster,
       fmt::format("The kind cluster the images are loaded into (default: {})",
                   utils::kDefaultKindCluster)},
      {"NO_COLOR", "When set to a non-empty value, no colour (as --no-color)"},
      {utils::kEnvSettle, "fixed or poll, as --settle (the option wins when both are given)"}};
  e.commandLine.version = fmt::format("e2e {} (commit {})", kVersion, kCommit);
  return e;
}

// --help and --version are answered before the harness sees the command line,
// so GoogleTest's long flag list does not come first.
std::optional<std::string_view> EarlyAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help" || arg == "--version") return arg;
  }
  return std::nullopt;
}

bool HarnessColorGiven(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (Bare(argv[i]).substr(0, 11) == "gtest_color") return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  EntryFlags entry = MakeEntryFlags();
  if (auto arg = EarlyAnswer(argc, argv)) {
    const char* args[] = {argv[0], arg->data()};
    spec::FlagsResult r = spec::ParseFlags(2, args, entry.commandLine);
    fmt::print("{}", r.message);
    return r.status;
  }
  bool harnessColorGiven = HarnessColorGiven(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (!IsHarnessFlag(argv[i])) continue;
    // GoogleTest has just printed its flags; that was the point of --gtest_help.
    if (Bare(argv[i]) == "gtest_help") return spec::kExitPassed;
    fmt::print(stderr, "unknown or malformed harness option: {}\n", argv[i]);
    return spec::kExitUsage;
  }
  spec::FlagsResult flags = spec::ParseFlags(argc, argv, entry.commandLine);
  if (flags.exit) {
    fmt::print(flags.status == 0 ? stdout : stderr, "{}", flags.message);
    return flags.status;
  }
  // One switch for all colour: the harness's lines follow --no-color and
  // NO_COLOR too, unless its own --gtest_color was given for the environment's.
  if (flags.options.noColor || (spec::NoColorEnv() && !harnessColorGiven)) {
    GTEST_FLAG_SET(color, "no");
  }
  // A dry run and a test listing start nothing, so they need no set-up.
  if (!entry.skipPreflight && !flags.options.dryRun && !GTEST_FLAG_GET(list_tests)) {
    std::vector<std::string> problems = Preflight(OperatorPredeployed());
    if (!problems.empty()) {
      fmt::print(stderr, "{}", PreflightMessage(problems));
      return spec::kExitUsage;
    }
  }
  utils::SettleChoice settle = utils::ChooseSettle(entry.settle);
  if (settle.err) {
    fmt::print(stderr, "{}\n", settle.err);
    return spec::kExitUsage;
  }
  utils::SetSettle(settle.settle);
  spec::SetOptions(std::move(flags.options));
  // Used only with --diagnostics-dir; without it the suite runs its own commands alone.
  spec::SetDiagnosticsCollector([](const std::string& dir) {
    return utils::CollectDiagnostics(dir, utils::DiagnosticsNamespaces());
  });
  int status = RUN_ALL_TESTS();
  // No cluster answered the first kubectl command: a set-up problem, as preflight's.
  const spec::SuiteReport* report = spec::LastReport();
  if (!utils::UnreachableCluster().empty() && (report == nullptr || report->signal == 0)) {
    fmt::print(stderr, "e2e: {}\nThe suite stopped after its first kubectl command.\n",
               utils::UnreachableCluster());
    return spec::kExitUsage;
  }
  return spec::ExitStatus(status, report);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::Main(argc, argv); }
