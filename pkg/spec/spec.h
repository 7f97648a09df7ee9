// The spec runner: containers registered at start-up, ordered containers with
// before-all / after-all hooks, specs, step annotations, deferred cleanups, the
// progress writer, a failure handler that ends the running node, interrupts and
// the suite timeout, and the console / JUnit / JSON reports.
//
// Example:
//   static bool registered = spec::Describe("controller", spec::Ordered, [] {
//     spec::BeforeAll([] { spec::By("set up"); });
//     spec::It("works", [] { spec::Writer().Write("running: x\n"); });
//   });
#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace spec {

struct OrderedDecoration {};
inline constexpr OrderedDecoration Ordered{};

// Registers a container. At namespace scope (static initialisation) it becomes a
// top-level container whose body runs later, when the run builds the tree; inside
// a container body it nests. Returns true so it can initialise a static.
bool Describe(std::string text, std::function<void()> body,
              std::source_location where = std::source_location::current());
bool Describe(std::string text, OrderedDecoration, std::function<void()> body,
              std::source_location where = std::source_location::current());

// Hooks of an ordered container; only valid inside its body.
void BeforeAll(std::function<void()> body,
               std::source_location where = std::source_location::current());
void AfterAll(std::function<void()> body,
              std::source_location where = std::source_location::current());

// Registers a spec in the current container.
void It(std::string text, std::function<void()> body,
        std::source_location where = std::source_location::current());

// Records a step annotation (with a timestamp) in the running spec's report;
// shown live with -v. Outside a running node it is printed straight away.
void By(std::string_view text);

// Registers a cleanup from a running spec or hook. Cleanups run LIFO after the
// spec's body, and after the after-all hook when that hook ends the same spec.
void DeferCleanup(std::function<void()> cleanup,
                  std::source_location where = std::source_location::current());

// The progress writer: inside a running spec the text is captured (shown with
// that spec's failure, and live with -v); outside specs it goes straight to stdout.
class ProgressWriter {
 public:
  void Write(std::string_view s);
  template <typename... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }
};
ProgressWriter& Writer();

// The failure handler: records the message and location and ends the running
// node at once (throws an exception private to the runner). Outside a running
// node it prints the failure and aborts the process, since nothing can catch it.
[[noreturn]] void Fail(const std::string& message, std::source_location where);

}  // namespace spec
