// Finding the real kubectl releases a machine offers, for the tests that run
// them against the simulated API server: `kubectl.1.NN` (NN >= 27) in the
// directory that the first `kubectl` on PATH resolves into, as the Cloud SDK
// lays them out. Every C++ test that wants a real kubectl asks here, so they
// all run, or all skip, on the same machines.
//
// Example:
//   std::vector<test_support::KubectlRelease> releases = test_support::FindKubectlReleases();
//   if (releases.empty()) GTEST_SKIP() << test_support::kNoKubectlRelease;
//   Run(releases.front().path);  // the newest
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The oldest release the simulated API server is checked against.
inline constexpr int kOldestKubectlMinor = 27;

inline constexpr const char* kNoKubectlRelease =
    "no real kubectl release >= 1.27 (kubectl.1.NN beside the kubectl on PATH)";

struct KubectlRelease {
  int minor = 0;
  std::string path;  // absolute, executable
  std::string Name() const { return "1." + std::to_string(minor); }
  bool operator==(const KubectlRelease&) const = default;
};

// GoogleTest prints a release parameter as its name ("1.33"), not as bytes.
void PrintTo(const KubectlRelease& release, std::ostream* os);

// Newest first. Only the first directory of `searchPath` (a PATH-style list)
// that holds a `kubectl` counts, with symbolic links resolved; beside it,
// names other than `kubectl.1.` and digits, releases older than 1.27 and files
// that are not executable are passed over. Empty when there is no kubectl on
// the path or nothing beside it qualifies; an empty `searchPath` finds nothing.
std::vector<KubectlRelease> FindKubectlReleases(std::string_view searchPath);

// The same over this process's PATH.
std::vector<KubectlRelease> FindKubectlReleases();

}  // namespace test_support
