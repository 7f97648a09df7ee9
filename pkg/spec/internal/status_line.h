// The live status line a run shows on a terminal (status_line.cc says how).
// Only the runner includes it.
#pragma once

#include <cstdio>
#include <string>
#include <thread>

#include "pkg/clock/clock.h"

namespace spec::internal {

// "1m05s | controller Operator E2E Tests Should ... | STEP: Creating ... |
// waiting 60s before reading the status conditions (42s left) | running
// kubectl get ... (3s)": what the line shows at `now` (steady clock).
std::string StatusText(clk::TimePoint now);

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
