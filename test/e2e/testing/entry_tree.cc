// Stands in for the suite's tree in the entry's tests: prints on every channel
// from the tree, and fails when ENTRY_FAIL is set.
#include <cstdlib>

#include "pkg/expect/expect.h"
#include "pkg/spec/spec.h"

namespace e2e {
namespace {

const bool registered = spec::Describe("controller", spec::Ordered, [] {
  spec::BeforeAll([] {
    spec::By("Creating test namespace: test-ns-wexel");
    spec::Writer().Write("running: kubectl create ns test-ns-wexel\n");
  });
  spec::Describe("Operator E2E Tests", [] {
    spec::It("TesDefaultWexelCR", [] {
      expect::NoError(
          std::getenv("ENTRY_FAIL") != nullptr ? text::Error::New("exit status 1") : text::Error{},
          "failed to create namespace test-ns-wexel");
    });
  });
});

}  // namespace
}  // namespace e2e
