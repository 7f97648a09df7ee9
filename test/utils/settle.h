// How the suite lets a FeatureStore settle before it judges the status
// conditions. "fixed" (the default) sleeps the whole minute, then reads once;
// "poll" reads every 2 seconds and passes as soon as the store lists at least
// one condition and all are "True", else reads once more when the minute is up
// and judges that reading as "fixed" does. The mode is chosen once, by the
// executable's entry, from --settle or E2E_SETTLE.
//
// Example:
//   utils::SettleChoice c = utils::ChooseSettle(flagValue);   // reads E2E_SETTLE
//   if (c.err) { /* exit 2 */ }
//   utils::SetSettle(c.settle);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/text/error.h"

namespace utils {

enum class Settle { kFixed, kPoll };

inline constexpr const char* kEnvSettle = "E2E_SETTLE";

// "fixed" or "poll", exactly; nullopt for anything else.
std::optional<Settle> ParseSettle(std::string_view name);
std::string_view SettleName(Settle settle);

// The mode in force for the process; kFixed until SetSettle is called.
Settle CurrentSettle();
void SetSettle(Settle settle);

struct SettleChoice {
  Settle settle = Settle::kFixed;
  text::Error err;  // an unknown name in the flag or the variable
};
// The flag's value when given (it wins), else E2E_SETTLE when set and not
// empty, else kFixed.
SettleChoice ChooseSettle(const std::optional<std::string>& flag);

// The line the run's header gets for `settle`: empty for kFixed, whose output
// stays as it always was.
std::string SettleHeader(Settle settle);

}  // namespace utils
