// Runs a synthetic tree in-process for the runner's own tests: report to a
// scratch file (returned as text), no signal handling, colour off, a fixed
// seed and wall-clock start so the output is stable.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/spec/runner.h"

namespace spec::testing {

struct Ran {
  SuiteReport report;
  std::string console;
};

inline Ran RunTree(const std::vector<TopLevel>& tree, Options o = {}) {
  std::FILE* f = std::tmpfile();
  o.out = f;
  o.handleSignals = false;
  o.noColor = true;
  if (!o.seed) o.seed = 7;
  // 2026-12-23 03:00:00 UTC
  if (!o.wallStart)
    o.wallStart = std::chrono::system_clock::time_point(std::chrono::seconds(1797994800));
  Ran r;
  r.report = Run("synthetic suite", tree, o);
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.console.append(buf, n);
  std::fclose(f);
  return r;
}

}  // namespace spec::testing
