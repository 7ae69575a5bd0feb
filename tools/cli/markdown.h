// The agent's replies as a terminal shows them: CommonMark, parsed by
// libcmark, set as plain or coloured text that fits a width.
//
//   for (const std::string& line : RenderMarkdown("# Plan\n\n- **read** `a.cc`", 60, false)) ...
//   // "Plan", "====", "", "• read `a.cc`"
//
// Paragraphs are word-wrapped (a word longer than the width stands alone on
// its line); a line break the author typed is kept, as chat replies mean
// them. Headings stand on their own (underlined when plain, bold in
// colour), list items get "•" or their number with continuation lines
// indented under the text, quotes "│ ", code blocks are set apart by four
// spaces and never wrapped, links show their address after the text.
// Without colour no escape sequence is written: emphasis is shown as the
// bare words and inline code keeps its backticks. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrin::cli {

// The reply as lines without line ends, each at most `width` characters
// (counted in code points, escapes not counted) where words allow; width 0
// wraps nothing. With `color`, ANSI escapes set emphasis, code and headings
// apart.
std::vector<std::string> RenderMarkdown(std::string_view text, size_t width, bool color);

}  // namespace dovrin::cli
