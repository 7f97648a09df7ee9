// The file reports: JUnit XML for CI dashboards and JSON with the same facts.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/spec/internal/markup.h"
#include "pkg/spec/internal/tree.h"

namespace spec::internal {
namespace {

// Attribute values escape every line feed and tab; element text keeps them.
std::string Xml(std::string_view s) { return Escaped(s, Markup::kXmlAttribute); }
std::string XmlText(std::string_view s) { return Escaped(s, Markup::kXmlText); }

// Steps and progress output in the order they happened, so a command can be
// matched to the step that ran it.
std::string SystemOut(const SpecReport& s) {
  // Each step's offset says how much output existed when it began. With output "ab\ncd\n" and one
  // step at offset 3, the result is "ab\n", the STEP line, then "cd\n".
  std::string out;
  size_t from = 0;
  for (const Step& st : s.steps) {
    // The clamp keeps the slice valid: an offset before text already copied gives an empty slice,
    // and one past the end stops at the end. Since from is only ever set to a clamped value, it
    // never exceeds the output's size.
    size_t at = std::clamp(st.outputOffset, from, s.output.size());
    out.append(s.output, from, at - from);
    // A step never starts in the middle of a line of output.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += fmt::format("STEP: {} @ {}\n", st.text, FormatTimestamp(st.time));
    from = at;
  }
  // Whatever was printed after the last step, or all of the output when the spec had no steps.
  out.append(s.output, from);
  // The form CI servers read as files attached to a test case.
  if (!s.diagnosticsFiles.empty() && !out.empty() && out.back() != '\n') out += '\n';
  for (const std::string& f : s.diagnosticsFiles) {
    out += fmt::format("[[ATTACHMENT|{}/{}]]\n", s.diagnosticsDir, f);
  }
  return out;
}

// JUnit separates errors from failures. A spec that was stopped is an error here, and the element
// chosen below must agree with the error count in the suite header.
bool IsError(State s) { return s == State::kInterrupted || s == State::kTimedOut; }

}  // namespace

// The XML is put together by hand, so text from specs and the suite must go through Xml in
// attributes and XmlText in element bodies. Numbers and the fixed words from StateName go in as
// they are.
std::string JUnitXml(const SuiteReport& r) {
  int tests = static_cast<int>(r.specs.size());
  int failures = r.Count(State::kFailed);
  int errors = r.Count(State::kInterrupted) + r.Count(State::kTimedOut);
  int skipped = r.Count(State::kSkipped);
  std::string time = Seconds(r.runTime);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // There is one testsuite inside testsuites, so both elements carry the same totals.
  out += fmt::format(
      "<testsuites tests=\"{}\" disabled=\"0\" errors=\"{}\" failures=\"{}\" time=\"{}\">\n", tests,
      errors, failures, time);
  out += fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" disabled=\"0\" skipped=\"{}\" errors=\"{}\" "
      "failures=\"{}\" time=\"{}\" timestamp=\"{}\">\n",
      Xml(r.description), tests, skipped, errors, failures, time,
      Xml(FormatIsoTimestamp(r.startTime)));
  for (const SpecReport& s : r.specs) {
    out +=
        fmt::format("    <testcase name=\"{}\" classname=\"{}\" status=\"{}\" time=\"{}\">\n",
                    Xml(s.FullText()), Xml(r.description), StateName(s.state), Seconds(s.runTime));
    if (s.state == State::kSkipped) {
      out += fmt::format("      <skipped message=\"{}\"></skipped>\n", Xml(s.skipReason));
    } else if (!s.failures.empty()) {
      // Only the first failure becomes an element. It is also the one the spec's state was taken
      // from, so each failed spec adds one to exactly one of the two totals.
      const Failure& f = s.failures.front();
      const char* element = IsError(s.state) ? "error" : "failure";
      out += fmt::format("      <{} message=\"{}\" type=\"{}\">{}</{}>\n", element, Xml(f.message),
                         StateName(s.state), XmlText(FailureBlock(s)), element);
    }
    std::string sysout = SystemOut(s);
    // Written for passed specs as well as failed ones, and left out when there was neither output,
    // nor steps, nor attachments.
    if (!sysout.empty()) out += fmt::format("      <system-out>{}</system-out>\n", XmlText(sysout));
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

std::string JsonReport(const SuiteReport& r) {
  using nlohmann::json;
  // A braced list of pairs that each start with a string becomes a JSON object, which is what the
  // nested braces in this function rely on.
  auto location = [](const Location& l) { return json{{"file", l.file}, {"line", l.line}}; };
  // Created as an array outright, because a default json value is null and a suite without specs
  // would then print null instead of [].
  json specs = json::array();
  for (const SpecReport& s : r.specs) {
    json failures = json::array();
    // Unlike the JUnit report, this lists every failure of the spec, including those added during
    // tear-down.
    for (const Failure& f : s.failures) {
      failures.push_back(json{{"message", f.message},
                              {"location", location(f.location)},
                              {"node", NodeKindName(f.node)},
                              {"nodeLocation", location(f.nodeLocation)},
                              {"state", StateName(f.kind)}});
    }
    json steps = json::array();
    for (const Step& st : s.steps) {
      steps.push_back(json{{"text", st.text}, {"time", FormatRfc3339(st.time)}});
    }
    json spec{{"fullText", s.FullText()},
              {"containers", s.containers},
              {"text", s.text},
              {"location", location(s.location)},
              {"state", StateName(s.state)},
              {"runTime", std::chrono::duration<double>(s.runTime).count()},
              {"steps", steps},
              {"capturedOutput", s.output},
              {"failures", failures}};
    // Specs that Execute passes over never reach RunOne, where startTime is set, so they carry a
    // reason in its place.
    if (s.state == State::kSkipped) {
      spec["skipReason"] = s.skipReason;
    } else {
      spec["startTime"] = FormatRfc3339(s.startTime);
    }
    if (!s.diagnosticsDir.empty()) {
      // Files as paths a reader can open; the index first.
      json files = json::array();
      for (const std::string& f : s.diagnosticsFiles) files.push_back(s.diagnosticsDir + "/" + f);
      // The directory can be present with an empty file list, for instance when it could not be
      // created.
      spec["diagnostics"] = json{{"dir", s.diagnosticsDir}, {"files", files}};
    }
    specs.push_back(std::move(spec));
  }
  // Stopped specs count as failed here, while JUnit counts them as errors. With 10 specs of which
  // 3 were skipped, 5 passed, 1 failed and 1 timed out, ran is 7 and failed is 2.
  int failed = r.Count(State::kFailed) + r.Count(State::kInterrupted) + r.Count(State::kTimedOut);
  json doc{{"suiteDescription", r.description},
           {"suiteSucceeded", r.succeeded},
           {"randomSeed", r.seed},
           {"randomizeAll", r.randomized},
           {"dryRun", r.dryRun},
           {"startTime", FormatRfc3339(r.startTime)},
           {"runTime", std::chrono::duration<double>(r.runTime).count()},
           {"interruption", r.interruption},
           {"errors", r.errors},
           {"counts",
            {{"total", r.specs.size()},
             {"ran", r.Ran()},
             {"passed", r.Count(State::kPassed)},
             {"failed", failed},
             {"skipped", r.Count(State::kSkipped)}}},
           {"specs", specs}};
  // Invalid UTF-8 from child output must not make the report unwritable.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace spec::internal
