// Building the tree and running it: ordered containers, hooks, cleanups,
// filters, randomisation, fail-fast, the suite timeout and interrupts.
#include "pkg/spec/runner.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "pkg/atomicfile/atomic_file.h"
#include "pkg/spec/diagnostics.h"
#include "pkg/spec/internal/recorder.h"
#include "pkg/spec/internal/status_line.h"
#include "pkg/spec/internal/tree.h"
#include "pkg/text/duration.h"
#include "pkg/text/text.h"

namespace spec {
namespace {

using internal::Ctx;
using internal::Hook;
using internal::Node;

// One spec taken out of the tree, with what is needed to run it on its own. The pointers refer to
// nodes owned by the runner's root_, so a plan must not outlive it.
struct Planned {
  Node* spec = nullptr;
  std::vector<Node*> path;  // enclosing containers, outermost first
  Node* group = nullptr;    // outermost ordered container, if any
  bool willRun = true;
};

// The phase only moves forward. In kInterrupted, after-all hooks and cleanups still run but no
// before-all hook or body starts; in kAbandoned, RunNode refuses everything.
enum class Phase { kNormal, kInterrupted, kAbandoned };

// The files under `dir`, relative to it, sorted, those at its top (the
// index) before those in subdirectories.
std::vector<std::string> FilesUnder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> top, nested;
  std::error_code ec;
  // The error-code overloads keep this from throwing for a directory that is absent or cannot be
  // read; the walk then ends and the names found so far are returned.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // For "d/index.txt" under "d" this gives "index.txt", which has no parent path and goes to the
    // top list; "d/logs/a.txt" gives "logs/a.txt" and goes to the nested one.
    fs::path rel = it->path().lexically_relative(dir);
    (rel.has_parent_path() ? nested : top).push_back(rel.string());
  }
  std::sort(top.begin(), top.end());
  std::sort(nested.begin(), nested.end());
  top.insert(top.end(), nested.begin(), nested.end());
  return top;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return fmt::format("signal {}", sig);
  }
}

// Walks the tree depth first, using path as a stack that each Planned copies. The specs of one
// container therefore end up next to each other in out, which Shuffle depends on.
void Collect(Node* n, std::vector<Node*>& path, std::vector<Planned>& out) {
  for (auto& child : n->children) {
    if (child->isSpec) {
      Planned p;
      p.spec = child.get();
      p.path = path;
      // The path runs from the outside in, so the first ordered container found is the outermost.
      // Ordered containers nested in it share its group and are not moved or skipped as groups of
      // their own.
      for (Node* c : path) {
        if (c->ordered) {
          p.group = c;
          break;
        }
      }
      out.push_back(std::move(p));
    } else {
      path.push_back(child.get());
      Collect(child.get(), path, out);
      path.pop_back();
    }
  }
}

// One collector for the whole process, held in a function static so that it exists on first use.
// Diagnose does nothing while none is set.
DiagnosticsCollector& Collector() {
  static DiagnosticsCollector collector;
  return collector;
}

// The last lines of a stopped command's output, for the stop report.
std::string Tail(const CommandRecord& c) {
  constexpr size_t kLines = 20;
  constexpr size_t kBytes = 4096;
  std::string all = c.out.Joined() + c.err.Joined();
  // The byte limit applies before lines are counted, so the result may begin in the middle of a
  // line.
  if (all.size() > kBytes) all = all.substr(all.size() - kBytes);
  size_t pos = all.size();
  // A final line feed ends the last line and must not count as an empty line of its own.
  if (pos > 0 && all[pos - 1] == '\n') --pos;
  for (size_t n = 0; n < kLines && pos != std::string::npos && pos > 0; ++n) {
    // Each pass steps back to the line feed before the current line. After 20 passes pos is at the
    // one just before the wanted lines; if there are fewer lines, rfind gives npos and the whole
    // text is returned.
    pos = all.rfind('\n', pos - 1);
  }
  return pos == std::string::npos || pos == 0 ? all : all.substr(pos + 1);
}

