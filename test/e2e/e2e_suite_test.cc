// The executable's entry: the harness (GoogleTest) runs its one test, TestE2E,
// which hands the suite to the spec runner.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "pkg/expect/expect.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"

namespace e2e {
namespace {

TEST(E2E, TestE2E) {
  expect::RegisterFailHandler(&spec::Fail);
  spec::Writer().Write("Starting wexel-operator suite\n");
  if (!spec::RunSpecs("e2e suite")) ADD_FAILURE() << "the e2e suite failed";
}

// GoogleTest leaves a --gtest_* flag it could not read in argv (and only
// prints its help for it); treat that as the bad option it is.
bool IsHarnessFlag(std::string_view arg) {
  while (!arg.empty() && (arg.front() == '-' || arg.front() == '/')) arg.remove_prefix(1);
  return arg.substr(0, 6) == "gtest_";
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (e2e::IsHarnessFlag(argv[i])) {
      fmt::print(stderr, "unknown or malformed harness option: {}\n", argv[i]);
      return 2;
    }
  }
  spec::FlagsResult flags = spec::ParseFlags(argc, argv);
  if (flags.exit) {
    fmt::print(flags.status == 0 ? stdout : stderr, "{}", flags.message);
    return flags.status;
  }
  spec::SetOptions(std::move(flags.options));
  return RUN_ALL_TESTS();
}
