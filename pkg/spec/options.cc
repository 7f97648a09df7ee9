// The runner's command-line options, parsed with CLI11 after the harness has
// taken its own --gtest_* flags.
#include <re2/re2.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <sstream>

#include "pkg/spec/runner.h"
#include "pkg/text/duration.h"
#include "pkg/text/text.h"

namespace spec {
namespace {

CLI::Validator DurationCheck(bool allowZero) {
  return CLI::Validator(
      [allowZero](std::string& value) -> std::string {
        text::DurationResult d = text::ParseDuration(value);
        if (d.err) return d.err.Message();
        if (d.value < clk::Duration::zero() || (!allowZero && d.value == clk::Duration::zero())) {
          return fmt::format("duration {} must be {}", text::Quote(value),
                             allowZero ? "zero or positive" : "positive");
        }
        return {};
      },
      "");
}

CLI::Validator PatternCheck() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        RE2 re(value, RE2::Quiet);
        if (!re.ok()) return fmt::format("invalid pattern {}: {}", text::Quote(value), re.error());
        return {};
      },
      "");
}

}  // namespace

FlagsResult ParseFlags(int argc, const char* const argv[]) {
  FlagsResult result;
  Options& o = result.options;
  CLI::App app{"Runs the wexel-operator end-to-end suite against the cluster kubectl reaches.",
               argc > 0 ? argv[0] : "e2e"};
  app.footer("The harness's --gtest_* options are accepted too; they are listed above.");
  std::string timeout = "1h", grace = "30s";
  std::uint64_t seed = 0;
  app.add_flag("-v,--verbose", o.verbose, "Show steps and progress output live");
  app.add_option("--focus", o.focus, "Run only specs whose full text matches REGEX (repeatable)")
      ->check(PatternCheck())
      ->type_name("REGEX")
      ->type_size(1)
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--skip", o.skip, "Skip specs whose full text matches REGEX (repeatable)")
      ->check(PatternCheck())
      ->type_name("REGEX")
      ->type_size(1)
      ->allow_extra_args(false)
      ->take_all();
  app.add_flag("--fail-fast", o.failFast, "Stop after the first failing spec");
  app.add_flag("--randomize-all", o.randomizeAll,
               "Shuffle all specs; ordered containers keep their order");
  auto* seedOpt =
      app.add_option("--seed", seed, "Seed for --randomize-all (default: random)")->type_name("N");
  app.add_option("--timeout", timeout, "Time limit for the whole run")
      ->check(DurationCheck(false))
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_option("--grace-period", grace,
                 "Time each tear-down node gets after an interrupt or the timeout")
      ->check(DurationCheck(true))
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_option("--junit-report", o.junitReport, "Write a JUnit XML report to FILE")
      ->type_name("FILE");
  app.add_option("--json-report", o.jsonReport, "Write a JSON report to FILE")->type_name("FILE");
  app.add_flag("--dry-run", o.dryRun, "List the specs that would run; run none");
  app.add_flag("--no-color", o.noColor,
               "No colour (also off with NO_COLOR or when not a terminal)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.exit = true;
    result.status = 0;
    result.message = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit = true;
    result.status = 2;
    result.message = fmt::format("{}\nRun with --help for the list of options.\n", e.what());
    return result;
  }
  if (seedOpt->count() > 0) o.seed = seed;
  // The suite changes directory to the project root on its first command, so
  // a relative report path is fixed now, against where the run was started.
  for (std::string* path : {&o.junitReport, &o.jsonReport}) {
    std::error_code ec;
    if (!path->empty()) *path = std::filesystem::absolute(*path, ec).string();
  }
  o.timeout = text::ParseDuration(timeout).value;
  o.gracePeriod = text::ParseDuration(grace).value;
  return result;
}

}  // namespace spec