std::string StopReport(const CommandRecord& c) {
  std::string out =
      fmt::format("The command running when the node was stopped: {}\n  in {}, ran {} seconds",
                  c.CommandLine(), c.dir, internal::Seconds(c.took));
  std::string tail = Tail(c);
  if (tail.empty()) return out + ", no output so far";
  return out + ", its output so far ends with:\n" + tail;
}

// Runs one suite, once: Run hands the finished report out by move, so an instance cannot be used
// for a second run. Build fills the tree, Plan flattens and orders it, Execute goes through the
// plan and Finish settles the result and writes the reports.
class Runner {
 public:
  Runner(std::string_view description, const Options& options)
      : options_(options), color_(ColorOn(options)) {
    report_.description = std::string(description);
    report_.dryRun = options.dryRun;
    report_.randomized = options.randomizeAll;
    // A seed drawn at random is stored in the report just like a given one, so a shuffled order
    // can be asked for again by passing that number.
    report_.seed = options.seed ? *options.seed : std::random_device{}();
  }

  SuiteReport Run(const std::vector<TopLevel>& tree) {
    auto& c = Ctx();
    // The context is shared state. It is set aside here and put back at the end, so a suite
    // started from inside another suite's spec leaves the outer run's context as it was.
    internal::Context saved = c;
    c = internal::Context{};
    c.out = options_.out;
    c.verbose = options_.verbose;
    c.color = color_;
    c.clockStart = clk::Now();
    // The one wall-clock reading; everything later is derived through pkg/clock.
    c.wallStart = options_.wallStart ? *options_.wallStart : std::chrono::system_clock::now();
    report_.startTime = c.wallStart;
    start_ = c.clockStart;
    suiteDeadline_ = start_ + options_.timeout;
    internal::Recorder recorder(start_);
    // Points at a local of this function, so it must be reset before the recorder goes away.
    recorder_ = &recorder;

    Build(tree);
    // A tree that did not build runs nothing; the summary lists why.
    if (report_.errors.empty()) {
      Plan();
      Execute();
    }
    // Everything the reports show has to be in report_ before Finish renders it. The run time
    // therefore does not include the writing of the reports.
    report_.runTime = clk::Since(start_);
    report_.commands = recorder.TakeCommands();
    report_.nodes = recorder.TakeNodes();
    report_.waits = recorder.TakeWaits();
    recorder_ = nullptr;
    Finish();
    c = saved;
    return std::move(report_);
  }

 private:
  static bool ColorOn(const Options& o) {
    return !o.noColor && !NoColorEnv() && isatty(fileno(o.out)) == 1;
  }

  void Build(const std::vector<TopLevel>& tree) {
    auto& c = Ctx();
    c.buildErrors = &report_.errors;
    for (const TopLevel& top : tree) {
      auto node = std::make_unique<Node>();
      node->text = top.text;
      node->ordered = top.ordered;
      node->where = top.where;
      node->parent = &root_;
      Node* self = node.get();
      // The node is given to root_ before its body runs. Moving the unique_ptr does not move the
      // node, so self stays valid.
      root_.children.push_back(std::move(node));
      c.building = self;
      try {
        if (top.body) top.body();
      } catch (const internal::FailureException&) {
        // Fail already recorded the error.
      } catch (const std::exception& e) {
        // An exception spoils only this container's build. The loop goes on, so one run lists the
        // errors of all top-level containers, although none of their specs will run.
        report_.errors.push_back(fmt::format("container {}: {}", text::Quote(top.text), e.what()));
      } catch (...) {
        report_.errors.push_back(
            fmt::format("container {}: unknown exception", text::Quote(top.text)));
      }
      c.building = nullptr;
    }
    c.buildErrors = nullptr;
  }

