// Text for the HTML report: markup escaping, and child output rendered the
// way a terminal shows it (colours) while never able to add markup. Only
// pkg/spec includes it; its tests pin the escaping.
#pragma once

#include <string>
#include <string_view>

namespace spec::internal {

// & < > " ' as entities; everything else as is (for attribute values and
// texts the suite itself wrote).
std::string HtmlEscape(std::string_view s);
void AppendHtmlEscaped(std::string& out, std::string_view s);

// Child output for a <pre>: markup escaped; SGR colour sequences become
// <span style> (16, 256 and truecolour; bold, dim, italic, underline); other
// escape sequences are dropped; line feeds and tabs kept, CRLF read as LF;
// other control bytes and invalid UTF-8 bytes shown as a visible \xNN.
std::string TerminalText(std::string_view s);
void AppendTerminalText(std::string& out, std::string_view s);

}  // namespace spec::internal
