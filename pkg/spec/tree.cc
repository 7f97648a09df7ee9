// The public registration API: containers, hooks, specs, steps, cleanups, the
// progress writer and the failure handler.
#include "pkg/spec/internal/tree.h"

#include <cstdlib>
#include <ctime>

#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"

namespace spec {
namespace internal {

// Holds what registration and running specs share. A top-level Describe only queues its body; when
// that body runs later with the Context's `building` pointer set, nested Describe, It and hook
// calls append nodes beneath that container. Once a node runs, By, DeferCleanup, the writer and
// Fail consult the same Context to find the current spec and attach steps, cleanups, output and
// failures to it. Fail never returns: it throws or aborts, and the checks here rely on that to
// stop a misplaced call before it changes the tree.
Context& Ctx() {
  static Context c;
  return c;
}

Progress& CurrentProgress() {
  static Progress p;
  return p;
}

Location ToLocation(const std::source_location& where) {
  return Location{where.file_name(), static_cast<int>(where.line())};
}

std::chrono::system_clock::time_point WallNow() {
  const Context& c = Ctx();
  // Wall time is the recorded start plus the time elapsed on clk, so a start of 03:00:00 and 90 s
  // elapsed give 03:01:30. The system clock is not read again here.
  return c.wallStart +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(clk::Now() - c.clockStart);
}

std::string FormatIsoTimestamp(std::chrono::system_clock::time_point t) {
  // The fraction is cut, not rounded: 1.9 s past the epoch prints as 1970-01-01T00:00:01.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// UTC with milliseconds, the date and time joined by `sep`, then `zone`.
std::string FormatUtcMs(std::chrono::system_clock::time_point t, char sep, std::string_view zone) {
  // Seconds and milliseconds come from one count: 1500 ms splits into second 1 and remainder 500,
  // printed as 00:00:01.500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000,
                     zone);
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  return FormatUtcMs(t, ' ', "");
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  return FormatUtcMs(t, 'T', "Z");
}

}  // namespace internal

namespace {

using internal::Ctx;

std::vector<TopLevel>& Registry() {
  // A function-local static is built on first use, so Describe can run from the initialiser of a
  // namespace-scope variable in another file, whatever the initialisation order.
  static std::vector<TopLevel> r;
  return r;
}

// Registration calls are only meaningful while a container body runs.
internal::Node* Building(std::string_view what, const std::source_location& where) {
  auto& c = Ctx();
  // Tested first so that a call from a running spec gets the more exact message. As Fail does not
  // return, the pointer handed back is never null.
  if (c.inNode) Fail(fmt::format("{} cannot be called inside a running spec or hook", what), where);
  if (c.building == nullptr) Fail(fmt::format("{} must be called inside a container", what), where);
  return c.building;
}

bool DescribeImpl(std::string text, bool ordered, std::function<void()> body,
                  std::source_location where) {
  auto& c = Ctx();
  // Outside any container the body is stored, not called. Inside a running node this branch is
  // skipped and Building reports the misuse.
  if (c.building == nullptr && !c.inNode) {
    Registry().push_back(TopLevel{std::move(text), ordered, std::move(body), where});
    return true;
  }
  internal::Node* parent = Building("Describe", where);
  auto node = std::make_unique<internal::Node>();
  node->text = std::move(text);
  node->ordered = ordered;
  node->where = where;
  node->parent = parent;
  // Taken before the move empties `node`. The node itself stays on the heap, so the pointer holds
  // even when the parent's child list grows.
  internal::Node* self = node.get();
  parent->children.push_back(std::move(node));
  c.building = self;
  // A destructor does this because body() may leave by an exception, such as the one Fail throws;
  // without it, later siblings would be attached to this container instead of its parent.
  struct Restore {
    internal::Node* to;
    ~Restore() { Ctx().building = to; }
  } restore{parent};
  body();
  return true;
}

void AddHook(std::vector<internal::Hook> internal::Node::*list, std::string_view what,
             std::function<void()> body, std::source_location where) {
  internal::Node* container = Building(what, where);
  bool ordered = false;
  // An ordered ancestor is enough: a plain container nested in an ordered one may have these
  // hooks.
  for (internal::Node* n = container; n != nullptr; n = n->parent) ordered = ordered || n->ordered;
  if (!ordered) Fail(fmt::format("{} can only be used in an ordered container", what), where);
  (container->*list).push_back(internal::Hook{std::move(body), where});
}

}  // namespace

const std::vector<TopLevel>& Registered() { return Registry(); }

bool Describe(std::string text, std::function<void()> body, std::source_location where) {
  return DescribeImpl(std::move(text), false, std::move(body), where);
}

bool Describe(std::string text, OrderedDecoration, std::function<void()> body,
              std::source_location where) {
  return DescribeImpl(std::move(text), true, std::move(body), where);
}

void BeforeAll(std::function<void()> body, std::source_location where) {
  AddHook(&internal::Node::beforeAll, "BeforeAll", std::move(body), where);
}

void AfterAll(std::function<void()> body, std::source_location where) {
  AddHook(&internal::Node::afterAll, "AfterAll", std::move(body), where);
}

void It(std::string text, std::function<void()> body, std::source_location where) {
  internal::Node* parent = Building("It", where);
  auto node = std::make_unique<internal::Node>();
  node->isSpec = true;
  node->text = std::move(text);
  node->body = std::move(body);
  node->where = where;
  node->parent = parent;
  parent->children.push_back(std::move(node));
}

void By(std::string_view text) {
  auto& c = Ctx();
  Step step{std::string(text), internal::WallNow()};
  if (c.spec != nullptr) {
    // The size of the output so far marks where the step falls in it: after 120 bytes have been
    // written, the offset is 120.
    step.outputOffset = c.spec->output.size();
    {
      // The lock covers just this assignment, so the printing below does not hold up other users
      // of the progress state.
      auto& p = internal::CurrentProgress();
      std::lock_guard lock(p.mu);
      p.lastStep = step.text;
    }
    if (c.verbose) {
      auto pal = internal::Colors(c.color);
      fmt::print(c.out, "{}STEP:{} {} @ {}\n", pal.bold, pal.reset, step.text,
                 internal::FormatTimestamp(step.time));
      std::fflush(c.out);
    }
    // Moved last, since the printing above still reads the step's text.
    c.spec->steps.push_back(std::move(step));
    return;
  }
  fmt::print(c.out, "STEP: {} @ {}\n", step.text, internal::FormatTimestamp(step.time));
  std::fflush(c.out);
}

void DeferCleanup(std::function<void()> cleanup, std::source_location where) {
  auto& c = Ctx();
  // Both conditions are needed: the list pointer is dereferenced below, and it must belong to a
  // node that is running.
  if (!c.inNode || c.cleanups == nullptr) {
    Fail("DeferCleanup must be called from a running spec or hook", where);
  }
  c.cleanups->push_back(internal::Hook{std::move(cleanup), where});
}

void ProgressWriter::Write(std::string_view s) {
  auto& c = Ctx();
  // Within a spec the text is always kept, and echoed only in verbose mode; outside one it goes
  // straight to the output.
  if (c.spec != nullptr) {
    c.spec->output.append(s);
    if (!c.verbose) return;
  }
  std::fwrite(s.data(), 1, s.size(), c.out);
  std::fflush(c.out);
}

ProgressWriter& Writer() {
  static ProgressWriter w;
  return w;
}

void Fail(const std::string& message, std::source_location where) {
  auto& c = Ctx();
  // The failure is stored, with the node that was running, before the throw, because the exception
  // itself carries no message.
  if (c.inNode && c.spec != nullptr) {
    c.spec->failures.push_back(Failure{message, internal::ToLocation(where), c.node,
                                       internal::ToLocation(c.nodeWhere), State::kFailed});
    throw internal::FailureException{};
  }
  // With no running spec but an error list in place, the message is collected there and the throw
  // abandons the container body being built.
  if (c.buildErrors != nullptr) {
    c.buildErrors->push_back(fmt::format("{}\n{}:{}", message, where.file_name(), where.line()));
    throw internal::FailureException{};
  }
  // Flushed first so that buffered ordinary output appears ahead of the failure message; abort()
  // is not required to flush it.
  std::fflush(stdout);
  fmt::print(stderr, "[FAILED] {}\n{}:{}\n", message, where.file_name(), where.line());
  std::fflush(stderr);
  std::abort();
}

}  // namespace spec
