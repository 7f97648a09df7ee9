// The suite's spec tree: one ordered top-level container.
#include "pkg/spec/spec.h"

namespace e2e {
namespace {

const bool registered = spec::Describe("controller", spec::Ordered,
                                       [] { spec::Describe("Operator E2E Tests", [] {}); });

}  // namespace
}  // namespace e2e
