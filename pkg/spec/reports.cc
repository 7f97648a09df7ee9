// The file reports: JUnit XML for CI dashboards and JSON with the same facts.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/spec/internal/tree.h"

namespace spec::internal {
namespace {

// Length of the valid UTF-8 sequence at s[i] that XML 1.0 allows, or 0.
size_t XmlCharLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') ? 1 : 0;
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return 0;
  char32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return 0;
  return len;
}

// Escapes markup and replaces what XML cannot hold (control bytes, invalid
// UTF-8) with a visible \xNN, so the file always parses.
std::string Xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = XmlCharLength(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (len == 1) {
      switch (s[i]) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        case '\t':
          out += "&#9;";
          break;
        default:
          out += s[i];
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Element text keeps its line feeds readable; attributes must escape them.
std::string XmlText(std::string_view s) {
  std::string out = Xml(s);
  for (std::string_view from : {"&#10;", "&#9;"}) {
    std::string to = from == "&#10;" ? "\n" : "\t";
    for (size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size()) {
      out.replace(pos, from.size(), to);
    }
  }
  return out;
}

// Steps and progress output in the order they happened, so a command can be
// matched to the step that ran it.
std::string SystemOut(const SpecReport& s) {
  std::string out;
  size_t from = 0;
  for (const Step& st : s.steps) {
    size_t at = std::clamp(st.outputOffset, from, s.output.size());
    out.append(s.output, from, at - from);
    // A step never starts in the middle of a line of output.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += fmt::format("STEP: {} @ {}\n", st.text, FormatTimestamp(st.time));
    from = at;
  }
  out.append(s.output, from);
  // The form CI servers read as files attached to a test case.
  if (!s.diagnosticsFiles.empty() && !out.empty() && out.back() != '\n') out += '\n';
  for (const std::string& f : s.diagnosticsFiles) {
    out += fmt::format("[[ATTACHMENT|{}/{}]]\n", s.diagnosticsDir, f);
  }
  return out;
}

bool IsError(State s) { return s == State::kInterrupted || s == State::kTimedOut; }

}  // namespace

std::string JUnitXml(const SuiteReport& r) {
  int tests = static_cast<int>(r.specs.size());
  int failures = r.Count(State::kFailed);
  int errors = r.Count(State::kInterrupted) + r.Count(State::kTimedOut);
  int skipped = r.Count(State::kSkipped);
  std::string time = Seconds(r.runTime);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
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
      const Failure& f = s.failures.front();
      const char* element = IsError(s.state) ? "error" : "failure";
      out += fmt::format("      <{} message=\"{}\" type=\"{}\">{}</{}>\n", element, Xml(f.message),
                         StateName(s.state), XmlText(FailureBlock(s)), element);
    }
    std::string sysout = SystemOut(s);
    if (!sysout.empty()) out += fmt::format("      <system-out>{}</system-out>\n", XmlText(sysout));
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

std::string JsonReport(const SuiteReport& r) {
  using nlohmann::json;
  auto location = [](const Location& l) { return json{{"file", l.file}, {"line", l.line}}; };
  json specs = json::array();
  for (const SpecReport& s : r.specs) {
    json failures = json::array();
    for (const Failure& f : s.failures) {
      failures.push_back(json{{"message", f.message},
                              {"location", location(f.location)},
                              {"node", NodeKindName(f.node)},
                              {"nodeLocation", location(f.nodeLocation)},
                              {"state", StateName(f.kind)}});
    }
    json steps = json::array();
    for (const Step& st : s.steps) {
      steps.push_back(json{{"text", st.text}, {"time", FormatTimestamp(st.time)}});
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
    if (s.state == State::kSkipped) {
      spec["skipReason"] = s.skipReason;
    } else {
      spec["startTime"] = FormatTimestamp(s.startTime);
    }
    specs.push_back(std::move(spec));
  }
  int failed = r.Count(State::kFailed) + r.Count(State::kInterrupted) + r.Count(State::kTimedOut);
  json doc{{"suiteDescription", r.description},
           {"suiteSucceeded", r.succeeded},
           {"randomSeed", r.seed},
           {"randomizeAll", r.randomized},
           {"dryRun", r.dryRun},
           {"startTime", FormatTimestamp(r.startTime)},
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
