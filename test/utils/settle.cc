/*
 * Turns the text of the --settle flag or its environment variable into a mode, and holds the mode
 * in force in one variable shared by the whole process. Choosing does not put a mode in force:
 * ChooseSettle only returns one, and the caller has to pass it to SetSettle before CurrentSettle
 * reports it. A bad name comes back as an error value next to kFixed.
 */
#include "test/utils/settle.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "pkg/text/text.h"
#include "test/utils/operator_under_test.h"

namespace utils {
namespace {

Settle current = Settle::kFixed;

}  // namespace

std::optional<Settle> ParseSettle(std::string_view name) {
  if (name == "fixed") return Settle::kFixed;
  if (name == "poll") return Settle::kPoll;
  return std::nullopt;
}

std::string_view SettleName(Settle settle) { return settle == Settle::kPoll ? "poll" : "fixed"; }

Settle CurrentSettle() { return current; }
void SetSettle(Settle settle) { current = settle; }

SettleChoice ChooseSettle(const std::optional<std::string>& flag) {
  std::string_view source = "--settle";
  std::string value;
  if (flag) {
    // An empty flag still counts as given: it fails in ParseSettle and is reported, while an empty
    // variable falls through to the default.
    value = *flag;
  } else if (const char* env = std::getenv(kEnvSettle); env != nullptr && *env != '\0') {
    source = kEnvSettle;
    value = env;
  } else {
    return {};
  }
  if (std::optional<Settle> s = ParseSettle(value)) return {*s, text::Error()};
  return {Settle::kFixed, text::Errorf("{}: unknown settle mode {} (want fixed or poll)", source,
                                       text::Quote(value))};
}

std::string SettleHeader(Settle settle) {
  if (settle == Settle::kFixed) return "";
  auto seconds = [](clk::Duration d) {
    // duration_cast drops fractions, so 2.5 s would show as 2.
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  return fmt::format(
      "Settle: poll (FeatureStore status conditions read every {}s, for at most {}s)\n",
      seconds(kConditionsPollInterval), seconds(kConditionsDelay));
}

}  // namespace utils
