// The run's record of children, nodes and waits.
#include "pkg/spec/record.h"

#include <unistd.h>

#include <cstdlib>

#include "pkg/spec/internal/recorder.h"
#include "pkg/text/text.h"

namespace spec {

CappedText CappedText::Of(std::string_view s) {
  CappedText t;
  t.total = s.size();
  // Up to 2048 + 6144 = 8192 bytes stay whole in head. One byte more fills both parts and makes
  // Dropped() return 1.
  if (s.size() <= kHead + kTail) {
    t.head = std::string(s);
    return t;
  }
  t.head = std::string(s.substr(0, kHead));
  t.tail = std::string(s.substr(s.size() - kTail));
  return t;
}

std::string CommandRecord::CommandLine() const { return text::Join(argv, " "); }

namespace internal {
namespace {

Recorder* current = nullptr;

// With a null buffer getcwd allocates the result itself, hence the free after copying.
std::string WorkingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string dir = cwd;
  std::free(cwd);
  return dir;
}

}  // namespace

// Takes over as process observer and keeps the one it displaced, which the destructor puts back.
Recorder::Recorder(clk::TimePoint runStart)
    : runStart_(runStart), previous_(proc::SetObserver(this)) {
  current = this;
}

Recorder::~Recorder() {
  proc::SetObserver(previous_);
  current = nullptr;
}

void Recorder::Started(const proc::Command&, int) {}

void Recorder::Finished(const proc::Ended& e) {
  CommandRecord c;
  // A command without arguments is recorded under its program name, so argv is not left empty.
  c.argv = e.cmd.args.empty() ? std::vector<std::string>{e.cmd.program} : e.cmd.args;
  c.dir = e.cmd.dir && !e.cmd.dir->empty() ? *e.cmd.dir : WorkingDirectory();
  c.start = Offset(e.started);
  c.took = e.took;
  c.pid = e.pid;
  c.ok = !e.error;
  c.interrupted = e.interrupted;
  c.exit = e.error ? e.error.Message() : "exit status 0";
  c.out = CappedText::Of(e.out);
  c.err = CappedText::Of(e.stderrText);
  c.spec = spec_;
  c.node = node_;
  // Copied before the move on the next line, which would leave c without its texts.
  if (e.interrupted) stopped_ = c;
  commands_.push_back(std::move(c));
}

void Recorder::Enter(int spec, NodeKind node) {
  spec_ = spec;
  node_ = node;
  stoppedWait_.reset();
}

// Hands the stopped command over once; a second call returns nothing until another command is
// interrupted.
std::optional<CommandRecord> Recorder::TakeStopped() { return std::exchange(stopped_, {}); }

Recorder* CurrentRecorder() { return current; }

}  // namespace internal
}  // namespace spec
