// The runner's command-line options, parsed with CLI11 after the harness has
// taken its own --gtest_* flags.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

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

// Decimal digits only: strtoull would wrap "-1" and read "010" as octal.
std::optional<std::uint64_t> ParseSeed(const std::string& value) {
  std::uint64_t n = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, n, 10);
  if (value.empty() || value.front() == '-' || value.front() == '+' || ec != std::errc{} ||
      ptr != end) {
    return std::nullopt;
  }
  return n;
}

CLI::Validator SeedCheck() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (ParseSeed(value)) return {};
        return fmt::format("seed {} must be a whole number from 0 to {}", text::Quote(value),
                           std::numeric_limits<std::uint64_t>::max());
      },
      "");
}

std::string Footer(const CommandLine& extra, std::string_view program) {
  std::string out;
  if (!extra.environment.empty()) {
    out += "Environment:\n";
    for (const EnvironmentVariable& v : extra.environment) {
      // Continuation lines of a description line up under its first line.
      std::string description = v.description;
      for (size_t at = 0; (at = description.find('\n', at)) != std::string::npos; at += 24) {
        description.insert(at + 1, std::string(23, ' '));
      }
      out += fmt::format("  {:<21}{}\n", v.name, description);
    }
    out += "\n";
  }
  out += ExitStatusHelp();
  out += fmt::format(
      "\nGoogleTest's own --gtest_* flags (filter, repeat, output, colour) are accepted too;\n"
      "{} --gtest_help lists them.\n",
      program);
  return out;
}

}  // namespace

int SignalExitStatus(int signal) { return 128 + signal; }

int ExitStatus(int harnessStatus, const SuiteReport* report) {
  if (report != nullptr && report->signal != 0) return SignalExitStatus(report->signal);
  return harnessStatus == 0 ? kExitPassed : kExitFailed;
}

std::string ExitStatusHelp() {
  return fmt::format(
      "Exit status:\n"
      "  {:<5}every spec passed\n"
      "  {:<5}a spec or hook failed, or the run timed out\n"
      "  {:<5}bad usage or setup (an option, a missing tool, an unwritable report path); "
      "nothing ran\n"
      "  {:<5}interrupted by SIGINT, after clean-up and reports\n"
      "  {:<5}stopped by SIGTERM, after clean-up and reports\n",
      kExitPassed, kExitFailed, kExitUsage, SignalExitStatus(SIGINT), SignalExitStatus(SIGTERM));
}

text::Error CheckReportPath(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return text::Errorf("report path {} is a directory", path);
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return text::Errorf("report directory {}: {}", dir.string(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return text::Errorf("report directory {}: Not a directory", dir.string());
  // The report is written to a temporary file in this directory and renamed,
  // so the directory itself must take new files.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return text::Errorf("report directory {} is not writable: {}", dir.string(),
                        std::strerror(errno));
  }
  return {};
}

FlagsResult ParseFlags(int argc, const char* const argv[], const CommandLine& extra) {
  FlagsResult result;
  Options& o = result.options;
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "e2e";
  CLI::App app{"Runs the wexel-operator end-to-end suite against the cluster kubectl reaches.",
               program};
  app.footer(Footer(extra, program));
  std::string timeout = "1h", grace = "30s", seed;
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
  auto* seedOpt = app.add_option("--seed", seed, "Seed for --randomize-all (default: random)")
                      ->check(SeedCheck())
                      ->type_name("N");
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
  app.add_option("--html-report", o.htmlReport,
                 "Write one self-contained HTML page with the run's timeline, specs and every "
                 "child process to FILE")
      ->type_name("FILE");
  app.add_option("--diagnostics-dir", o.diagnosticsDir,
                 "When a spec fails, gather cluster diagnostics (objects, events, logs) into DIR "
                 "before the clean-up runs")
      ->type_name("DIR")
      ->envname("E2E_DIAGNOSTICS_DIR");
  app.add_flag("--dry-run", o.dryRun, "List the specs that would run; run none");
  app.add_flag("--no-color", o.noColor,
               "No colour, also in the harness's output (also off with a non-empty NO_COLOR "
               "or when not a terminal)");
  app.add_flag("--fail-on-empty", o.failOnEmpty,
               "Fail the run when no spec ran (a --focus that matches nothing)");
  std::vector<bool> extraFlags(extra.flags.size());
  for (size_t i = 0; i < extra.flags.size(); ++i) {
    app.add_flag_callback(
        extra.flags[i].name, [&extraFlags, i] { extraFlags[i] = true; },
        extra.flags[i].description);
  }
  std::vector<std::string> choiceWords(extra.choices.size());
  std::vector<CLI::Option*> choiceOpts;
  for (size_t i = 0; i < extra.choices.size(); ++i) {
    const Choice& c = extra.choices[i];
    choiceOpts.push_back(app.add_option(c.name, choiceWords[i], c.description)
                             ->check(CLI::IsMember(c.words))
                             ->type_name(text::Join(c.words, "|")));
  }
  bool version = false;
  if (!extra.version.empty()) app.add_flag("--version", version, "Print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.exit = true;
    result.status = kExitPassed;
    result.message = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit = true;
    result.status = kExitUsage;
    result.message = fmt::format("{}\nRun with --help for the list of options.\n", e.what());
    return result;
  }
  if (version) {
    result.exit = true;
    result.status = kExitPassed;
    result.message = extra.version + "\n";
    return result;
  }
  for (size_t i = 0; i < extra.flags.size(); ++i) {
    if (extraFlags[i] && extra.flags[i].value != nullptr) *extra.flags[i].value = true;
  }
  for (size_t i = 0; i < extra.choices.size(); ++i) {
    if (choiceOpts[i]->count() > 0 && extra.choices[i].value != nullptr) {
      *extra.choices[i].value = choiceWords[i];
    }
  }
  if (seedOpt->count() > 0) o.seed = ParseSeed(seed);
  // The suite changes directory to the project root on its first command, so
  // a relative report path is fixed now, against where the run was started;
  // and it is checked now, not after an hour of cluster work.
  for (auto [name, path] :
       {std::pair{"--junit-report", &o.junitReport}, std::pair{"--json-report", &o.jsonReport},
        std::pair{"--html-report", &o.htmlReport}}) {
    if (path->empty()) continue;
    std::error_code ec;
    *path = std::filesystem::absolute(*path, ec).string();
    if (auto err = CheckReportPath(*path)) {
      result.exit = true;
      result.status = kExitUsage;
      result.message = fmt::format("{}: {}\n", name, err);
      return result;
    }
  }
  // Made when the first spec fails; only its place is fixed now.
  if (!o.diagnosticsDir.empty()) {
    std::error_code ec;
    o.diagnosticsDir = std::filesystem::absolute(o.diagnosticsDir, ec).string();
  }
  o.timeout = text::ParseDuration(timeout).value;
  o.gracePeriod = text::ParseDuration(grace).value;
  return result;
}

}  // namespace spec
