/*
 * Exercises the plain functions behind session listing and message sending: finding a directory in
 * purpose text, ordering sessions, encoding a record, and building prompt text and delivery
 * fields. The calls take values built in the test, so no host or storage takes part. Encodings are
 * compared as whole strings, which fixes key order as well as content.
 */
#include "bridge/operations/sessions.h"

#include <gtest/gtest.h>

#include "bridge/operations/message.h"

namespace dovrin::bridge {
namespace {

using protocol::Session;

// The prefix must start the text, so a leading space gives an empty result. A closed bracket group
// at the end is cut once: "/srv/a [b] [1a2b3c4d]" keeps "[b]", and the unclosed "/srv/a [b" stays
// whole.
TEST(Sessions, CwdFromPurposeTable) {
  struct {
    std::string purpose;
    std::string want;
  } cases[] = {
      {"Dovrin Code workspace coordinator for /srv/app [1a2b3c4d]\n\ncontract...", "/srv/app"},
      {"Dovrin Code session for /srv/app", "/srv/app"},
      {" Dovrin Code session for /srv/app", ""},
      {" Dovrin Code workspace coordinator for /srv/app [1a2b3c4d]", ""},
      {"Dovrin Code workspace coordinator for /srv/a [b] [1a2b3c4d]", "/srv/a [b]"},
      {"Dovrin Code workspace coordinator for /srv/a [b", "/srv/a [b"},
      {"Dovrin Code session for   /srv//x/./y/  \nmore", "/srv/x/y"},
      {"Dovrin Code session for ", ""},
      {"Something else for /srv/app", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cwdFromPurpose(c.purpose), c.want) << c.purpose;
}

TEST(Sessions, SortPutsTheDirectoryFirstThenNewestStably) {
  auto at = [](int64_t sec) { return Time{sec, 0, 0}; };
  std::vector<Session> in = {
      {"a", "", "/x", "", "", {}, at(30), {}, {}}, {"b", "", "/w", "", "", {}, at(10), {}, {}},
      {"c", "", "/w/", "", "", {}, at(20), {}, {}}, {"d", "", "/x", "", "", {}, at(30), {}, {}},
      {"e", "", "/y", "", "", {}, at(40), {}, {}},
  };
  auto ids = [](const std::vector<Session>& v) {
    std::string s;
    for (const auto& x : v) s += x.ID;
    return s;
  };
  // "/w" and "/w/" count as one directory, so c (20) and b (10) lead. Then come e (40) and the tie
  // at 30, where a stays ahead of d as in the input.
  EXPECT_EQ(ids(sortSessions(in, "/w")), "cbead");
  EXPECT_EQ(ids(sortSessions(in, "")), "eadcb");
}

// Zero times are written out as year 1, while a context that was never set leaves no key.
TEST(Sessions, RecordEncodingKeepsTimestampsAndOmitsAbsentContext) {
  Session s;
  s.ID = "id";
  EXPECT_EQ(json::Encode(s),
            R"({"id":"id","chain_id":"","cwd":"","title":"","routing_key":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","last_message_at":"0001-01-01T00:00:00Z"})");
}

TEST(Message, SubmissionTextAndPromptContent) {
  attachmentmeta::Attachment a;
  a.Kind = "file";
  a.Category = "code";
  a.Path = "/w/main.go";
  attachmentmeta::Attachment d;
  d.Kind = "directory";
  d.Path = "/w/src";
  // A file is labelled by its category, a directory by its kind.
  EXPECT_EQ(submissionText("  hi  ", {a, d}), "hi\n[attached code] /w/main.go\n[attached directory] /w/src");
  EXPECT_EQ(submissionText(" ", {}), "");
  EXPECT_EQ(dovrinCodePromptContent("/w//", " do it "),
            "[User request]\ndo it\n\n[Dovrin Code context]\nWorkspace: /w\nFollow the Dovrin Code "
            "coding contract: inspect the real repository and scoped instructions, preserve "
            "unrelated changes, use tools and relevant skills, make focused root-cause edits, "
            "delegate parallel and context-heavy work to coordinated child chains (announcing "
            "their IDs and purposes), send brief progress updates as you work, verify the result, "
            "and report verified facts honestly.");
  EXPECT_EQ(json::Encode(dovrinCodeDeliveryFields(" s1 ")),
            R"({"chat_id":"s1","platform":"dovrin-code","platform_chat_id":"s1","target":"s1"})");
}

}  // namespace
}  // namespace dovrin::bridge
