// The feature-store tool's list commands run in the online container, and the
// fragments each listing must show.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/expect/expect.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/test_util.h"
#include "test/utils/utils.h"
#include "test/utils/workflow.h"

namespace utils {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Entries run from top to bottom, and a failing one keeps those below it from
// running.
const std::vector<wexelCheck>& WexelChecks() {
  static const std::vector<wexelCheck> checks = {
      {{"wexel", "projects", "list"}, {"credit_scoring_local"}, "Projects List"},
      {{"wexel", "feature-views", "list"},
       {"credit_history", "zipcode_features", "total_debt_calc"},
       "Feature Views List"},
      {{"wexel", "entities", "list"}, {"zipcode", "dob_ssn"}, "Entities List"},
      {{"wexel", "data-sources", "list"},
       {"Zipcode source", "Credit history", "application_data"},
       "Data Sources List"},
      {{"wexel", "features", "list"},
       {"credit_card_due", "mortgage_due", "student_loan_due", "vehicle_loan_due", "hard_pulls",
        "missed_payments_2y", "missed_payments_1y", "missed_payments_6m", "bankruptcies", "city",
        "state", "location_type", "tax_returns_filed", "population", "total_wages",
        "total_debt_due"},
       "Features List"},
  };
  return checks;
}

void VerifyWexelMethods(std::string_view namespace_, std::string_view wexelDeploymentName,
                        std::string_view testDir, std::source_location where) {
  for (const wexelCheck& check : WexelChecks()) {
    // Built afresh for each check, since the vector is moved into the runner below. The "--" ends
    // kubectl's own options, so the words appended after it reach the tool in the container.
    std::vector<std::string> args = {"exec", fmt::format("deploy/{}", wexelDeploymentName),
                                     "-n",   std::string(namespace_),
                                     "-c",   "online",
                                     "--"};
    args.insert(args.end(), check.command.begin(), check.command.end());
    // A failed command ends the spec here, reported at the caller's location, so its listing is
    // not printed under the label.
    const std::string output = internal::MustRun("kubectl", std::move(args), testDir, where);
    // Shown before the fragments are tested, so a failure comes with the whole listing.
    internal::Print("{}:\n{}\n", check.logPrefix, output);
    // Fragments match as plain substrings: "zipcode" is also found inside "zipcode_features".
    VerifyOutputContains(output, check.expected);
  }
}

}  // namespace utils
