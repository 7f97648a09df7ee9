/*
 * Walks a PATH-style list to the first directory holding `kubectl`, resolves that link and scans
 * the real directory for versioned siblings. MinorOf turns each file name into a number, the scan
 * filters on it, and a final sort puts the highest first; the overload without arguments feeds in
 * PATH.
 */
#include "test/support/kubectl_releases.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace test_support {
namespace {

namespace fs = std::filesystem;

// The minor version of a `kubectl.1.NN` name; -1 for any other name.
int MinorOf(const std::string& name) {
  constexpr std::string_view kPrefix = "kubectl.1.";
  if (name.rfind(kPrefix, 0) != 0) return -1;
  std::string digits = name.substr(kPrefix.size());
  // At most four digits keep stoi in range: kubectl.1.30 gives 30, while kubectl.1.30.2 fails the
  // digit test on its dot.
  if (digits.empty() || digits.size() > 4 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(digits);
}

}  // namespace

std::vector<KubectlRelease> FindKubectlReleases(std::string_view searchPath) {
  std::vector<KubectlRelease> out;
  std::error_code ec;
  for (size_t start = 0; start < searchPath.size();) {
    // With no colon left, find returns npos and min cuts it to the list's end, so the last entry
    // is still read.
    size_t end = std::min(searchPath.find(':', start), searchPath.size());
    std::string dir(searchPath.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) continue;
    fs::path kubectl = fs::path(dir) / "kubectl";
    if (!fs::exists(kubectl, ec)) continue;
    fs::path real = fs::canonical(kubectl, ec);
    if (ec) return out;
    for (const auto& entry : fs::directory_iterator(real.parent_path(), ec)) {
      int minor = MinorOf(entry.path().filename().string());
      if (minor >= kOldestKubectlMinor && ::access(entry.path().c_str(), X_OK) == 0) {
        out.push_back({minor, entry.path().string()});
      }
    }
    break;
  }
  std::sort(out.begin(), out.end(),
            [](const KubectlRelease& a, const KubectlRelease& b) { return a.minor > b.minor; });
  return out;
}

void PrintTo(const KubectlRelease& release, std::ostream* os) { *os << release.Name(); }

std::vector<KubectlRelease> FindKubectlReleases() {
  const char* path = std::getenv("PATH");
  return FindKubectlReleases(path == nullptr ? "" : path);
}

}  // namespace test_support
