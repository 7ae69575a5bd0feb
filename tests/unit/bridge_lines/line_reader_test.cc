#include "bridge/server/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dovrin::bridge {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
};

// Feeds the stream `chunk` bytes at a time, then ends it, the way the server
// reads a connection.
Outcome Feed(const std::string& stream, size_t chunk, size_t initial, size_t max_line) {
  LineReader reader(initial, max_line);
  Outcome out;
  size_t off = 0;
  for (;;) {
    while (auto line = reader.Next()) out.lines.emplace_back(*line);
    std::span<char> space = reader.Space();
    if (space.empty()) {
      out.too_long = true;
      return out;
    }
    size_t n = std::min({chunk, space.size(), stream.size() - off});
    if (n == 0) {
      if (auto last = reader.Rest()) out.lines.emplace_back(*last);
      return out;
    }
    std::memcpy(space.data(), stream.data() + off, n);
    off += n;
    reader.Commit(n);
  }
}

TEST(LineReader, CutsLinesWhateverTheChunking) {
  struct Case {
    std::string name, stream;
    std::vector<std::string> lines;
    bool too_long;
  };
  const std::string long_line(40, 'x');
  const std::vector<Case> cases = {
      {"lf", "a\nbb\n", {"a", "bb"}, false},
      {"crlf", "a\r\nbb\r\n", {"a", "bb"}, false},
      {"last line without lf", "a\nlast", {"a", "last"}, false},
      {"last line with cr only", "a\nlast\r", {"a", "last"}, false},
      {"empty lines kept", "\n\r\nz\n", {"", "", "z"}, false},
      {"inner cr kept", "a\rb\n", {"a\rb"}, false},
      {"grows past the first buffer", long_line + "\nok\n", {long_line, "ok"}, false},
      {"exactly the limit without lf is too long", std::string(64, 'y'), {}, true},
      {"lines before a too long one still come", "a\n" + std::string(80, 'y') + "\n", {"a"}, true},
      {"nothing", "", {}, false},
      {"long lines between short ones", "a\n" + long_line + "\nb\n" + long_line + "\n" + long_line,
       {"a", long_line, "b", long_line, long_line}, false},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1u, 3u, 7u, 1000u}) {
      Outcome got = Feed(c.stream, chunk, /*initial=*/4, /*max_line=*/64);
      EXPECT_EQ(got.lines, c.lines) << c.name << " chunk " << chunk;
      EXPECT_EQ(got.too_long, c.too_long) << c.name << " chunk " << chunk;
    }
  }
}

// A buffer grown for a long line goes back to its first size once every line
// in it is read, not while part of a line waits in it.
TEST(LineReader, GivesBackAGrownBufferOnceItsLinesAreRead) {
  const std::string long_line(40, 'x');
  struct Case {
    std::string name, stream;
    bool given_back;  // the buffer is of its first size once the lines are taken
  } cases[] = {
      {"nothing left", long_line + "\n", true},
      {"part of a line left", long_line + "\nab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(4, 64);
    size_t off = 0;
    std::vector<std::string> lines;
    while (off < c.stream.size()) {
      std::span<char> space = reader.Space();
      ASSERT_FALSE(space.empty());
      size_t n = std::min(space.size(), c.stream.size() - off);
      std::memcpy(space.data(), c.stream.data() + off, n);
      off += n;
      reader.Commit(n);
      while (auto line = reader.Next()) lines.emplace_back(*line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{long_line});
    // Released only when nothing unread is left; the part of a line that
    // waits survives it.
    EXPECT_EQ(reader.Release() == 0, c.given_back);
    EXPECT_EQ(reader.Space().size() <= 4, c.given_back);
    if (!c.given_back) {
      EXPECT_EQ(reader.Rest(), "ab");
    }
  }
}

}  // namespace
}  // namespace dovrin::bridge
