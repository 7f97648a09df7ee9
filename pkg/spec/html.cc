// The HTML report: one self-contained page (inline style and script, no
// network) with the summary, a timeline of the run to scale, each spec with
// its steps, failure, output and diagnostics, and every child process.
#include "pkg/spec/internal/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "pkg/spec/internal/tree.h"

namespace spec::internal {
namespace {

// Builds the whole HTML report in memory and returns it as one string. HtmlReport makes a Page for
// a single call, and Render has each section append to the shared buffer out_ in page order.
// Sections refer to each other through element ids made from list positions: spec ids count from
// 0, command ids from 1. Text from specs and processes passes through HtmlEscape or
// AppendTerminalText before it enters the markup, and file links through Href. Bars and legend are
// styled by the class names in this style sheet, so the two must change together.
constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 1.5em 3em;color:#1d1d1f;background:#fafafa}
h1{font-size:1.4em;margin:.8em 0 .2em}h2{font-size:1.15em;margin:1.4em 0 .4em}
.summary span{margin-right:1.2em}.ok{color:#137333}.bad{color:#c5221f}.muted{color:#666}
details{background:#fff;border:1px solid #ddd;border-radius:4px;margin:.3em 0;padding:.2em .6em}
details>summary{cursor:pointer;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.spec.failed,.spec.interrupted,.spec.timedout{border-left:4px solid #c5221f}
.spec.passed{border-left:4px solid #137333}.spec.skipped{border-left:4px solid #999}
.cmd.fail>summary{color:#c5221f}
pre{background:#f3f3f3;padding:.5em;overflow:auto;max-height:40em;white-space:pre-wrap;
word-break:break-all;margin:.3em 0}
.ctl{color:#a15c00;background:#fff1d6}.cut{display:block;color:#666;font-style:italic;margin:.3em 0}
table{border-collapse:collapse}td,th{padding:.1em .6em;text-align:left;vertical-align:top}
.tag{font-weight:bold;font-family:monospace}.mono{font-family:monospace}
#timeline{overflow-x:auto;background:#fff;border:1px solid #ddd}
#timeline svg{display:block;min-width:1000px}
.legend{margin:.3em 0;font-size:12px}.legend span{margin-right:1.1em;white-space:nowrap}
.legend svg{vertical-align:middle;margin-right:.3em}
.steps tr.wait td{color:#8a6500;font-style:italic}
svg text{font:11px system-ui,sans-serif;fill:#333}
.band.passed{fill:#cfe8d5}.band.failed,.band.interrupted,.band.timedout{fill:#f6c9c6}
.band.skipped{fill:#e5e5e5}.node{fill:#c7d7f2}.node.failed{fill:#e8837c}
.step{fill:#e9dcf7;stroke:#fff}.cmdbar{fill:#5f8dd3}.cmdbar.fail{fill:#c5221f}
.wait{fill:#f4e3b5}.wait.fixed{fill:url(#hatch);stroke:#b08000}.failmark{stroke:#c5221f;stroke-width:2}
.axis{stroke:#bbb}
body.failures-only .spec.passed,body.failures-only .spec.skipped,body.failures-only .cmd.ok{display:none}
)";

// Toggling one class on body is enough, since the style sheet hides passed and skipped specs and
// successful commands under it. openTarget walks up from the element named in the URL's hash and
// opens each enclosing details element, so a click on a timeline bar reveals an entry that was
// collapsed. Both functions also run once at load, for a box that is already checked and a link
// that already carries a hash.
constexpr std::string_view kScript = R"(
(function(){
  var box=document.getElementById('failures-only');
  function apply(){document.body.classList.toggle('failures-only',box.checked);}
  box.addEventListener('change',apply);apply();
  function openTarget(){
    var id=decodeURIComponent(location.hash.slice(1));if(!id)return;
    var el=document.getElementById(id);
    for(;el;el=el.parentElement){if(el.tagName==='DETAILS')el.open=true;}
  }
  window.addEventListener('hashchange',openTarget);openTarget();
})();
)";

// Unrounded seconds for the scale arithmetic; Seconds gives the text form.
double Secs(clk::Duration d) { return std::chrono::duration<double>(d).count(); }

// A path for href: relative to the page, each byte outside the safe set
// percent-encoded (so a quote or '#' in a name cannot break the link).
std::string Href(const std::string& target, const std::string& reportDir) {
  namespace fs = std::filesystem;
  fs::path t(target);
  std::string rel = t.string();
  // lexically_relative compares the paths as text and does not touch the disk. With the report in
  // /tmp/x, the target /tmp/x/diag/index.txt becomes diag/index.txt. It returns an empty path when
  // it finds no relation, and then the target stays as it was.
  if (!reportDir.empty() && t.is_absolute()) {
    fs::path r = t.lexically_relative(reportDir);
    if (!r.empty()) rel = r.string();
  }
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and the hex form has to
  // come out as two digits. A space becomes %20 and '#' becomes %23, while '/' is kept so that
  // directories still separate.
  for (unsigned char c : rel) {
    if (std::isalnum(c) ||
        std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Output of one stream: head, the note on what the page left out, tail.
void AppendCapped(std::string& out, const CappedText& t, std::string_view label) {
  // The label is inserted unescaped, so it must be fixed text. The size shown is that of the whole
  // stream, not of the part kept.
  out += "<div class=\"muted\">";
  out += label;
  out += fmt::format(" ({} bytes)</div><pre class=\"out\">", t.total);
  AppendTerminalText(out, t.head);
  // The tail is printed only when something was dropped. For a stream of 300000 bytes with 2048
  // kept at the head and 6144 at the tail, the note says 291808.
  if (t.Dropped() > 0) {
    out += fmt::format(
        "<span class=\"cut\">[{} bytes left out here: the page keeps the first {} and the last {} "
        "bytes of each output]</span>",
        t.Dropped(), CappedText::kHead, CappedText::kTail);
    AppendTerminalText(out, t.tail);
  }
  out += "</pre>";
}

// Holds references to the report and the directory string, so both must outlive it. Its methods
// append to out_ and return nothing, which makes the order of calls the order on the page.
class Page {
 public:
  Page(const SuiteReport& r, const std::string& reportDir) : r_(r), reportDir_(reportDir) {
    // The floor of one millisecond keeps X and Axis from dividing by zero when the run took no
    // time.
    total_ = std::max(Secs(r.runTime), 0.001);
    // Only a reservation to save regrowth; the page may still exceed it. Five commands without
    // output give 65536 + 5 * 1024 = 70656 bytes, and the added quarter, room for markup and
    // escapes, makes 88320.
    size_t guess = 64 * 1024;
    for (const CommandRecord& c : r.commands)
      guess += 1024 + c.out.head.size() + c.out.tail.size() + c.err.head.size() + c.err.tail.size();
    out_.reserve(guess + guess / 4);
  }

  std::string Render() {
    bool ok = r_.succeeded;
    out_ += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // Nothing may load from anywhere: the page is whole as written.
    out_ +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n";
    // The style sheet goes in as an argument, not as part of the format string, so fmt does not
    // read its braces as replacement fields. The same holds for the script below.
    out_ += fmt::format("<title>{} — {}</title>\n<style>{}</style></head>\n<body>\n",
                        HtmlEscape(r_.description), ok ? "passed" : "failed", kStyle);
    Summary();
    Timeline();
    Specs();
    Commands();
    // The script looks up the checkbox as soon as it runs, so it has to follow the markup that
    // creates it.
    out_ += fmt::format("<script>{}</script>\n</body></html>\n", kScript);
    // A member is not moved implicitly on return, hence the std::move. It gives the buffer away,
    // so Render may be called only once per Page.
    return std::move(out_);
  }

 private:
  // Positions are percentages of the timeline's width, so the run spans
  // whatever width the page has; the row labels take the left kLeft percent.
  double X(clk::Duration d) const {
    // In a run of 100 s, an offset of 50 s lands at 9 + 0.5 * 90.5 = 54.25 percent. The clamp pins
    // offsets before the start to 9 and those past the end to 99.5.
    return kLeft + std::clamp(Secs(d) / total_, 0.0, 1.0) * kWidth;
  }
  double W(clk::Duration start, clk::Duration took) const {
    // Both ends are clamped before subtracting, so a bar that outlasts the run stops at the right
    // edge. The minimum keeps short items visible: 1 ms in a 100 s run would otherwise be about
    // 0.0009 percent wide.
    return std::max(X(start + took) - X(start), 0.08);
  }
  // Specs and steps carry wall-clock times, while nodes, commands and waits carry offsets from the
  // start of the run. This brings the former onto the common scale, and Wall goes the other way
  // for display.
  clk::Duration Offset(std::chrono::system_clock::time_point t) const {
    return std::chrono::duration_cast<clk::Duration>(t - r_.startTime);
  }
  std::string Wall(clk::Duration offset) const {
    return FormatTimestamp(r_.startTime +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(offset));
  }

  void Summary() {
    int failed =
        r_.Count(State::kFailed) + r_.Count(State::kInterrupted) + r_.Count(State::kTimedOut);
    // The verdict comes from the report's succeeded flag, not from the counts below, so FAIL can
    // stand beside zero failed specs.
    out_ += fmt::format("<h1>{} <span class=\"{}\">{}</span></h1>\n", HtmlEscape(r_.description),
                        r_.succeeded ? "ok" : "bad", r_.succeeded ? "SUCCESS" : "FAIL");
    out_ += fmt::format(
        "<p class=\"summary\"><span class=\"ok\">{} passed</span><span class=\"bad\">{} "
        "failed</span><span>{} skipped</span><span>{} seconds</span><span>started {} "
        "UTC</span><span>{} child processes</span></p>\n",
        r_.Count(State::kPassed), failed, r_.Count(State::kSkipped), Seconds(r_.runTime),
        FormatTimestamp(r_.startTime), r_.commands.size());
    if (!r_.interruption.empty()) {
      out_ += "<p class=\"bad\">Run stopped: " + HtmlEscape(r_.interruption) + "</p>\n";
    }
    for (const std::string& e : r_.errors) {
      out_ += "<pre class=\"bad\">Error: ";
      AppendTerminalText(out_, e);
      out_ += "</pre>\n";
    }
    out_ += "<p><label><input type=\"checkbox\" id=\"failures-only\"> Failures only</label></p>\n";
  }

  // Rows: specs, nodes, steps, commands, waits; one bar per item, to scale.
  void Timeline() {
    // Rows are 22 units apart and bars 18 high, which leaves a gap of 4. With 24 on top for the
    // axis and 8 below, five rows make 24 + 110 + 8 = 142.
    constexpr int kRow = 22;
    const int rows = 5;
    const int height = 24 + rows * kRow + 8;
    out_ += "<h2>Timeline</h2>\n<div id=\"timeline\">";
    // The hatch pattern is defined once here; the style sheet's rule for fixed waits finds it by
    // id, for the bars as well as the legend's swatch.
    out_ += fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"{}\">"
        "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" "
        "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\"><rect width=\"6\" "
        "height=\"6\" fill=\"#f4e3b5\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" "
        "stroke=\"#b08000\" stroke-width=\"3\"/></pattern></defs>\n",
        height);
    // SVG paints in document order: the axis comes first so that bars cover its lines, and the
    // failure mark comes last so that it stays on top.
    Axis(height);
    const char* labels[] = {"specs", "hooks/bodies", "steps", "commands", "waits"};
    for (int i = 0; i < rows; ++i) {
      out_ += fmt::format("<text x=\"4\" y=\"{}\">{}</text>", 24 + i * kRow + 13, labels[i]);
    }
    auto y = [&](int row) { return 24 + row * kRow; };
    for (size_t i = 0; i < r_.specs.size(); ++i) {
      const SpecReport& s = r_.specs[i];
      // Skipped specs get no bar, but i still counts them, so the link targets agree with the ids
      // that Specs hands out.
      if (s.state == State::kSkipped) continue;
      clk::Duration start = Offset(s.startTime);
      Bar(fmt::format("band {}", StateName(s.state)), start, s.runTime, y(0),
          fmt::format("{} [{} s] {}", StateTag(s.state), Seconds(s.runTime), s.FullText()),
          fmt::format("spec-{}", i));
      // Steps run from their annotation to the next one or the spec's end.
      for (size_t k = 0; k < s.steps.size(); ++k) {
        clk::Duration from = Offset(s.steps[k].time);
        // In a spec that starts at 1 s and runs for 9 s, steps at 2 s and 5 s give bars from 2 to
        // 5 and from 5 to 10.
        clk::Duration to = k + 1 < s.steps.size() ? Offset(s.steps[k + 1].time) : start + s.runTime;
        Bar("step", from, to - from, y(2), "STEP: " + s.steps[k].text, "");
      }
    }
    // A negative value means no failure yet, because zero is a valid offset.
    clk::Duration failAt{-1};
    for (const NodeSpan& n : r_.nodes) {
      // A node with a negative spec index belongs to no single spec, so its bar carries no link.
      Bar(n.failed ? "node failed" : "node", n.start, n.took, y(1),
          fmt::format("{} ({} s){}", NodeKindName(n.kind), Seconds(n.took),
                      n.failed ? " failed" : ""),
          n.spec >= 0 ? fmt::format("spec-{}", n.spec) : "");
      // Only the first failed node in list order sets the mark, and it is placed at that node's
      // end, not its start.
      if (n.failed && failAt < clk::Duration::zero()) failAt = n.start + n.took;
    }
    for (size_t i = 0; i < r_.commands.size(); ++i) {
      const CommandRecord& c = r_.commands[i];
      Bar(c.ok ? "cmdbar ok" : "cmdbar fail", c.start, c.took, y(3),
          fmt::format("#{} {} ({} s, {})", i + 1, c.CommandLine(), Seconds(c.took), c.exit),
          fmt::format("cmd-{}", i + 1));
    }
    for (const WaitSpan& w : r_.waits) {
      Bar(w.fixed ? "wait fixed" : "wait", w.start, w.took, y(4),
          fmt::format("{} ({} s)", w.what, Seconds(w.took)), "");
    }
    if (failAt >= clk::Duration::zero()) {
      out_ += fmt::format(
          "<line class=\"failmark\" x1=\"{:.2f}%\" y1=\"18\" x2=\"{:.2f}%\" y2=\"{}\"><title>first "
          "failure</title></line>",
          X(failAt), X(failAt), height - 4);
    }
    out_ += "</svg></div>\n";
    Legend();
  }

  // What each mark of the timeline means, drawn with the marks' own classes.
  void Legend() {
    struct Item {
      const char* cls;
      const char* text;
    };
    // The class strings must equal those Timeline passes to Bar, or a swatch would not look like
    // its mark.
    static constexpr Item kItems[] = {
        {"band passed", "spec passed"},       {"band failed", "spec failed or stopped"},
        {"node", "hook or spec body"},        {"node failed", "failed node"},
        {"step", "step (STEP: ...)"},         {"cmdbar", "child process"},
        {"cmdbar fail", "failed child"},      {"wait", "polling wait"},
        {"wait fixed", "fixed wait (sleep)"},
    };
    // Swatches are paths, not rects: the timeline's rects are its marks alone.
    out_ += "<div class=\"legend\">";
    for (const Item& i : kItems) {
      out_ += fmt::format(
          "<span><svg width=\"16\" height=\"10\"><path class=\"{}\" d=\"M0 0h16v10H0z\"/>"
          "</svg>{}</span>",
          i.cls, i.text);
    }
    out_ +=
        "<span><svg width=\"16\" height=\"10\"><line class=\"failmark\" x1=\"8\" y1=\"0\" "
        "x2=\"8\" y2=\"10\"/></svg>first failure</span></div>\n";
  }

  void Axis(int height) {
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
    // Picks the smallest step that divides the run into at most 12 parts. For 200 s, a step of 15
    // gives 13.3 and is refused, 30 gives 6.7 and is taken. Runs over 24 hours fit no entry and
    // keep the largest step, so they get more ticks.
    int step = kSteps[std::size(kSteps) - 1];
    for (int s : kSteps) {
      if (total_ / s <= 12) {
        step = s;
        break;
      }
    }
    // A run shorter than a second gets the tick at 0 alone.
    for (int t = 0; t <= total_; t += step) {
      double x = kLeft + t / total_ * kWidth;
      // A label near the right edge ends at its tick, so none is cut off.
      const char* anchor = t == 0 ? "start" : x > kLeft + kWidth * 0.95 ? "end" : "middle";
      out_ += fmt::format(
          "<line class=\"axis\" x1=\"{:.2f}%\" y1=\"14\" x2=\"{:.2f}%\" y2=\"{}\"/><text "
          "x=\"{:.2f}%\" y=\"11\" text-anchor=\"{}\">{}</text>",
          x, x, height - 4, x, anchor,
          t >= 60 ? fmt::format("{}m{:02}s", t / 60, t % 60) : fmt::format("{}s", t));
    }
  }

  // Horizontal values are percentages and y is in SVG units, so bars stretch with the page in
  // width only. The title element is what browsers show as a tooltip. Class and target go in
  // unescaped and must be names made by this code; an empty target leaves the bar unlinked.
  void Bar(std::string_view cls, clk::Duration start, clk::Duration took, int y,
           const std::string& title, const std::string& target) {
    if (!target.empty()) out_ += fmt::format("<a href=\"#{}\">", target);
    out_ += fmt::format(
        "<rect class=\"{}\" x=\"{:.2f}%\" y=\"{}\" width=\"{:.2f}%\" height=\"18\"><title>", cls,
        X(start), y, W(start, took));
    AppendTerminalText(out_, title);
    out_ += "</title></rect>";
    if (!target.empty()) out_ += "</a>";
    out_ += '\n';
  }

  void Specs() {
    out_ += "<h2>Specs</h2>\n";
    for (size_t i = 0; i < r_.specs.size(); ++i) {
      const SpecReport& s = r_.specs[i];
      // An entry starts open when it has recorded failures, whatever its state says.
      bool failed = !s.failures.empty();
      out_ += fmt::format(
          "<details class=\"spec {}\" id=\"spec-{}\"{}><summary><span class=\"tag\">{}</span> [{} "
          "s] ",
          StateName(s.state), i, failed ? " open" : "", StateTag(s.state), Seconds(s.runTime));
      AppendTerminalText(out_, s.FullText());
      out_ += "</summary>\n<p class=\"mono\">";
      AppendTerminalText(out_, fmt::format("{}:{}", s.location.file, s.location.line));
      // The start time is left out for skipped specs.
      if (s.state != State::kSkipped) out_ += " — started " + FormatTimestamp(s.startTime) + " UTC";
      out_ += "</p>\n";
      if (!s.skipReason.empty()) out_ += "<p>" + HtmlEscape(s.skipReason) + "</p>\n";
      SpecSteps(s, static_cast<int>(i));
      SpecFailures(s);
      if (!s.output.empty()) {
        out_ += "<div class=\"muted\">Captured progress output</div><pre>";
        AppendTerminalText(out_, s.output);
        out_ += "</pre>\n";
      }
      SpecDiagnostics(s);
      SpecCommands(static_cast<int>(i));
      out_ += "</details>\n";
    }
  }

  // The steps, and between them the fixed waits of the spec: a minute that
  // passes with nothing running is named where it happened.
  void SpecSteps(const SpecReport& s, int spec) {
    // The pointers refer into the report's own list, which must not change while they are in use.
    // The merge below expects both waits and steps in order of time.
    std::vector<const WaitSpan*> waits;
    for (const WaitSpan& w : r_.waits) {
      if (w.fixed && w.spec == spec) waits.push_back(&w);
    }
    // Fixed waits alone are enough to produce a table, even when the spec announced no steps.
    if (s.steps.empty() && waits.empty()) return;
    out_ += "<table class=\"steps\"><tr><th>time (UTC)</th><th>step</th></tr>\n";
    size_t next = 0;
    auto waitRow = [&](const WaitSpan& w) {
      out_ += "<tr class=\"wait\"><td class=\"mono\">" + Wall(w.start) + "</td><td>";
      AppendTerminalText(out_, fmt::format("{} ({} s)", w.what, Seconds(w.took)));
      out_ += "</td></tr>\n";
    };
    for (const Step& st : s.steps) {
      // next carries on from step to step, so each wait is written once. The comparison is strict:
      // a wait that starts at the very moment of a step is listed after it.
      for (; next < waits.size() && waits[next]->start < Offset(st.time); ++next) {
        waitRow(*waits[next]);
      }
      out_ += "<tr><td class=\"mono\">" + FormatTimestamp(st.time) + "</td><td>";
      AppendTerminalText(out_, st.text);
      out_ += "</td></tr>\n";
    }
    // What remains began at or after the last step; without steps, this is the whole list.
    for (; next < waits.size(); ++next) waitRow(*waits[next]);
    out_ += "</table>\n";
  }

  void SpecFailures(const SpecReport& s) {
    for (size_t k = 0; k < s.failures.size(); ++k) {
      const Failure& f = s.failures[k];
      out_ += fmt::format(
          "<div class=\"failure bad\"><b>[{}]</b> {}in [{}] at <span class=\"mono\">",
          StateTag(f.kind), k == 0 ? "" : "(additional failure) ", NodeKindName(f.node));
      AppendTerminalText(out_, fmt::format("{}:{}", f.location.file, f.location.line));
      out_ += "</span></div><pre class=\"failure-message\">";
      AppendTerminalText(out_, f.message);
      out_ += "</pre>\n";
      if (!f.stoppedCommand.empty()) {
        out_ += "<pre class=\"stopped\">";
        AppendTerminalText(out_, f.stoppedCommand);
        out_ += "</pre>\n";
      }
    }
  }

  void SpecDiagnostics(const SpecReport& s) {
    if (s.diagnosticsDir.empty()) return;
    out_ += "<div class=\"diagnostics\">Diagnostics in <span class=\"mono\">";
    AppendTerminalText(out_, s.diagnosticsDir);
    out_ += "</span><ul>";
    for (const std::string& f : s.diagnosticsFiles) {
      // The link needs the joined path, while the visible text is the bare name within the
      // directory.
      out_ += fmt::format("<li><a href=\"{}\">",
                          Href((std::filesystem::path(s.diagnosticsDir) / f).string(), reportDir_));
      AppendTerminalText(out_, f);
      out_ += "</a></li>";
    }
    out_ += "</ul></div>\n";
  }

  void SpecCommands(int spec) {
    // The heading and the list are opened at the first match, so a spec without child processes
    // leaves no empty list behind.
    bool any = false;
    for (size_t i = 0; i < r_.commands.size(); ++i) {
      const CommandRecord& c = r_.commands[i];
      if (c.spec != spec) continue;
      if (!any) out_ += "<div class=\"muted\">Child processes</div><ul class=\"spec-cmds\">";
      any = true;
      // Numbers are positions in the whole run's list, so one spec may show #3 and #7. They match
      // the ids written by Commands.
      out_ += fmt::format("<li class=\"{}\"><a href=\"#cmd-{}\">#{}</a> <span class=\"mono\">",
                          c.ok ? "ok" : "bad", i + 1, i + 1);
      AppendTerminalText(out_, c.CommandLine());
      out_ += "</span> — ";
      AppendTerminalText(out_, c.exit);
      out_ += "</li>";
    }
    if (any) out_ += "</ul>\n";
  }

  void Commands() {
    out_ += fmt::format("<h2>Child processes ({})</h2>\n", r_.commands.size());
    // This list is not filtered by spec, so processes started outside any spec appear here too.
    for (size_t i = 0; i < r_.commands.size(); ++i) {
      const CommandRecord& c = r_.commands[i];
      out_ += fmt::format(
          "<details class=\"cmd {}\" id=\"cmd-{}\"><summary><span class=\"tag\">#{}</span> +{} s "
          "[{} s] ",
          c.ok ? "ok" : "fail", i + 1, i + 1, Seconds(c.start), Seconds(c.took));
      AppendTerminalText(out_, c.exit);
      out_ += " — <span class=\"mono\">";
      AppendTerminalText(out_, c.CommandLine());
      out_ += "</span></summary>\n<table><tr><th>command</th><td class=\"mono\">";
      AppendTerminalText(out_, c.CommandLine());
      out_ += "</td></tr><tr><th>directory</th><td class=\"mono\">";
      AppendTerminalText(out_, c.dir);
      out_ += fmt::format(
          "</td></tr><tr><th>started</th><td>{} UTC</td></tr><tr><th>duration</th><td>{} "
          "s</td></tr><tr><th>pid</th><td>{}</td></tr><tr><th>exit</th><td>",
          Wall(c.start), Seconds(c.took), c.pid);
      AppendTerminalText(out_, c.exit);
      out_ += "</td></tr></table>\n";
      // A process that printed nothing still gets an output block reading 0 bytes. One that wrote
      // only to standard error gets just that block.
      if (c.out.total > 0 || c.err.total == 0) AppendCapped(out_, c.out, "output");
      if (c.err.total > 0) AppendCapped(out_, c.err, "standard error");
      out_ += "</details>\n";
    }
  }

  // Percent of the timeline's width: the row labels, then the run to scale,
  // a sliver kept free on the right for the bars' edges.
  static constexpr double kLeft = 9;
  // The scale ends at 9 + 90.5 = 99.5 percent, so even a bar of minimum width starting there ends
  // at 99.58, inside the drawing.
  static constexpr double kWidth = 90.5;
  const SuiteReport& r_;
  const std::string& reportDir_;
  double total_ = 1;
  std::string out_;
};

}  // namespace

// The temporary Page lives until the end of the full expression, so the references it holds stay
// valid throughout Render.
std::string HtmlReport(const SuiteReport& r, const std::string& reportDir) {
  return Page(r, reportDir).Render();
}

}  // namespace spec::internal