  void Plan() {
    std::vector<Node*> path;
    Collect(&root_, path, plan_);
    std::vector<std::unique_ptr<RE2>> focus, skip;
    for (const auto& f : options_.focus) focus.push_back(std::make_unique<RE2>(f));
    for (const auto& s : options_.skip) skip.push_back(std::make_unique<RE2>(s));
    for (Planned& p : plan_) {
      std::string full = FullText(p);
      // Without focus patterns every spec is in focus. A pattern may match anywhere in the full
      // text, and skip wins: with focus "disk" and skip "slow", "disk slow write" does not run.
      bool focused = focus.empty() || std::any_of(focus.begin(), focus.end(), [&](auto& re) {
                       return RE2::PartialMatch(full, *re);
                     });
      bool skipped = std::any_of(skip.begin(), skip.end(),
                                 [&](auto& re) { return RE2::PartialMatch(full, *re); });
      p.willRun = focused && !skipped;
    }
    bool any = std::any_of(plan_.begin(), plan_.end(), [](const Planned& p) { return p.willRun; });
    if (!any && !plan_.empty() && (!focus.empty() || !skip.empty())) {
      report_.warnings.push_back(FilterWarning());
    }
    // Must come before last_ is filled, since that map holds positions in the final order.
    if (options_.randomizeAll) Shuffle();
    for (size_t i = 0; i < plan_.size(); ++i) {
      if (!plan_[i].willRun) continue;
      // Later positions overwrite earlier ones. If a container has specs at 3, 4 and 5 and the
      // filters drop 5, the entry ends as 4, and its after-all hooks run with spec 4 instead of
      // waiting for one that never runs.
      for (Node* c : plan_[i].path) last_[c] = i;
    }
  }

  // A mistyped pattern otherwise passes silently with nothing run.
  std::string FilterWarning() const {
    std::vector<std::string> given;
    for (const auto& f : options_.focus) given.push_back("--focus " + text::Quote(f));
    for (const auto& k : options_.skip) given.push_back("--skip " + text::Quote(k));
    return fmt::format("no spec matches the filters {}; none of the {} specs ran",
                       text::Join(given, " "), plan_.size());
  }

  // Specs of one ordered container move as one unit and keep their order.
  void Shuffle() {
    std::vector<std::vector<Planned>> units;
    for (Planned& p : plan_) {
      // A spec outside any ordered container gets a unit of its own. A, B1, B2, C with B1 and B2
      // in one ordered container gives the units [A], [B1, B2] and [C].
      if (units.empty() || p.group == nullptr || units.back().front().group != p.group) {
        units.emplace_back();
      }
      units.back().push_back(std::move(p));
    }
    std::mt19937_64 rng(report_.seed);
    std::shuffle(units.begin(), units.end(), rng);
    plan_.clear();
    for (auto& u : units) {
      for (auto& p : u) plan_.push_back(std::move(p));
    }
  }

  static std::string FullText(const Planned& p) {
    std::vector<std::string> parts;
    for (Node* c : p.path) parts.push_back(c->text);
    parts.push_back(p.spec->text);
    return text::Join(parts, " ");
  }

  void Execute() {
    int willRun = static_cast<int>(
        std::count_if(plan_.begin(), plan_.end(), [](const Planned& p) { return p.willRun; }));
    internal::PrintHeader(options_.out, report_, willRun, static_cast<int>(plan_.size()), color_);
    internal::SignalScope signals(options_.handleSignals && !options_.dryRun, options_.out);
    {
      auto& pr = internal::CurrentProgress();
      std::lock_guard lock(pr.mu);
      pr.runStart = start_;
    }
    // On a terminal, unless -v prints the same facts as lines or plain output was asked for.
    internal::StatusLine status(color_ && !options_.verbose && !options_.dryRun, options_.out);
    // Keyed by the outermost ordered container. Looking up a group not seen before adds it as
    // false.
    std::map<Node*, bool> groupFailed;
    bool failFast = false;
    for (size_t i = 0; i < plan_.size(); ++i) {
      Planned& p = plan_[i];
      SpecReport r;
      for (Node* c : p.path) r.containers.push_back(c->text);
      r.text = p.spec->text;
      r.location = internal::ToLocation(p.spec->where);
      // Looks for a stop before the branch is chosen, so that a signal or deadline between two
      // specs keeps the next one from starting.
      if (phase_ == Phase::kNormal && !options_.dryRun && p.willRun) CheckSuite();
      // The order of the branches decides which reason is reported: a filtered spec says so even
      // after a stop. The branches that only set a reason leave r.state at its default.
      if (!p.willRun) {
        r.skipReason = kSkipFiltered;
      } else if (phase_ != Phase::kNormal && HasOpenContainer(p)) {
        // Stopped between two specs of a container whose after-all hooks are
        // still due: this spec carries the stop and runs them.
        NoteStop(r, NodeKind::kIt, p.spec->where);
        // The phase is no longer normal, so RunNode refuses the spec's body and only the tear-down
        // takes place. The failure noted above gives the spec its state.
        RunOne(p, i, r);
      } else if (phase_ != Phase::kNormal) {
        r.skipReason = timedOut_ ? kSkipTimedOut : kSkipInterrupted;
      } else if (p.group != nullptr && groupFailed[p.group]) {
        r.skipReason = kSkipOrdered;
      } else if (failFast) {
        r.skipReason = kSkipFailFast;
      } else if (options_.dryRun) {
        r.state = State::kPassed;
      } else {
        RunOne(p, i, r);
        if (!r.failures.empty()) {
          // The rest of the group is skipped whether or not fail-fast is on, because specs in an
          // ordered container may build on those before them.
          if (p.group != nullptr) groupFailed[p.group] = true;
          failFast = options_.failFast;
        }
      }
      internal::PrintSpecLine(options_.out, r, options_.dryRun, options_.verbose, color_);
      // The report is moved away here, which is why RunOne clears the context's pointer to it
      // before returning.
      report_.specs.push_back(std::move(r));
    }
    if (internal::SignalCount() > 0) report_.signal = internal::LastSignal();
  }

