// The live status line a run shows on a terminal (status_line.cc says how).
// Only the runner includes it.
#pragma once

#include <cstdio>
#include <string>
#include <thread>

#include "pkg/clock/clock.h"

namespace spec::internal {

// What the line is made of; an empty text leaves its part out.
struct StatusParts {
  std::string elapsed;      // "1m05s"
  std::string step;         // the latest step, without "STEP: "
  std::string wait;         // "waiting 60s before reading the status conditions"
  std::string waitLeft;     // "(42s left)"
  std::string command;      // "running kubectl get ..."
  std::string commandTook;  // "(3s)"
  std::string spec;         // the running spec's full text
};

// "1m05s | STEP: Creating ... | waiting 60s before reading the status
// conditions (42s left) | running kubectl get ... (3s) | controller Operator
// E2E Tests TestX" in at most `width` columns (UTF-8 characters): what
// changes first. When it is too long, the spec's name is shortened from its
// start (its own name is at the end) or, below 12 columns, left out; then a
// polling wait's command likewise; then the step and the wait (or command)
// share the room, the step left out below 16 columns. An ellipsis marks each
// cut; the elapsed time and "(42s left)" or "(3s)" stay whole while there is
// room for them at all.
std::string FitStatus(const StatusParts& parts, size_t width);

// FitStatus of the run's progress at `now` (steady clock).
std::string StatusText(clk::TimePoint now, size_t width);

class StatusLine {
 public:
  // Starts only when `enable` and `out` is stdout; otherwise does nothing.
  StatusLine(bool enable, std::FILE* out);
  // Erases the line and gives standard output back, everything written passed on.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

 private:
  void Forward();

  int terminal_ = -1;  // the real standard output
  int read_ = -1;      // the pipe's reading end
  std::thread thread_;
};

}  // namespace spec::internal
