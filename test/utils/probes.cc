#include "test/utils/internal/probes.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/v1/featurestore_types.h"
#include "api/v1/groupversion_info.h"
#include "pkg/clock/clock.h"
#include "pkg/proc/proc.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/wait.h"
#include "pkg/text/duration.h"
#include "pkg/text/text.h"
#include "test/utils/internal/commands.h"
#include "test/utils/internal/stdout.h"
#include "test/utils/operator_under_test.h"
#include "test/utils/settle.h"

namespace utils::internal {
namespace {

// One `kubectl get <kind> <name> -n <namespace>`; the caller formats the texts.
struct Existence {
  text::Error runErr;
  std::string stderrText;
  bool found = false;
};
Existence getObject(std::string_view kind, std::string_view name, std::string_view namespace_) {
  proc::Result r = RunDirect(
      "kubectl", {"get", std::string(kind), std::string(name), "-n", std::string(namespace_)},
      proc::Capture::kSeparate);
  return {r.error, r.stderrText, !r.error && text::Contains(r.out, name)};
}

// The registry query's argument reaches kubectl with its single quotes (no
// shell removes them), so the value may come back wrapped in them.
std::string cleanRegistryOutput(std::string_view out) {
  std::string_view s = text::TrimSpace(out);
  if (!s.empty() && s.front() == '\'' && s.back() == '\'') {
    size_t first = s.find_first_not_of('\'');
    if (first == std::string_view::npos) return "";
    s = s.substr(first, s.find_last_not_of('\'') - first + 1);
  }
  return std::string(s);
}

// Why the operator says a condition is not "True", on lines of their own under
// the judgement; empty when it gave no reason and no message.
std::string conditionWhy(const k8s::Condition& c) {
  std::string out;
  if (!c.Reason.empty()) out += fmt::format("\n  Reason: {}", c.Reason);
  if (!c.Message.empty())
    out += fmt::format("\n  Message: {}", text::Indent(c.Message, "    ").substr(4));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One reading of the conditions, judged as the fixed mode judges it. `count`
// tells an empty list (which passes that judgement) from a settled one.
struct ConditionsReading {
  text::Error err;
  size_t count = 0;
};
ConditionsReading readConditions(std::string_view featureStoreName, std::string_view namespace_) {
  proc::Result r =
      RunDirect("kubectl",
                {"get", std::string(v1::kFeatureStoresResource), std::string(featureStoreName),
                 "-n", std::string(namespace_), "-o", "json"},
                proc::Capture::kSeparate);
  if (r.error) {
    return {text::Errorf("failed to get resource {} in namespace {}. Error: {}. Stderr: {}",
                         featureStoreName, namespace_, r.error, r.stderrText)};
  }
  v1::FeatureStore fs;
  if (text::Error err = v1::Decode(r.out, &fs)) {
    return {text::Errorf("failed to parse the resource JSON. Error: {}", err)};
  }
  for (const k8s::Condition& c : fs.Status.Conditions) {
    if (c.Status != "True") {
      return {text::Errorf(" FeatureStore={} condition '{}' is not in 'Ready' state. Status: {}{}",
                           featureStoreName, c.Type, c.Status, conditionWhy(c)),
              fs.Status.Conditions.size()};
    }
  }
  return {text::Error(), fs.Status.Conditions.size()};
}

// --settle=poll: read every interval and pass on the first reading with at
// least one condition, all "True". Anything else (no conditions yet, one not
// "True", kubectl failing, torn JSON) may still mend, so it only waits; when the
// fixed delay is up, one more reading is judged exactly as the fixed mode would.
text::Error pollConditions(std::string_view featureStoreName, std::string_view namespace_) {
  const clk::TimePoint start = clk::Now();
  const clk::Deadline limit(kConditionsDelay);
  clk::Ticker tick(kConditionsPollInterval);
  for (;;) {
    ConditionsReading r = readConditions(featureStoreName, namespace_);
    if (!r.err && r.count > 0) return text::Error();
    if (spec::CurrentOptions().verbose) {
      spec::Writer().Print(
          "FeatureStore {}/{} not settled after {}: {}\n", namespace_, featureStoreName,
          text::FormatDuration(std::chrono::floor<std::chrono::seconds>(clk::Since(start))),
          r.err ? text::TrimSpace(r.err.Message()) : "no conditions yet");
    }
    if (clk::WaitFirst(tick, limit) == clk::Fired::kDeadline || limit.Passed()) break;
  }
  return readConditions(featureStoreName, namespace_).err;
}

}  // namespace

text::Error checkIfServiceAccountExists(std::string_view namespace_, std::string_view saName) {
  Existence e = getObject("sa", saName, namespace_);
  if (e.runErr) {
    return text::Errorf("failed to find service account {} in namespace {}. Error: {}. Stderr: {}",
                        saName, namespace_, e.runErr, e.stderrText);
  }
  if (!e.found) {
    return text::Errorf("service account {} not found in namespace {}", saName, namespace_);
  }
  return text::Error();
}

text::Error checkIfConfigMapExists(std::string_view namespace_, std::string_view configMapName) {
  Existence e = getObject("cm", configMapName, namespace_);
  if (e.runErr) {
    return text::Errorf("failed to find config map {} in namespace {}. Error: {}. Stderr: {}",
                        configMapName, namespace_, e.runErr, e.stderrText);
  }
  if (!e.found) {
    return text::Errorf("config map {} not found in namespace {}", configMapName, namespace_);
  }
  return text::Error();
}

text::Error checkIfKubernetesServiceExists(std::string_view namespace_,
                                           std::string_view serviceName) {
  Existence e = getObject("service", serviceName, namespace_);
  if (e.runErr) {
    return text::Errorf(
        "failed to find kubernetes service {} in namespace {}. Error: {}. Stderr: {}", serviceName,
        namespace_, e.runErr, e.stderrText);
  }
  if (!e.found) {
    return text::Errorf("kubernetes service {} not found in namespace {}", serviceName, namespace_);
  }
  return text::Error();
}

text::Error checkIfFeatureStoreCustomResourceConditionsInReady(std::string_view featureStoreName,
                                                               std::string_view namespace_) {
  if (CurrentSettle() == Settle::kPoll) return pollConditions(featureStoreName, namespace_);
  // The operator sets conditions a while after the objects exist; no early look.
  spec::FixedWait(kConditionsDelay, "before reading the status conditions");
  return readConditions(featureStoreName, namespace_).err;
}

RemoteRegistryAnswer isFeatureStoreHavingRemoteRegistry(std::string_view namespace_,
                                                        std::string_view featureStoreName) {
  const std::vector<std::string> getArgs{"get", std::string(v1::kFeatureStoresResource),
                                         std::string(featureStoreName), "-n",
                                         std::string(namespace_)};
  std::vector<std::string> registryArgs = getArgs;
  registryArgs.push_back("-o=jsonpath='{.status.applied.services.registry}'");

  const clk::TimePoint start = clk::Now();
  spec::PollingWait wait(
      fmt::format("the applied registry of FeatureStore {}/{}", namespace_, featureStoreName),
      kRemoteRegistryTimeout);
  // Checked only when an attempt starts: a late attempt runs to its end.
  while (clk::Since(start) < kRemoteRegistryTimeout) {
    if (RunDirect("kubectl", getArgs, proc::Capture::kDiscard).error) {
      wait.Answer("the FeatureStore does not exist yet");
      Print("FeatureStore {}/{} does not exist yet, waiting...\n", namespace_, featureStoreName);
      clk::Sleep(kRemoteRegistryInterval);
      continue;
    }
    proc::Result r = RunDirect("kubectl", registryArgs, proc::Capture::kStdoutOnly);
    if (r.error) {
      // kubectl ran and said no (not ready, API hiccup): try again quietly.
      // Anything else, such as kubectl gone, will not mend itself.
      if (!r.error.IsExitFailure()) return {false, r.error};
      wait.Answer(fmt::format("{}", r.error));
      clk::Sleep(kRemoteRegistryInterval);
      continue;
    }
    std::string cleaned = cleanRegistryOutput(r.out);
    if (cleaned.empty()) {  // the operator has not filled in the applied registry yet
      wait.Answer("no applied registry yet");
      clk::Sleep(kRemoteRegistryInterval);
      continue;
    }
    v1::Registry registryConfig;
    if (text::Error err = v1::Decode(cleaned, &registryConfig)) return {false, err};
    if (!registryConfig.Remote) return {false, text::Error()};
    bool hasHostname = registryConfig.Remote->Hostname.has_value();
    bool hasValidWexelRef =
        registryConfig.Remote->WexelRef && !registryConfig.Remote->WexelRef->Name.empty();
    return {hasHostname || hasValidWexelRef, text::Error()};
  }
  return {false, text::Error::New("timeout waiting for featurestore registry status to be ready")};
}

}  // namespace utils::internal
