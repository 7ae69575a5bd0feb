/*
 * Checks how ParseAttachPaths splits an argument line into paths, comparing whole lists for good
 * input and expecting an error for an unclosed quote.
 */
#include "cli/chat.h"

#include <gtest/gtest.h>

namespace dovrin::cli {
namespace {

// Quoted and bare pieces that touch form one path, so 'it''s' gives its. Empty quotes yield one
// empty path, while empty input yields none.
TEST(ParseAttachPaths, QuotesAndEscapedSpaces) {
  struct {
    const char* args;
    std::vector<std::string> want;
  } cases[] = {
      {"a.txt", {"a.txt"}},
      {"  a.txt \t b.txt ", {"a.txt", "b.txt"}},
      {"'a b.txt' c", {"a b.txt", "c"}},
      {"\"a b.txt\"", {"a b.txt"}},
      {"a\\ b.txt", {"a b.txt"}},
      {"\"say \\\"hi\\\".txt\"", {"say \"hi\".txt"}},
      {"'it''s'", {"its"}},
      {"pre'fix 'post", {"prefix post"}},
      {"~/notes.md", {"~/notes.md"}},  // expanded by the chat, not here
      {"''", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseAttachPaths(c.args);
    ASSERT_TRUE(got) << c.args << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.args;
  }
  for (const char* bad : {"'open", "\"open", "a 'b"}) {
    EXPECT_FALSE(ParseAttachPaths(bad)) << bad;
  }
}

}  // namespace
}  // namespace dovrin::cli
