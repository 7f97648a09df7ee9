// A small suite for the runner's process-level tests (signals, the timeout,
// exit status). SPEC_FIXTURE picks the tree; MARKER names a file that records
// which tear-down nodes ran; PIDFILE receives the pid of a grandchild.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/clock/clock.h"
#include "pkg/expect/expect.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/wait.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Appends a line to the marker file, which survives however the run ends.
void Mark(const std::string& what) {
  int fd = open(Env("MARKER").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = what + "\n";
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  close(fd);
}

// A shell whose background sleep is a grandchild of the suite.
void RunGrandchild() {
  spec::By("starting a shell with a background sleep");
  proc::Result r = proc::Run(
      {"sh",
       {"sh", "-c",
        "sleep 1000 & echo $! > \"$PIDFILE.tmp\"; mv \"$PIDFILE.tmp\" \"$PIDFILE\"; wait"}},
      proc::Capture::kCombined);
  expect::NoError(r.error, "the shell ended early");
}

void ChildTree() {
  spec::BeforeAll([] { Mark("before-all"); });
  spec::AfterAll([] { Mark("after-all"); });
  spec::It("waits on a grandchild", [] {
    spec::DeferCleanup([] { Mark("cleanup"); });
    RunGrandchild();
  });
  spec::It("comes later", [] { Mark("later spec"); });
}

void SlowCleanupTree() {
  spec::It("sleeps", [] {
    spec::DeferCleanup([] { Mark("cleanup A"); });
    spec::DeferCleanup([] {
      Mark("cleanup B started");
      clk::Sleep(1000s);
      Mark("cleanup B finished");
    });
    Mark("body started");
    clk::Sleep(1000s);
  });
}

// Something for the live status line to show: a step, a fixed wait, a command.
void StatusTree() {
  spec::It("shows its status", [] {
    spec::By("waiting a little");
    spec::FixedWait(1500ms, "before reading the status conditions");
    fmt::print("plain output line\n");
    std::fflush(stdout);
    (void)proc::Run({"sleep", {"sleep", "1"}}, proc::Capture::kDiscard);
  });
}

void FailingTree() {
  spec::It("passes", [] {});
  spec::It("fails", [] { expect::ContainsSubstring("abc", "xyz"); });
}

const bool registered = spec::Describe("fixture", spec::Ordered, [] {
  std::string which = Env("SPEC_FIXTURE");
  if (which == "child") ChildTree();
  if (which == "slow-cleanup") SlowCleanupTree();
  if (which == "failing") FailingTree();
  if (which == "status") StatusTree();
  if (which == "passing") spec::It("passes", [] {});
});

}  // namespace

int main(int argc, char** argv) {
  spec::FlagsResult flags = spec::ParseFlags(argc, argv);
  if (flags.exit) {
    fmt::print(stderr, "{}", flags.message);
    return flags.status;
  }
  expect::RegisterFailHandler(&spec::Fail);
  spec::SetOptions(flags.options);
  return spec::RunSpecs("fixture suite") ? 0 : 1;
}
