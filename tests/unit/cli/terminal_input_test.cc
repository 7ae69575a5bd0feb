/*
 * Pins down how TerminalInput turns raw terminal bytes into keys, pastes and line breaks. Chunks
 * go through Feed in order on one object, because an escape sequence or a paste may begin in one
 * read and end in a later one. The table test compares the pieces gathered over a whole case,
 * while the second test checks what individual Feed calls return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/line_editor.h"

namespace dovrin::cli {
namespace {

using Piece = TerminalInput::Piece;

Piece Keys(std::string s) { return {Piece::kKeys, std::move(s)}; }
Piece Paste(std::string s) { return {Piece::kPaste, std::move(s)}; }
Piece Break() { return {Piece::kLineBreak, ""}; }

// Renders pieces as one line, so a failed comparison shows kinds and control bytes legibly. A
// carriage return, 0x0D, plus '@', 0x40, gives 'M' and prints as ^M.
std::string Show(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    const char* kind = p.kind == Piece::kKeys    ? "keys"
                       : p.kind == Piece::kPaste ? "paste"
                                                 : "break";
    out += std::string(kind) + "[";
    // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and be taken
    // for control characters.
    for (char c : p.text) {
      out +=
          static_cast<unsigned char>(c) < 0x20 ? "^" + std::string(1, c + '@') : std::string(1, c);
    }
    out += "] ";
  }
  return out;
}

// Each case feeds its chunks one after another, as reads from the terminal
// would bring them, and collects every piece.
TEST(TerminalInputTest, SplitsKeysPastesAndLineBreaks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Piece> want;
  };
  // ESC[200~ and ESC[201~ bracket a paste. The insert key, ESC[2~, shares its first three bytes
  // with the start marker, so only the fourth tells them apart. Inside a paste just the ESC byte
  // is dropped, so ESC[A leaves "[A".
  const std::vector<Case> cases = {
      {"plain keys", {"hello\r"}, {Keys("hello\r")}},
      {"two lines typed at once stay keys", {"one\rtwo\r"}, {Keys("one\rtwo\r")}},
      {"arrow keys pass", {"ab\033[D\033[A"}, {Keys("ab\033[D\033[A")}},
      {"insert key is not a paste", {"\033[2~x"}, {Keys("\033[2~x")}},
      {"meta key passes", {"\033b"}, {Keys("\033b")}},
      {"alt-enter with CR", {"a\033\rb"}, {Keys("a"), Break(), Keys("b")}},
      {"alt-enter with LF", {"a\033\n"}, {Keys("a"), Break()}},
      {"escape held until the next byte", {"a\033", "\r"}, {Keys("a"), Break()}},
      {"paste keeps indentation, CR becomes a line break",
       {"\033[200~def f():\r    return 1\033[201~\r"},
       {Paste("def f():\n    return 1"), Keys("\r")}},
      {"CR LF and LF are one line break each",
       {"\033[200~a\r\nb\nc\r\rd\033[201~"},
       {Paste("a\nb\nc\n\nd")}},
      {"nothing pasted is a key: Enter, ESC, Ctrl-C, Ctrl-D",
       {"\033[200~x\033[A\x03\x04\ty\033[201~"},
       {Paste("x[A\ty")}},
      {"paste over several reads, markers cut anywhere",
       {"\033[2", "00~ab", "c\033[20", "1~z"},
       {Paste("abc"), Keys("z")}},
      {"a false start of the end marker is pasted",
       {"\033[200~a\033[20", "x\033[201~"},
       {Paste("a[20x")}},
      {"UTF-8 in a paste", {"\033[200~café ☕\033[201~"}, {Paste("café ☕")}},
      {"empty paste", {"\033[200~\033[201~"}, {Paste("")}},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps a held escape or open paste from leaking into the next.
    TerminalInput in;
    std::vector<Piece> got;
    for (const auto& chunk : c.chunks) {
      for (auto& p : in.Feed(chunk)) {
        // Keys of consecutive reads join, as the editor sees them.
        if (!got.empty() && got.back().kind == Piece::kKeys && p.kind == Piece::kKeys) {
          // Only keys are merged, so a paste delivered in two pieces would still fail its case.
          got.back().text += p.text;
        } else {
          got.push_back(std::move(p));
        }
      }
    }
    EXPECT_EQ(Show(got), Show(c.want)) << c.name;
  }
}

// A paste not yet ended gives nothing; the keys after it wait for its end.
TEST(TerminalInputTest, APasteIsWholeOnlyAtItsEnd) {
  TerminalInput in;
  EXPECT_TRUE(in.Feed("\033[200~line one\r").empty());
  EXPECT_TRUE(in.Feed("line two\r").empty());
  // The marker arrives alone and releases the text of both earlier reads, including the line break
  // from the final CR.
  auto got = in.Feed("\033[201~");
  // Stops the test here on a wrong count, before got[0] could index an empty vector.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Paste("line one\nline two\n"));
  // The same object must be back to reading keys once the paste has ended.
  EXPECT_EQ(Show(in.Feed("x")), Show({Keys("x")}));
}

}  // namespace
}  // namespace dovrin::cli