  static bool HasOpenContainer(const Planned& p) {
    return std::any_of(p.path.begin(), p.path.end(),
                       [](const Node* c) { return c->entered && !c->closed; });
  }

  // Between nodes: a signal or the suite deadline that no blocking call has
  // noticed yet still stops the run.
  bool CheckSuite() {
    if (phase_ != Phase::kNormal) return true;
    // The signal is looked at first, so when the deadline has passed as well, the run is reported
    // as interrupted and not as timed out.
    if (internal::SignalCount() > 0) {
      EnterInterrupted(fmt::format("interrupted by {}", SignalName(internal::LastSignal())), false);
    } else if (clk::Now() >= suiteDeadline_) {
      EnterInterrupted(TimeoutMessage(), true);
    }
    return phase_ != Phase::kNormal;
  }

  std::string TimeoutMessage() const {
    return fmt::format("timed out: the suite's time limit of {} has passed",
                       text::FormatDuration(options_.timeout));
  }

  void EnterInterrupted(std::string why, bool timedOut) {
    phase_ = Phase::kInterrupted;
    timedOut_ = timedOut;
    // Keeps the count as it was at the stop. If one signal stopped the run this is 1, and a count
    // of 2 during tear-down means the user asked again, so the rest is given up.
    handledSignals_ = internal::SignalCount();
    report_.interruption = std::move(why);
  }

