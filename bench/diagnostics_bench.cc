// Diagnostics collection against whatever cluster kubectl reaches (bench/run
// points it at the sim after a deployment): prints the seconds it took and
// the number of files, one `name: value` line each.
#include <fmt/format.h>

#include <filesystem>

#include "test/utils/diagnostics.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: diagnostics_bench DIR NAMESPACE...\n");
    return 2;
  }
  std::vector<std::string> namespaces(argv + 2, argv + argc);
  std::filesystem::create_directories(argv[1]);
  clk::TimePoint start = clk::Now();
  std::vector<std::string> files = utils::CollectDiagnostics(argv[1], namespaces);
  fmt::print("diagnostics_s: {:.3f}\ndiagnostics_files: {}\n",
             std::chrono::duration<double>(clk::Since(start)).count(), files.size());
  return 0;
}
