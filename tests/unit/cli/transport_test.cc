/*
 * Checks how bytes are cut into lines, how socket addresses are taken apart and how JSON messages
 * are told apart as answers, events or errors. The splitter tests rely on one order of calls: Feed
 * a chunk, drain Next until it gives nothing, and call Finish after the last chunk. The cases are
 * mostly tables, and a row's name or input is streamed into the failure message so that a failure
 * points at its row.
 */
#include "cli/transport.h"

#include <gtest/gtest.h>

#include "cli/format.h"

namespace dovrin::cli {
namespace {

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::optional<std::string> rest;  // what Finish gives at end of stream
};

TEST(LineSplitterTest, SplitsChunksIntoLines) {
  std::string many;
  std::vector<std::string> many_lines;
  for (int i = 0; i < 300; ++i) {
    many += "line" + std::to_string(i) + "\n";
    many_lines.push_back("line" + std::to_string(i));
  }
  std::vector<std::string> bytewise;
  for (char c : many) bytewise.push_back(std::string(1, c));

  // A CR is dropped only before an LF or at the end of the stream: "a\r\nb" gives the line "a" and
  // the rest "b", while "a\rb\n" keeps its CR. An empty rest is nullopt, not an empty string.
  const std::vector<SplitCase> cases = {
      {"two lines", {"a\nb\n"}, {"a", "b"}, std::nullopt},
      {"crlf and unterminated rest", {"a\r\nb"}, {"a"}, "b"},
      {"line across chunks", {"ab", "c\n", "\n"}, {"abc", ""}, std::nullopt},
      {"cr and lf in different chunks", {"x\r", "\ny\n"}, {"x", "y"}, std::nullopt},
      {"cr inside a line stays", {"a\rb\n"}, {"a\rb"}, std::nullopt},
      {"rest with a trailing cr", {"tail\r"}, {}, "tail"},
      {"nothing", {""}, {}, std::nullopt},
      {"empty lines", {"\n\r\n\n"}, {"", "", ""}, std::nullopt},
      {"many lines in one chunk", {many}, many_lines, std::nullopt},
      {"many lines byte by byte", bytewise, many_lines, std::nullopt},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      s.Feed(chunk);
      while (auto line = s.Next()) got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(s.Finish(), c.rest) << c.name;
    EXPECT_FALSE(s.overflowed()) << c.name;
  }
}

TEST(LineSplitterTest, LineOverTheLimitStopsTheStream) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // taken before the overflow
  };
  // With a limit of 4, "abcdef" overflows and the later "ok" is never delivered. "abc" followed by
  // "de" makes five bytes and overflows before an LF arrives. "abcd" fits, because the LF isn't
  // counted.
  for (const auto& c : std::vector<Case>{
           {"complete long line", {"abcdef\n", "ok\n"}, {}},
           {"long partial line", {"abc\nabc", "de"}, {"abc"}},
           {"at the limit is fine", {"abcd\n", "abcde\n"}, {"abcd"}},
       }) {
    LineSplitter s(4);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      s.Feed(chunk);
      while (auto line = s.Next()) got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_TRUE(s.overflowed()) << c.name;
    // The bytes left after an overflow aren't handed out as a rest, so a cut line can't pass for a
    // whole one.
    EXPECT_EQ(s.Finish(), std::nullopt) << c.name;
  }
}

TEST(EndpointTest, ParsesUnixAndTCPForms) {
  struct Case {
    std::string text;
    bool ok;
    bool tcp;
    std::string path, host, port;
  };
  for (const auto& c : std::vector<Case>{
           {"/run/x.sock", true, false, "/run/x.sock", "", ""},
           {"rel/x.sock", true, false, "rel/x.sock", "", ""},
           {"TCP://h:1", true, false, "TCP://h:1", "", ""},
           {"tcp://127.0.0.1:9000", true, true, "", "127.0.0.1", "9000"},
           {"tcp://[::1]:7", true, true, "", "::1", "7"},
           {"tcp://localhost:80/", true, true, "", "localhost", "80"},
           {"", false, false, "", "", ""},
           {"tcp://", false, false, "", "", ""},
           {"tcp://host", false, false, "", "", ""},
           {"tcp://[::1]", false, false, "", "", ""},
           {"tcp://[::1", false, false, "", "", ""},
           {"tcp://:80", false, false, "", "", ""},
           {"tcp://h:x", false, false, "", "", ""},
           {"tcp://h:", false, false, "", "", ""},
       }) {
    auto ep = ParseEndpoint(c.text);
    // An ASSERT, because ep is dereferenced below; a mismatch ends the whole test.
    ASSERT_EQ(ep.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(ep->tcp, c.tcp) << c.text;
    EXPECT_EQ(ep->path, c.path) << c.text;
    EXPECT_EQ(ep->host, c.host) << c.text;
    EXPECT_EQ(ep->port, c.port) << c.text;
  }
}

TEST(IncomingTest, TellsAnswersEventsAndErrorsApart) {
  auto answer = ParseIncoming(R"({"id":"3","result":{"b":1,"a":2}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, "3");
  EXPECT_FALSE(answer->IsEvent());
  EXPECT_FALSE(answer->error);
  // Members keep their order of arrival, b before a.
  EXPECT_EQ(CompactJSON(answer->result), R"({"b":1,"a":2})");

  auto event = ParseIncoming(R"({"event":"node.appended","data":{"id":"n1"}})");
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->IsEvent());
  EXPECT_EQ(event->event, "node.appended");
  EXPECT_EQ(CompactJSON(event->data), R"({"id":"n1"})");

  auto failed = ParseIncoming(R"({"error":{"code":"invalid_json","message":"bad"}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->id, "");
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, "invalid_json");
  EXPECT_EQ(failed->error->message, "bad");

  // Valid JSON that isn't an object is refused just like text that doesn't parse.
  for (const char* bad : {"", "[1]", "nope", "\"text\""}) {
    EXPECT_FALSE(ParseIncoming(bad)) << bad;
  }
}

}  // namespace
}  // namespace dovrin::cli