  // Runs the before-all hooks still due, the body, the after-all hooks that fall due, the spec's
  // cleanups and last the cleanups of the closed containers. Failures from all of these are added
  // to r.
  void RunOne(const Planned& p, size_t index, SpecReport& r) {
    auto& c = Ctx();
    c.spec = &r;
    index_ = static_cast<int>(index);
    clk::TimePoint specStart = clk::Now();
    r.startTime = internal::WallNow();
    {
      auto& pr = internal::CurrentProgress();
      std::lock_guard lock(pr.mu);
      pr.running = true;
      pr.spec = r.FullText();
      pr.lastStep.clear();
      pr.specStart = specStart;
    }
    if (options_.verbose) {
      auto pal = internal::Colors(color_);
      fmt::print(options_.out, "{}RUNNING{} {}\n", pal.cyan, pal.reset, r.FullText());
      std::fflush(options_.out);
    }
    // Cleanups from the body belong to this spec. Those from before-all and after-all hooks go to
    // the container's own list, so that what a before-all hook set up lasts until the container
    // closes.
    std::vector<Hook> specCleanups;
    bool ok = true;
    for (Node* container : p.path) {
      if (container->entered) continue;
      if (phase_ != Phase::kNormal) break;
      // Set before the hooks run. A container whose before-all hook fails then still counts as
      // open, and Close runs its after-all hooks for whatever was set up.
      container->entered = true;
      for (const Hook& h : container->beforeAll) {
        if (!RunNode(NodeKind::kBeforeAll, h, r, &container->cleanups)) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    // When the run stopped during set-up without a failed hook, ok is still true, but RunNode then
    // refuses to start the body.
    if (ok) RunNode(NodeKind::kIt, Hook{p.spec->body, p.spec->where}, r, &specCleanups);
    // A deadline that passed while the body ran without blocking still ends the run.
    if (phase_ == Phase::kNormal && CheckSuite()) NoteStop(r, NodeKind::kIt, p.spec->where);
    std::vector<Node*> closing = Close(p, index, r);
    // Comes after the first Close, so after-all hooks normally run while the things the last spec
    // set up still exist.
    Drain(specCleanups, r);
    // A cleanup that failed ends the ordered container too; its after-all hooks
    // then run after the spec's cleanups.
    for (Node* container : Close(p, index, r)) closing.push_back(container);
    for (Node* container : closing) Drain(container->cleanups, r);
    r.runTime = clk::Since(specStart);
    // The first failure decides the state. A spec that fails and is then interrupted in tear-down
    // stays failed, with the interruption listed as a second failure.
    r.state = r.failures.empty() ? State::kPassed : r.failures.front().kind;
    {
      auto& pr = internal::CurrentProgress();
      std::lock_guard lock(pr.mu);
      pr.running = false;
    }
    c.spec = nullptr;
    index_ = -1;
    recorder_->Enter(-1, NodeKind::kIt);
  }

  // Runs the after-all hooks of the containers that end with this spec,
  // innermost first, and returns them.
  std::vector<Node*> Close(const Planned& p, size_t index, SpecReport& r) {
    // A failed or stopped spec closes every open container on its path right away; otherwise a
    // container closes at the position stored for it in last_. This is worked out once, before any
    // hook runs, so a failing hook does not lengthen the list in this call.
    bool ending = !r.failures.empty() || phase_ != Phase::kNormal;
    std::vector<Node*> closing;
    for (auto it = p.path.rbegin(); it != p.path.rend(); ++it) {
      Node* container = *it;
      if (container->entered && !container->closed && (ending || last_[container] == index)) {
        closing.push_back(container);
      }
    }
    for (Node* container : closing) {
      // Marked before its hooks run, so that the second Close in RunOne cannot run them again.
      container->closed = true;
      for (const Hook& h : container->afterAll) {
        // A failed hook ends this container's remaining after-all hooks; the outer containers in
        // the list still get theirs.
        if (!RunNode(NodeKind::kAfterAll, h, r, &container->cleanups)) break;
      }
    }
    return closing;
  }

  void NoteStop(SpecReport& r, NodeKind kind, const std::source_location& where) {
    // Uses the message stored by EnterInterrupted, so the stop has to be entered before it is
    // noted.
    r.failures.push_back(Failure{report_.interruption, internal::ToLocation(where), kind,
                                 internal::ToLocation(where),
                                 timedOut_ ? State::kTimedOut : State::kInterrupted});
  }

  void Drain(std::vector<Hook>& cleanups, SpecReport& r) {
    // Last registered, first run. The hook is taken out of the list before it runs, because it may
    // register more cleanups in the same list; those run next. A failure does not end the loop,
    // and in kAbandoned the list empties without running anything.
    while (!cleanups.empty()) {
      Hook h = std::move(cleanups.back());
      cleanups.pop_back();
      RunNode(NodeKind::kCleanup, h, r, &cleanups);
    }
  }

  // Runs one node; false when it failed or did not run.
  bool RunNode(NodeKind kind, const Hook& hook, SpecReport& r, std::vector<Hook>* cleanups) {
    // Only the call that turns the phase away from normal notes the stop, so one stop is not noted
    // again by each later node.
    if (phase_ == Phase::kNormal && CheckSuite()) NoteStop(r, kind, hook.where);
    bool grace = false;
    if (phase_ == Phase::kAbandoned) return false;
    if (phase_ == Phase::kInterrupted) {
      // Only tear-down runs now, each node with its own grace period.
      if (kind == NodeKind::kIt || kind == NodeKind::kBeforeAll) return false;
      // The interrupt that stopped the run is cleared so that tear-down can do its work; the count
      // below then tells whether a further signal has come in.
      clk::ClearInterrupt();
      if (internal::SignalCount() > handledSignals_) {
        phase_ = Phase::kAbandoned;
        return false;
      }
      clk::SetHardDeadline(clk::Real().Now() + options_.gracePeriod);
      grace = true;
    } else {
      // The hard deadline is on the real clock; the suite deadline on the clock in
      // force, which tests replace with a fake one.
      clk::SetHardDeadline(clk::Real().Now() + (suiteDeadline_ - clk::Now()));
    }
    auto& c = Ctx();
    c.inNode = true;
    c.node = kind;
    c.nodeWhere = hook.where;
    c.cleanups = cleanups;
    {
      auto& pr = internal::CurrentProgress();
      std::lock_guard lock(pr.mu);
      pr.node = kind;
      pr.nodeLocation = internal::ToLocation(hook.where);
      pr.nodeStart = clk::Now();
    }
    // Failures are counted instead of relying on exceptions, so one that was recorded without
    // leaving the body still makes the node fail.
    size_t before = r.failures.size();
    recorder_->Enter(index_, kind);
    clk::TimePoint nodeStart = clk::Now();
    try {
      if (hook.body) hook.body();
    } catch (const internal::FailureException&) {
      // Fail recorded message and location.
    } catch (const clk::Interrupted& e) {
      OnInterrupted(e, kind, hook, grace, r);
    } catch (const std::exception& e) {
      // An exception carries no source location of its own, so the place where the node was
      // declared stands for both.
      r.failures.push_back(Failure{e.what(), internal::ToLocation(hook.where), kind,
                                   internal::ToLocation(hook.where), State::kFailed});
    } catch (...) {
      r.failures.push_back(Failure{"unknown exception", internal::ToLocation(hook.where), kind,
                                   internal::ToLocation(hook.where), State::kFailed});
    }
    // Lifted so that this node's limit does not reach into what runs next, such as diagnostics or
    // another node.
    clk::SetHardDeadline(clk::TimePoint::max());
    bool failed = r.failures.size() != before;
    recorder_->AddNode(
        NodeSpan{kind, index_, recorder_->Offset(nodeStart), clk::Since(nodeStart), failed});
    // The first failure has to be an ordinary one, so a spec that was simply stopped collects
    // nothing. This runs before the node returns, while the state that led to the failure is still
    // in place.
    if (failed && r.failures.front().kind == State::kFailed) Diagnose(r, kind, hook.where);
    c.inNode = false;
    c.cleanups = nullptr;
    return !failed;
  }

  // Once per spec, at its first failure, before any tear-down runs. Nothing
  // here may change the spec's outcome; an interrupt stops the run, and the
  // spec notes it beside its failure, with the files written until then.
  void Diagnose(SpecReport& r, NodeKind kind, const std::source_location& where) {
    if (options_.diagnosticsDir.empty() || !Collector() || !r.diagnosticsDir.empty()) return;
    if (phase_ != Phase::kNormal) return;
    namespace fs = std::filesystem;
    fs::path dir = fs::path(options_.diagnosticsDir) / DiagnosticsDirName(index_ + 1, r.FullText());
    // Set before the directory is made, as it also marks the spec as done: if creating it fails, a
    // later failure of the same spec does not try again.
    r.diagnosticsDir = dir.string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      // The spec keeps its outcome, but an entry in errors makes the suite as a whole fail in
      // Finish.
      report_.errors.push_back(
          fmt::format("diagnostics: mkdir {}: {}", dir.string(), ec.message()));
      return;
    }
    clk::TimePoint limit = clk::Real().Now() + kDiagnosticsTimeLimit;
    // Whichever comes first: the limit for diagnostics, or the time the suite has left, converted
    // to the real clock as in RunNode.
    clk::SetHardDeadline(std::min(limit, clk::Real().Now() + (suiteDeadline_ - clk::Now())));
    try {
      r.diagnosticsFiles = Collector()(dir.string());
    } catch (const clk::Interrupted&) {
      clk::SetHardDeadline(clk::TimePoint::max());
      // Takes the stopped command out of the recorder and drops it, so that a later stop report
      // does not show a command of the collector.
      recorder_->TakeStopped();
      // When only the diagnostics limit ran out, CheckSuite finds no reason to stop and the run
      // goes on.
      if (CheckSuite()) NoteStop(r, kind, where);
      // The collector was cut short and returned no list, so the names are read back from disk.
      r.diagnosticsFiles = FilesUnder(dir);
    } catch (const std::exception& e) {
      report_.errors.push_back(fmt::format("diagnostics: {}", e.what()));
    }
    clk::SetHardDeadline(clk::TimePoint::max());
  }

  void OnInterrupted(const clk::Interrupted& e, NodeKind kind, const Hook& hook, bool grace,
                     SpecReport& r) {
    std::string message;
    State state = State::kInterrupted;
    int signals = internal::SignalCount();
    // The causes are tried from the most to the least specific. In the normal phase nothing has
    // been handled yet, so any signal counts; in tear-down only a new one does, and otherwise the
    // node's grace period has run out.
    if (signals > handledSignals_) {
      message = fmt::format("interrupted by {}", SignalName(internal::LastSignal()));
    } else if (grace) {
      message = fmt::format("timed out: the grace period of {} has passed",
                            text::FormatDuration(options_.gracePeriod));
      state = State::kTimedOut;
    } else if (clk::Now() >= suiteDeadline_) {
      message = TimeoutMessage();
      state = State::kTimedOut;
    } else {
      message = e.what();
    }
    r.failures.push_back(Failure{message, internal::ToLocation(hook.where), kind,
                                 internal::ToLocation(hook.where), state});
    // The wait first, then the command it was running, if any.
    std::string& stop = r.failures.back().stoppedCommand;
    if (std::optional<std::string> wait = recorder_->TakeStoppedWait()) stop = *wait + "\n";
    if (std::optional<CommandRecord> stopped = recorder_->TakeStopped()) {
      stop += StopReport(*stopped);
    }
    // A grace period that runs out without a new signal changes nothing here: the phase stays
    // kInterrupted and the next tear-down node gets a full period of its own.
    if (phase_ == Phase::kNormal) {
      EnterInterrupted(message, state == State::kTimedOut);
    } else if (signals > handledSignals_) {
      // A second signal during tear-down: give up on what is left.
      phase_ = Phase::kAbandoned;
    }
  }

  void Finish() {
    // Has to come before succeeded is worked out, because the error added here must fail the run.
    // Specs of a dry run are marked passed and so count as having run.
    if (options_.failOnEmpty && report_.errors.empty() && report_.Ran() == 0) {
      report_.errors.push_back("no spec ran, and --fail-on-empty is set");
    }
    report_.succeeded = report_.errors.empty() && report_.interruption.empty() &&
                        report_.Count(State::kFailed) + report_.Count(State::kInterrupted) +
                                report_.Count(State::kTimedOut) ==
                            0;
    // A report that cannot be written fails the run: CI would read its absence as success.
    for (auto [path, render] : {std::pair{&options_.junitReport, &internal::JUnitXml},
                                std::pair{&options_.jsonReport, &internal::JsonReport}}) {
      if (path->empty()) continue;
      // The reports are written in turn from the same report_. If the JUnit file cannot be
      // written, the JSON report that follows already shows the error and suiteSucceeded as false.
      if (auto err = atomicfile::Write(*path, render(report_))) {
        report_.errors.push_back(fmt::format("{}", err));
        report_.succeeded = false;
      }
    }
    if (!options_.htmlReport.empty()) {
      if (auto err = WriteHtmlReport(report_, options_.htmlReport)) {
        report_.errors.push_back(fmt::format("{}", err));
        report_.succeeded = false;
      }
    }
    // Printed last so that it includes the errors from writing the reports.
    internal::PrintSummary(options_.out, report_, color_);
  }

  // Held by reference, so the options must outlive the runner.
  const Options& options_;
  bool color_;
  SuiteReport report_;
  // Owns the whole tree; plan_ and last_ only point into it.
  Node root_;
  std::vector<Planned> plan_;
  std::map<Node*, size_t> last_;  // last spec that will run, per container
  clk::TimePoint start_{};
  clk::TimePoint suiteDeadline_{};
  Phase phase_ = Phase::kNormal;
  bool timedOut_ = false;
  int handledSignals_ = 0;
  internal::Recorder* recorder_ = nullptr;
  int index_ = -1;  // the spec running now
};

Options& Global() {
  static Options o;
  return o;
}

// Empty until RunSpecs has finished for the first time.
std::optional<SuiteReport>& Last() {
  static std::optional<SuiteReport> r;
  return r;
}

}  // namespace

