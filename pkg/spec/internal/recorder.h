// The run's recorder: watches every child through pkg/proc's observer and
// keeps the nodes and waits the runner and the wait helpers tell it about.
// One per run, installed for the run's length. Only pkg/spec includes it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/proc/proc.h"
#include "pkg/spec/record.h"
#include "pkg/spec/runner.h"

namespace spec::internal {

class Recorder : public proc::Observer {
 public:
  explicit Recorder(clk::TimePoint runStart);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Started(const proc::Command& cmd, int pid) override;
  void Finished(const proc::Ended& e) override;

  // Where the next children belong.
  void Enter(int spec, NodeKind node);
  clk::Duration Offset(clk::TimePoint t) const { return t - runStart_; }
  void AddNode(NodeSpan span) { nodes_.push_back(span); }
  void AddWait(WaitSpan span) { waits_.push_back(std::move(span)); }
  int Spec() const { return spec_; }

  // The child the run stopped last, taken once (for the stop report).
  std::optional<CommandRecord> TakeStopped();
  // An announced wait that an exception ended, said as the stop report says
  // it; taken once, and forgotten when the next node starts (a wait ended by a
  // failed assertion is no stop).
  void StopWait(std::string report) { stoppedWait_ = std::move(report); }
  std::optional<std::string> TakeStoppedWait() { return std::exchange(stoppedWait_, {}); }

  std::vector<CommandRecord> TakeCommands() { return std::move(commands_); }
  std::vector<NodeSpan> TakeNodes() { return std::move(nodes_); }
  std::vector<WaitSpan> TakeWaits() { return std::move(waits_); }

 private:
  clk::TimePoint runStart_;
  proc::Observer* previous_;
  int spec_ = -1;
  NodeKind node_ = NodeKind::kIt;
  std::vector<CommandRecord> commands_;
  std::vector<NodeSpan> nodes_;
  std::vector<WaitSpan> waits_;
  std::optional<CommandRecord> stopped_;
  std::optional<std::string> stoppedWait_;
};

// The recorder of the run in progress, or null.
Recorder* CurrentRecorder();

}  // namespace spec::internal
