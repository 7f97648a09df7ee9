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

text::Error CheckDiagnosticsDir(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The nearest part of the path that exists already is where the first
  // missing directory would be made.
  fs::path existing(path);
  while (!fs::exists(existing, ec) && existing.has_relative_path())
    existing = existing.parent_path();
  if (existing.empty()) existing = ".";
  if (!fs::is_directory(existing, ec)) {
    return text::Errorf("diagnostics directory {}: {} is not a directory", path, existing.string());
  }
  // Permission bits do not stop root, and some file systems (/proc) refuse
  // every new entry whatever they say: only making one tells.
  std::string probe = (existing / ".e2e-probe-XXXXXX").string();
  if (mkdtemp(probe.data()) == nullptr) {
    return text::Errorf("diagnostics directory {}: {} takes no new entries: {}", path,
                        existing.string(), std::strerror(errno));
  }
  rmdir(probe.c_str());
  return {};
}

namespace {

// What the parser fills in besides Options: texts converted once parsing has
// succeeded, and the executable's own flags and choices, which are set only
// then.
struct Parsed {
  std::string timeout = "1h";
  std::string grace = "30s";
  std::string seed;
  CLI::Option* seedOption = nullptr;
  std::vector<bool> flags;
  std::vector<std::string> choiceWords;
  std::vector<CLI::Option*> choiceOptions;
  bool version = false;
};

// A regular expression each time the option is given.
void AddPatternOption(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                      const std::string& description) {
  app.add_option(name, into, description)
      ->check(PatternCheck())
      ->type_name("REGEX")
      ->type_size(1)
      ->allow_extra_args(false)
      ->take_all();
}

// Which specs run, in what order and for how long. Options appear in --help
// in the order they are added.
void AddRunOptions(CLI::App& app, Options& o, Parsed& p) {
  app.add_flag("-v,--verbose", o.verbose, "Show steps and progress output live");
  AddPatternOption(app, "--focus", o.focus,
                   "Run only specs whose full text matches REGEX (repeatable)");
  AddPatternOption(app, "--skip", o.skip, "Skip specs whose full text matches REGEX (repeatable)");
  app.add_flag("--fail-fast", o.failFast, "Stop after the first failing spec");
  app.add_flag("--randomize-all", o.randomizeAll,
               "Shuffle all specs; ordered containers keep their order");
  p.seedOption = app.add_option("--seed", p.seed, "Seed for --randomize-all (default: random)")
                     ->check(SeedCheck())
                     ->type_name("N");
  app.add_option("--timeout", p.timeout, "Time limit for the whole run")
      ->check(DurationCheck(false))
      ->type_name("DURATION")
      ->capture_default_str();
  app.add_option("--grace-period", p.grace,
                 "Time each tear-down node gets after an interrupt or the timeout")
      ->check(DurationCheck(true))
      ->type_name("DURATION")
      ->capture_default_str();
}

// Where the results go and how the run shows itself.
void AddOutputOptions(CLI::App& app, Options& o) {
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
}

// The executable's own flags and choices, then --version when it has one.
void AddExecutableOptions(CLI::App& app, const CommandLine& extra, Parsed& p) {
  p.flags.assign(extra.flags.size(), false);
  for (size_t i = 0; i < extra.flags.size(); ++i) {
    app.add_flag_callback(
        extra.flags[i].name, [&p, i] { p.flags[i] = true; }, extra.flags[i].description);
  }
  p.choiceWords.resize(extra.choices.size());
  for (size_t i = 0; i < extra.choices.size(); ++i) {
    const Choice& c = extra.choices[i];
    p.choiceOptions.push_back(app.add_option(c.name, p.choiceWords[i], c.description)
                                  ->check(CLI::IsMember(c.words))
                                  ->type_name(text::Join(c.words, "|")));
  }
  if (!extra.version.empty()) app.add_flag("--version", p.version, "Print the version and exit");
}

// Sets the executable's own flags and choices that were given.
void ApplyExecutableOptions(const CommandLine& extra, const Parsed& p) {
  for (size_t i = 0; i < extra.flags.size(); ++i) {
    if (p.flags[i] && extra.flags[i].value != nullptr) *extra.flags[i].value = true;
  }
  for (size_t i = 0; i < extra.choices.size(); ++i) {
    if (p.choiceOptions[i]->count() > 0 && extra.choices[i].value != nullptr) {
      *extra.choices[i].value = p.choiceWords[i];
    }
  }
}

// The suite changes directory to the project root on its first command, so a
// relative report path is fixed now, against where the run was started; and it
// is checked now, not after an hour of cluster work. Returns why the first
// unusable report path cannot be written, or an empty string.
std::string ResolvePaths(Options& o) {
  for (auto [name, path] :
       {std::pair{"--junit-report", &o.junitReport}, std::pair{"--json-report", &o.jsonReport},
        std::pair{"--html-report", &o.htmlReport}}) {
    if (path->empty()) continue;
    std::error_code ec;
    *path = std::filesystem::absolute(*path, ec).string();
    if (auto err = CheckReportPath(*path)) return fmt::format("{}: {}\n", name, err);
  }
  // Made when the first spec fails; its place is fixed and checked now, since
  // at the failure the evidence would be lost.
  if (!o.diagnosticsDir.empty()) {
    std::error_code ec;
    o.diagnosticsDir = std::filesystem::absolute(o.diagnosticsDir, ec).string();
    if (auto err = CheckDiagnosticsDir(o.diagnosticsDir)) {
      return fmt::format("--diagnostics-dir: {}\n", err);
    }
  }
  return {};
}

FlagsResult Exiting(FlagsResult result, int status, std::string message) {
  result.exit = true;
  result.status = status;
  result.message = std::move(message);
  return result;
}

}  // namespace

FlagsResult ParseFlags(int argc, const char* const argv[], const CommandLine& extra) {
  FlagsResult result;
  Options& o = result.options;
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "e2e";
  CLI::App app{"Runs the wexel-operator end-to-end suite against the cluster kubectl reaches.",
               program};
  app.footer(Footer(extra, program));
  Parsed p;
  AddRunOptions(app, o, p);
  AddOutputOptions(app, o);
  AddExecutableOptions(app, extra, p);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Exiting(std::move(result), kExitPassed, app.help());
  } catch (const CLI::ParseError& e) {
    return Exiting(std::move(result), kExitUsage,
                   fmt::format("{}\nRun with --help for the list of options.\n", e.what()));
  }
  if (p.version) return Exiting(std::move(result), kExitPassed, extra.version + "\n");
  ApplyExecutableOptions(extra, p);
  if (p.seedOption->count() > 0) o.seed = ParseSeed(p.seed);
  if (std::string bad = ResolvePaths(o); !bad.empty()) {
    return Exiting(std::move(result), kExitUsage, std::move(bad));
  }
  o.timeout = text::ParseDuration(p.timeout).value;
  o.gracePeriod = text::ParseDuration(p.grace).value;
  return result;
}

}  // namespace spec