// These words appear in the JUnit and JSON reports, so changing one changes the output that other
// tools read.
std::string_view StateName(State s) {
  switch (s) {
    case State::kPassed:
      return "passed";
    case State::kFailed:
      return "failed";
    case State::kSkipped:
      return "skipped";
    case State::kInterrupted:
      return "interrupted";
    case State::kTimedOut:
      return "timedout";
  }
  return "unknown";
}

std::string_view NodeKindName(NodeKind k) {
  switch (k) {
    case NodeKind::kIt:
      return "It";
    case NodeKind::kBeforeAll:
      return "BeforeAll";
    case NodeKind::kAfterAll:
      return "AfterAll";
    case NodeKind::kCleanup:
      return "DeferCleanup";
  }
  return "unknown";
}

// Joins the same parts as Runner::FullText, so the text shown in reports is the text the filters
// match. Containers "disk" and "write" with the text "is full" give "disk write is full".
std::string SpecReport::FullText() const {
  std::vector<std::string> parts = containers;
  parts.push_back(text);
  return text::Join(parts, " ");
}

int SuiteReport::Count(State s) const {
  return static_cast<int>(
      std::count_if(specs.begin(), specs.end(), [&](const SpecReport& r) { return r.state == s; }));
}

// Counts everything that was not skipped, which includes failed and stopped specs.
int SuiteReport::Ran() const { return static_cast<int>(specs.size()) - Count(State::kSkipped); }

