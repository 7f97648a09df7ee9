// What a run did, in time order, for the HTML report and the stop report:
// every child process (through pkg/proc's observer), every node run and every
// announced wait, each placed on the run's own clock (offsets from its start).
// Outputs are kept capped (head and tail) so a run of any length stays small;
// the byte count of what was left out is kept and shown.
//
// Example:
//   spec::SuiteReport r = spec::Run("demo", tree, opts);
//   for (const spec::CommandRecord& c : r.commands) fmt::print("{} {}\n", c.CommandLine(), c.exit);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"

namespace spec {

enum class NodeKind;

// One captured stream, capped: the first kHead and the last kTail bytes.
struct CappedText {
  static constexpr size_t kHead = 2 * 1024;
  static constexpr size_t kTail = 6 * 1024;
  std::string head;  // the whole text when nothing was dropped
  std::string tail;  // empty when nothing was dropped
  size_t total = 0;  // bytes the stream had
  size_t Dropped() const { return total - head.size() - tail.size(); }
  static CappedText Of(std::string_view s);
  // The kept text; the gap between head and tail, if any, is not marked.
  std::string Joined() const { return head + tail; }
};

struct CommandRecord {
  std::vector<std::string> argv;
  std::string dir;        // where it ran (the process's directory when inherited)
  clk::Duration start{};  // since the run started
  clk::Duration took{};
  int pid = 0;  // 0: it never started
  bool ok = false;
  bool interrupted = false;  // stopped by the run's interrupt or deadline
  std::string exit;          // "exit status 0", "exit status 1", "signal: killed", a start error
  CappedText out;            // stdout, or both streams when combined
  CappedText err;            // stderr when captured apart
  int spec = -1;             // index into SuiteReport::specs; -1 outside specs
  NodeKind node{};

  std::string CommandLine() const;
};

// A node (hook, spec body, cleanup) as it ran.
struct NodeSpan {
  NodeKind kind{};
  int spec = -1;
  clk::Duration start{};
  clk::Duration took{};
  bool failed = false;
};

// A wait announced through spec::FixedWait or spec::PollingWait.
struct WaitSpan {
  std::string what;
  bool fixed = false;  // a fixed delay rather than polling until something holds
  clk::Duration limit{};
  int spec = -1;
  clk::Duration start{};
  clk::Duration took{};
};

}  // namespace spec
