/*
 * Checks how RenderMarkdown turns Markdown text into terminal lines, first as a table of plain
 * renderings and then with escape sequences switched on. Wrapping is measured in what a terminal
 * shows, so the coloured case strips its lines with Visible before counting and the wide-character
 * case counts columns. The last test follows one reply through ConversationView, where the label
 * takes columns away from the text.
 */
#include "cli/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/conversation_view.h"
#include "kit/json_text.h"
#include "support/text.h"

namespace dovrin::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The characters a terminal shows: escape sequences taken out.
std::string Visible(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Skips from the escape character up to the next m and lets the loop's own increment step over
    // that m: in "\033[1mhi" the index goes from 0 to 3, then on to 4, the h. An escape without an
    // m swallows the rest of the text.
    if (s[i] == '\033') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(MarkdownTest, BlocksAndInlinesPlain) {
  struct Case {
    std::string name, text;
    // Zero turns wrapping off; a word longer than the width gets a line of its own, uncut.
    size_t width;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain text", "hello", 80, {"hello"}},
           {"the author's line breaks are kept", "one\ntwo", 80, {"one", "two"}},
           {"paragraphs apart", "one\n\ntwo", 80, {"one", "", "two"}},
           {"wrapped at spaces",
            "the quick brown fox jumps over the lazy dog",
            16,
            {"the quick brown", "fox jumps over", "the lazy dog"}},
           {"a long word stands alone",
            "see averyveryverylongword here",
            10,
            {"see", "averyveryverylongword", "here"}},
           {"no width: not wrapped",
            "the quick brown fox jumps over the lazy dog",
            0,
            {"the quick brown fox jumps over the lazy dog"}},
           {"headings",
            "# Plan\n\n## Steps\n\n### Detail",
            80,
            {"Plan", "====", "", "Steps", "-----", "", "Detail"}},
           {"emphasis as bare words", "a *b* **c** _d_", 80, {"a b c d"}},
           {"inline code keeps backticks", "run `make test` now", 80, {"run `make test` now"}},
           {"links show their address",
            "see [the docs](http://h/docs) and <http://h/x>",
            80,
            {"see the docs (http://h/docs) and http://h/x"}},
           {"image", "![diagram](d.png)", 80, {"[image: diagram] (d.png)"}},
           {"bullets", "- one\n- two", 80, {"• one", "• two"}},
           {"numbers aligned", "8. a\n9. b\n10. c", 80, {" 8. a", " 9. b", "10. c"}},
           {"item text wrapped under itself",
            "- alpha beta gamma delta",
            12,
            {"• alpha beta", "  gamma", "  delta"}},
           {"nested lists", "- a\n  - b\n  - c\n- d", 80, {"• a", "  • b", "  • c", "• d"}},
           {"loose list", "- a\n\n- b", 80, {"• a", "", "• b"}},
           {"code block set apart, never wrapped",
            "text\n\n```cpp\nint main() { return 0; }  // a long line\n```",
            12,
            {"text", "", "    int main() { return 0; }  // a long line"}},
           {"indented code", "    x = 1\n    y = 2", 80, {"    x = 1", "    y = 2"}},
           {"quote", "> quoted words here", 80, {"│ quoted words here"}},
           {"quote wrapped", "> one two three", 9, {"│ one two", "│ three"}},
           {"rule", "a\n\n---\n\nb", 10, {"a", "", "──────────", "", "b"}},
           {"empty", "", 80, {}},
       }) {
    // The match covers number and order of lines, so empty text must give no lines at all rather
    // than one blank one. Wrapping counts the marks too: at width 9 the quote bar, its space and
    // "one two" make exactly 9.
    EXPECT_THAT(RenderMarkdown(c.text, c.width, false), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(MarkdownTest, ColourSetsStylesApartAndPlainHasNoEscapes) {
  const std::string text = "# Title\n\nsome *soft* and **loud** `code` [link](http://h)";
  // In colour a heading is told by its style, so the row of = that plain output puts under it is
  // gone.
  EXPECT_THAT(RenderMarkdown(text, 80, true),
              ElementsAre("\033[1;4mTitle\033[0m", "",
                          "some \033[3msoft\033[0m and \033[1mloud\033[0m \033[36mcode\033[0m "
                          "\033[4mlink\033[0m \033[2m(http://h)\033[0m"));
  for (const auto& l : RenderMarkdown(text, 80, false)) {
    EXPECT_EQ(l.find('\033'), std::string::npos) << l;
  }
  // Widths count what is visible, not the escapes.
  for (const auto& l : RenderMarkdown("**bold words** that *wrap* at a narrow width", 14, true)) {
    EXPECT_LE(RuneCount(Visible(l)), 14u) << l;
  }
}

TEST(MarkdownTest, EveryWidthKeepsEveryWord) {
  const std::string text =
      "The retry test fails because the **ledger** mock answers before the timer fires; "
      "see `ledger_test.cc` and the [notes](https://example.invalid/notes). Steps:\n\n"
      "1. make the clock a parameter of `Retry` so the test can drive it\n"
      "2. advance it past the deadline and check that exactly one retry is made\n";
  for (size_t width : {60u, 120u, 220u}) {
    // Lines are joined with a space so that phrases can be looked up in the whole output. At width
    // 60 the second item fills 58 columns up to "one", so "retry is made" moves down as a whole
    // and is still found.
    std::string words;
    for (const auto& l : RenderMarkdown(text, width, false)) {
      EXPECT_LE(RuneCount(l), width) << l;
      words += l + " ";
    }
    for (const char* w : {"ledger", "`ledger_test.cc`", "(https://example.invalid/notes).",
                          "1. make", "2. advance", "retry is made"}) {
      EXPECT_NE(words.find(w), std::string::npos) << width << ": " << w << "\n" << words;
    }
  }
}

// Wide characters take two columns: words of them wrap at the width the
// terminal gives them, not at their count.
TEST(MarkdownTest, WideCharactersWrapByTheColumnsTheyTake) {
  const std::string word = "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97";  // 中文字: 6 columns
  std::string text;
  for (int i = 0; i < 6; ++i) text += word + " ";
  // Two words take 6 + 1 + 6 = 13 of the 14 columns, so the six fill three lines and "ok" is left
  // for a fourth. Counted by characters, three words would take 11 and the text would need two
  // lines.
  const auto lines = RenderMarkdown(text + "**ok**", 14, false);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_LE(DisplayWidth(l), 14u) << l;
  EXPECT_EQ(lines[0], word + " " + word);
  EXPECT_EQ(lines[3], "ok");
}

TEST(MarkdownTest, TheChatWrapsRepliesBesideTheirLabel) {
  protocol::Node node;
  node.Role = "assistant";
  node.NodeType = "message";
  node.Content =
      testkit::J(R"({"text":"the quick brown fox jumps over the lazy dog **twice**"})").as_object();
  // The label "    agent › " takes 12 of the 36 columns, leaving 24: "the quick brown fox" is 19
  // and with " jumps" would be 25.
  ConversationView view("/w", false, 36);
  EXPECT_EQ(view.Node(node),
            "    agent › the quick brown fox\n"
            "            jumps over the lazy dog\n"
            "            twice\n");
  // Unwrapped and unrendered where no width is given only the markup goes.
  EXPECT_EQ(ConversationView("/w", false).Node(node),
            "    agent › the quick brown fox jumps over the lazy dog twice\n");
}

}  // namespace
}  // namespace dovrin::cli