SuiteReport Run(std::string_view description, const std::vector<TopLevel>& tree,
                const Options& options) {
  Runner runner(description, options);
  return runner.Run(tree);
}

text::Error WriteHtmlReport(const SuiteReport& r, const std::string& path) {
  // The directory the report will be in, "out" for "out/r.html" and empty for a bare file name.
  std::string base = std::filesystem::path(path).parent_path().string();
  return atomicfile::Write(path, internal::HtmlReport(r, base));
}

void SetDiagnosticsCollector(DiagnosticsCollector collector) { Collector() = std::move(collector); }

// Turns a spec's text into a name fit for a directory. Number 3 with "Disk: is full!" gives
// "03-disk-is-full": a run of other characters becomes one dash, and dashes at either end are
// dropped.
std::string DiagnosticsDirName(int number, std::string_view fullText) {
  std::string slug;
  for (char ch : fullText) {
    // isalnum is undefined for negative values, which a plain char may hold. The check against
    // 0x80 also keeps non-ASCII bytes out, whatever the locale says.
    auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) && u < 0x80) {
      slug += static_cast<char>(std::tolower(u));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    // A pass adds at most one character, so the slug stops at exactly 80.
    if (slug.size() >= 80) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Reached when the text has no ASCII letter or digit. The number in front still tells such
  // directories apart.
  if (slug.empty()) slug = "spec";
  return fmt::format("{:02}-{}", number, slug);
}

const Options& CurrentOptions() { return Global(); }
void SetOptions(Options options) { Global() = std::move(options); }

bool RunSpecs(std::string_view description) {
  Last() = Run(description, Registered(), Global());
  return Last()->succeeded;
}

// Null before the first RunSpecs. The pointer refers to the stored report, which the next RunSpecs
// overwrites.
const SuiteReport* LastReport() { return Last() ? &*Last() : nullptr; }

bool NoColorEnv() {
  const char* v = std::getenv("NO_COLOR");
  // Any value that is not empty turns colour off, even "0"; a variable that is set but empty does
  // not.
  return v != nullptr && *v != '\0';
}

}  // namespace spec
