#include "pkg/spec/internal/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/proc/proc.h"
#include "pkg/spec/diagnostics.h"
#include "pkg/spec/runner.h"
#include "pkg/spec/spec.h"
#include "pkg/spec/testing/run_tree.h"
#include "pkg/spec/wait.h"
#include "test/support/files.h"

namespace spec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(TerminalText, EscapesMarkupRendersColoursAndShowsBadBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "hello\tworld\n", "hello\tworld\n"},
      {"markup", "<script>alert('x')</script> & \"q\"",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"},
      {"closing tags", "</div></pre></details>", "&lt;/div&gt;&lt;/pre&gt;&lt;/details&gt;"},
      {"colour and reset", "\x1b[1;31mFAIL\x1b[0m ok",
       "<span style=\"color:#cd3131;font-weight:bold;\">FAIL</span> ok"},
      {"colour left open is closed", "\x1b[32mgreen",
       "<span style=\"color:#0dbc79;\">green</span>"},
      {"256 colours", "\x1b[38;5;196mx\x1b[m", "<span style=\"color:#ff0000;\">x</span>"},
      {"other escapes dropped", "a\x1b[2K\x1b[1Gb", "ab"},
      {"torn escape shown", "a\x1b[12", "a<span class=\"ctl\">\\x1b</span>[12"},
      {"control bytes", std::string("a\x01\x7f\0b", 5),
       "a<span class=\"ctl\">\\x01</span><span class=\"ctl\">\\x7f</span><span "
       "class=\"ctl\">\\x00</span>b"},
      {"CRLF and a lone CR", "a\r\nb\rc", "a\nb<span class=\"ctl\">\\x0d</span>c"},
      {"valid UTF-8 kept", "h\xc3\xa9 \xe2\x9c\x93", "h\xc3\xa9 \xe2\x9c\x93"},
      {"invalid UTF-8", "\xff\xc3(\xed\xa0\x80",
       "<span class=\"ctl\">\\xff</span><span class=\"ctl\">\\xc3</span>(<span "
       "class=\"ctl\">\\xed</span><span class=\"ctl\">\\xa0</span><span "
       "class=\"ctl\">\\x80</span>"},
      {"markup inside colour", "\x1b[31m<b>\x1b[0m",
       "<span style=\"color:#cd3131;\">&lt;b&gt;</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::TerminalText(c.in), c.want);
  }
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// What a hostile child prints: markup, a script, closing tags, control bytes,
// invalid UTF-8 and colours.
const char kHostile[] =
    "printf '<script>document.title=\"pwned\"</script></div></details></pre>"
    "<img src=x onerror=\"document.title=1\">\\001\\033[31mred\\033[0m\\377\\n'";

// A failing run: a spec with steps, a wait, hostile output and a big output,
// then a skipped spec; the page goes to `html`.
testing::Ran FailingRun(const fs::path& html, const fs::path& diagDir) {
  Options o;
  o.htmlReport = html.string();
  o.diagnosticsDir = diagDir.string();
  SetDiagnosticsCollector([](const std::string& dir) {
    std::ofstream(fs::path(dir) / "index.txt") << "# file\texit\tseconds\tcommand\n";
    std::ofstream(fs::path(dir) / "events \"#1\".txt") << "no events\n";
    return std::vector<std::string>{"index.txt", "events \"#1\".txt"};
  });
  auto ran = testing::RunTree(
      {TopLevel{"controller", true,
                [] {
                  BeforeAll([] { (void)proc::Run({"true", {"true"}}, proc::Capture::kDiscard); });
                  It("passes <quietly>", [] {
                    By("listing");
                    (void)proc::Run({"sh", {"sh", "-c", "echo fine"}}, proc::Capture::kCombined);
                  });
                  It("fails loudly", [] {
                    By("printing hostile output");
                    (void)proc::Run({"sh", {"sh", "-c", kHostile}}, proc::Capture::kCombined);
                    FixedWait(10ms, "before looking");
                    By("printing a lot");
                    (void)proc::Run({"sh", {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}},
                                    proc::Capture::kSeparate);
                    (void)proc::Run({"sh", {"sh", "-c", "echo oops >&2; exit 4"}},
                                    proc::Capture::kSeparate);
                    Fail("expected <ready>, got \x01 not ready", std::source_location::current());
                  });
                  It("is skipped after it", [] {});
                }}},
      o);
  SetDiagnosticsCollector(nullptr);
  return ran;
}

class HtmlReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/htmltest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HtmlReportTest, PageHoldsTheRunAndNothingFromOutsideOrFromOutputs) {
  fs::path html = dir_ / "report.html";
  testing::Ran ran = FailingRun(html, dir_ / "diag");
  ASSERT_EQ(ran.report.commands.size(), 5u);
  std::string page = test_support::ReadFile(html);

  // Self-contained: no URL that would load anything.
  EXPECT_FALSE(RE2::PartialMatch(page, R"((src|href)\s*=\s*"(https?:|//))"));
  EXPECT_THAT(page, HasSubstr("default-src 'none'"));
  // Exactly our own script and markup survive; output is text.
  EXPECT_EQ(Count(page, "<script"), 1);
  EXPECT_EQ(Count(page, "<img"), 0);
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;document.title=&quot;pwned&quot;&lt;/script&gt;"));
  // One bar per command, one collapsed entry per command, the failed spec open.
  EXPECT_EQ(Count(page, "<rect class=\"cmdbar"), 5);
  EXPECT_EQ(Count(page, "<details class=\"cmd "), 5);
  EXPECT_THAT(page, HasSubstr("<details class=\"spec failed\" id=\"spec-1\" open>"));
  EXPECT_THAT(page, HasSubstr("<details class=\"spec passed\" id=\"spec-0\">"));
  EXPECT_EQ(Count(page, "<rect class=\"wait fixed\""), 1);
  EXPECT_THAT(page, HasSubstr("waiting 10ms before looking"));
  // The big output is capped, with the cap stated; stderr shown apart.
  EXPECT_THAT(page, HasSubstr("[291808 bytes left out here: the page keeps the first 2048 and the "
                              "last 6144 bytes of each output]"));
  EXPECT_THAT(page, HasSubstr("standard error (5 bytes)"));
  EXPECT_THAT(page, HasSubstr("exit status 4"));
  // The fixed wait is named in its spec's step table, between the steps around it.
  EXPECT_TRUE(RE2::PartialMatch(
      page, R"(printing hostile output</td></tr>\n<tr class="wait"><td class="mono">[^<]+</td>)"
            R"(<td>waiting 10ms before looking \([0-9.]+ s\)</td></tr>\n<tr><td class="mono">)"
            R"([^<]+</td><td>printing a lot)"))
      << page;
  // A legend names every kind of mark, the hatched fixed wait among them.
  EXPECT_THAT(page, HasSubstr("<path class=\"wait fixed\" d=\"M0 0h16v10H0z\"/></svg>fixed wait "
                              "(sleep)</span>"));
  EXPECT_THAT(page, HasSubstr("first failure</span></div>"));
  // Diagnostics linked relative to the page, names encoded.
  EXPECT_THAT(page, HasSubstr("href=\"diag/02-controller-fails-loudly/events%20%22%231%22.txt\""));
}

TEST_F(HtmlReportTest, FailureBlockAndJUnitNameTheDiagnostics) {
  fs::path html = dir_ / "report.html";
  testing::Ran ran = FailingRun(html, dir_ / "diag");
  const SpecReport& failed = ran.report.specs[1];
  std::string dir = (dir_ / "diag" / "02-controller-fails-loudly").string();
  EXPECT_EQ(failed.diagnosticsDir, dir);
  EXPECT_THAT(ran.console, HasSubstr("  Diagnostics: " + dir + "\n"));
  EXPECT_TRUE(ran.report.specs[0].diagnosticsDir.empty());
  EXPECT_TRUE(fs::exists(fs::path(dir) / "index.txt"));
}

TEST(DiagnosticsDirName, NumbersAndSlugs) {
  EXPECT_EQ(DiagnosticsDirName(3, "controller Operator E2E Tests Should be able to deploy"),
            "03-controller-operator-e2e-tests-should-be-able-to-deploy");
  EXPECT_EQ(DiagnosticsDirName(12, "  ../../etc/passwd  "), "12-etc-passwd");
  EXPECT_EQ(DiagnosticsDirName(1, "\xc3\xa9\xc3\xa9"), "01-spec");
  EXPECT_EQ(DiagnosticsDirName(1, std::string(200, 'a')).size(), 3u + 80u);
}

// ---- In a real browser ----

struct Browser {
  int status = -1;
  std::string dom;
  std::string log;
};

// Headless Chromium on `page` in a window `width` pixels wide: the DOM after
// scripts ran, and its log, which carries the console's messages. Each run
// gets a profile of its own under `scratch`.
Browser Chromium(const fs::path& page, const fs::path& scratch, int width = 1280) {
  fs::path profile = scratch / fmt::format("profile-{}", width);
  fs::create_directories(profile);
  proc::Result r =
      proc::Run({"chromium",
                 {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-first-run", "--user-data-dir=" + profile.string(),
                  "--enable-logging=stderr", "--v=0", fmt::format("--window-size={},900", width),
                  "--virtual-time-budget=2000", "--dump-dom", "file://" + page.string()}},
                proc::Capture::kSeparate, 60s);
  return {r.error ? 1 : 0, r.out, r.stderrText};
}

// The page at `html` with the test's own probe script added before </body>,
// written beside it; the probe is the test's, not the page's.
fs::path WithProbe(const fs::path& html, const std::string& probe) {
  std::string page = test_support::ReadFile(html);
  page.insert(page.rfind("</body>"), probe);
  fs::path probed = html.parent_path() / "probed.html";
  std::ofstream(probed, std::ios::binary) << page;
  return probed;
}

// Console messages as Chromium logs them: "CONSOLE(12)" or "Uncaught".
std::vector<std::string> ConsoleErrors(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

TEST_F(HtmlReportTest, RendersInChromiumWithoutErrorsAndOutputStaysText) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/bootstrap installs chromium";
  fs::path html = dir_ / "report.html";
  FailingRun(html, dir_ / "diag");

  // The page as written, plus one probe that flips the filter and reads what
  // the browser made of it.
  std::string probe =
      "<script>window.addEventListener('load',function(){"
      "var box=document.getElementById('failures-only');box.checked=true;"
      "box.dispatchEvent(new Event('change'));"
      "var shown=function(sel){return Array.prototype.filter.call(document.querySelectorAll(sel),"
      "function(e){return e.offsetParent!==null;}).length;};"
      "document.body.setAttribute('data-probe',"
      "[document.title,document.querySelectorAll('rect.cmdbar').length,"
      "document.querySelectorAll('script').length,document.querySelectorAll('img').length,"
      "shown('details.spec'),shown('details.cmd'),"
      "document.querySelector('details.spec.failed').open].join('|'));});</script>";
  fs::path probed = WithProbe(html, probe);

  Browser plain = Chromium(html, dir_);
  ASSERT_EQ(plain.status, 0) << plain.log;
  EXPECT_THAT(ConsoleErrors(plain.log), ::testing::IsEmpty()) << plain.log;
  EXPECT_THAT(plain.dom, HasSubstr("<title>synthetic suite — failed</title>"));
  EXPECT_THAT(plain.dom, HasSubstr("&lt;/div&gt;&lt;/details&gt;&lt;/pre&gt;"));
  EXPECT_THAT(plain.dom, HasSubstr("<span class=\"ctl\">\\x01</span>"));
  EXPECT_THAT(plain.dom, HasSubstr("<span class=\"ctl\">\\xff</span>"));

  Browser probedRun = Chromium(probed, dir_);
  ASSERT_EQ(probedRun.status, 0) << probedRun.log;
  std::string probeValue;
  ASSERT_TRUE(RE2::PartialMatch(probedRun.dom, "data-probe=\"([^\"]*)\"", &probeValue))
      << probedRun.dom.substr(0, 2000);
  // title untouched | one bar per command | our script and the probe | no img |
  // with the filter: the failed spec alone, the two failed commands | failed spec open
  EXPECT_EQ(probeValue, "synthetic suite — failed|5|2|0|1|1|true");
}

// The timeline as a browser lays it out at two widths: it fills its box to
// the right edge, and every tick label is inside it, whole.
TEST_F(HtmlReportTest, TimelineFillsItsWidthAndKeepsEveryTickLabelWhole) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/bootstrap installs chromium";
  fs::path html = dir_ / "report.html";
  FailingRun(html, dir_ / "diag");
  // svg width | the rightmost bar's right edge | axis labels sticking out of the svg.
  std::string probe =
      "<script>window.addEventListener('load',function(){"
      "var svg=document.querySelector('#timeline svg').getBoundingClientRect();"
      "var right=0;document.querySelectorAll('#timeline rect').forEach(function(r){"
      "right=Math.max(right,r.getBoundingClientRect().right);});"
      "var out=0;document.querySelectorAll('#timeline text').forEach(function(t){"
      "var b=t.getBoundingClientRect();if(b.left<svg.left-0.5||b.right>svg.right+0.5)out++;});"
      "document.body.setAttribute('data-probe',[Math.round(svg.width),"
      "Math.round((right-svg.left)/svg.width*100),out].join('|'));});</script>";
  fs::path probed = WithProbe(html, probe);
  for (int width : {1100, 1900}) {
    SCOPED_TRACE(width);
    Browser b = Chromium(probed, dir_, width);
    ASSERT_EQ(b.status, 0) << b.log;
    std::string svgWidth, rightPercent, outside;
    ASSERT_TRUE(RE2::PartialMatch(b.dom, R"re(data-probe="(\d+)\|(\d+)\|(\d+)")re", &svgWidth,
                                  &rightPercent, &outside))
        << b.dom.substr(0, 2000);
    // The page's margins take a little; the rest is the timeline's.
    EXPECT_GT(std::stoi(svgWidth), width - 80);
    EXPECT_GE(std::stoi(rightPercent), 98);
    EXPECT_EQ(outside, "0");
  }
}

}  // namespace
}  // namespace spec
