/*
 * Tests how a session title is built, shortened and recognised as a default. A title joins a
 * project name, taken from the working directory, to a detail with " · ". The detail is the first
 * useful line of the message, or else an attachment name, or else the short session id. The parts
 * are tested alone first, then whole titles, then the check for defaults, which has to agree with
 * what the builders produce.
 */
#include "bridge/operations/titles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrin::bridge {
namespace {

using attachmentmeta::Attachment;

const char* kShop = "/home/ana/shop";
// The first eight characters, 1a2b3c4d, are the detail expected wherever a title falls back to the
// id.
const char* kID = "1a2b3c4d-9f0e-4c1d-8b7a-0123456789ab";

// Takes a string rather than a char so that a multi-byte character can be repeated. A count of
// zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Attachment named(std::string name, std::string path) {
  Attachment a;
  a.Name = std::move(name);
  a.Path = std::move(path);
  return a;
}

TEST(SessionTitle, Parts) {
  struct Case {
    const char* dir;
    const char* project;
  } projects[] = {
      {kShop, "shop"},    {"  /home/ana/shop//  ", "shop"}, {"/", "/"}, {"", "session"},
      {"   ", "session"},
  };
  // The directory is trimmed and its last element taken, so trailing slashes do not matter. The
  // root keeps "/" as its name, and a blank directory becomes "session".
  for (const Case& c : projects) EXPECT_EQ(projectNameFromCWD(c.dir), c.project) << c.dir;

  struct IDCase {
    const char* id;
    const char* want;
  } ids[] = {
      {kID, "1a2b3c4d"},
      {"  abc \n", "abc"},
      {"12345678", "12345678"},
      {"recovered-7", "recovere"},
      {"ééééééééé", "éééééééé"},  // code points, not bytes
      {" ", ""},
  };
  // White space is trimmed before the cut to eight characters, and shorter ids are kept whole.
  for (const IDCase& c : ids) EXPECT_EQ(shortSessionID(c.id), c.want) << c.id;

  struct ComposeCase {
    const char* project;
    const char* detail;
    const char* want;
  } composed[] = {
      {"shop", "fix", "shop · fix"},
      {" shop ", " fix ", "shop · fix"},
      {"shop", " ", "shop"},
      {"shop", "shop", "shop"},
      {"", "fix", "fix"},
      {" ", "", "session"},
  };
  // Both parts are trimmed first. A detail that is blank or repeats the project is dropped, a
  // blank project leaves the detail alone, and "session" stands in when both are blank.
  for (const ComposeCase& c : composed) {
    EXPECT_EQ(composeSessionTitle(c.project, c.detail), c.want) << c.project << "|" << c.detail;
  }
}

// White space is collapsed before the length is measured in code points. The ellipsis counts
// towards the limit, so 41 characters at limit 40 become 39 plus "…". At limit 1 there is no room
// for it and "a" is returned. A limit of zero or less turns cutting off but still collapses white
// space.
TEST(SessionTitle, Clip) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"  a \t b\r\n\n c  ", 40, "a b c"},
      {"a\u00A0\u3000b", 40, "a b"},  // Unicode white space collapses too
      {repeat("x", 40), 40, repeat("x", 40)},
      {repeat("x", 41), 40, repeat("x", 39) + "…"},
      {repeat("é", 45), 40, repeat("é", 39) + "…"},
      {repeat("界", 41), 40, repeat("界", 39) + "…"},
      {"abc", 2, "a…"},
      {"abc", 1, "a"},
      {"日本", 1, "日"},
      {"abc", 0, "abc"},
      {"a  b", -1, "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clipSessionTitle(c.text, c.limit), c.want) << c.text << " @" << c.limit;
  }
}

// Blank lines and attachment lines are passed over, and the chosen line has its white space
// collapsed. "[attachedX] keep" is ordinary text because the marker word does not end after
// "attached". When no other line is left the result is empty.
TEST(SessionTitle, FirstMeaningfulLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"  Fix   the login\tform\nmore text", "Fix the login form"},
      {"\n  \n\t\nreal line\nnext", "real line"},
      {"[attached pdf] /tmp/a.pdf\n  [attached  image] /b.png\nLook at these", "Look at these"},
      {"[attached pdf] /tmp/a.pdf\n\n", ""},
      {"[attachedX] keep", "[attachedX] keep"},
      {"line\r\nnext", "line"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstMeaningfulLine(c.text), c.want) << c.text;
}

TEST(SessionTitle, DefaultAndFromMessage) {
  EXPECT_EQ(defaultSessionTitle(kShop, kID), "shop · 1a2b3c4d");
  EXPECT_EQ(defaultSessionTitle("/srv/app", "recovered-1a2b"), "app · recovere");
  EXPECT_EQ(defaultSessionTitle("", "abc"), "session · abc");
  // A blank id adds no detail, so the project name stands alone.
  EXPECT_EQ(defaultSessionTitle("/", " "), "/");

  const std::string line45 = repeat("a", 45);
  struct Case {
    const char* what;
    std::string text;
    std::vector<Attachment> attachments;
    std::string want;
  } cases[] = {
      {"first line", "  Fix   the login\tform\nand more", {}, "shop · Fix the login form"},
      {"skips attachment lines",
       "[attached pdf] /x/report.pdf\n\nReview this",
       {},
       "shop · Review this"},
      {"long line", line45, {}, "shop · " + repeat("a", 39) + "…"},
      {"exactly 40", repeat("b", 40), {}, "shop · " + repeat("b", 40)},
      {"multi-byte", repeat("ü", 45), {}, "shop · " + repeat("ü", 39) + "…"},
      {"text wins over attachment", "Hi", {named("report.pdf", "/x/report.pdf")}, "shop · Hi"},
      {"attachment only", "", {named("report.pdf", "/x/report.pdf")}, "shop · 📎 report.pdf"},
      {"only attachment lines",
       "[attached pdf] /x/report.pdf",
       {named(" report.pdf ", "/x/report.pdf")},
       "shop · 📎 report.pdf"},
      {"name from path", " ", {named("", "/x/y/data.csv")}, "shop · 📎 data.csv"},
      // "📎 " counts as two of the 40 characters.
      {"long attachment name",
       "",
       {named(repeat("n", 40), "/x/n")},
       "shop · 📎 " + repeat("n", 37) + "…"},
      {"unusable name", "", {named("/", "/")}, "shop · 1a2b3c4d"},
      {"dot name", "", {named("", "")}, "shop · 1a2b3c4d"},
      {"nothing", "\n \n", {}, "shop · 1a2b3c4d"},
      {"line equals project", "shop\nmore", {}, "shop"},
  };
  // The limit of 40 applies to the detail and not to the "shop · " in front of it. For the long
  // attachment name that is 2 for the clip and its space, 37 letters and 1 ellipsis. A name and
  // path that yield nothing usable, such as "/", fall through to the short id.
  for (const Case& c : cases) {
    EXPECT_EQ(sessionTitleFromMessage(c.text, c.attachments, kShop, kID), c.want) << c.what;
  }
}

TEST(SessionTitle, IsDefault) {
  struct Case {
    const char* title;
    const char* dir;
    const char* id;
    bool want;
  } cases[] = {
      {"", kShop, kID, true},
      {"  ", kShop, kID, true},
      {"shop", kShop, kID, true},
      {" shop · 1a2b3c4d ", kShop, kID, true},
      {"/home/ana/shop", "  /home/ana/shop ", kID, true},
      {"app · recovere", "/srv/app", "recovered-5", true},
      {"/", "/", "", true},
      {"session · abc", "", "abc", true},
      {".", "", "abc", true},  // the last element of an empty directory
      {"shop · Fix the login form", kShop, kID, false},
      {"shop · 1a2b3c4d", kShop, "ffffffff-0000", false},
      {"shop · 1a2b3c4d", kShop, "", false},
      {"app · recovere", kShop, "recovered-5", false},
  };
  // Titles are compared after trimming, and a default must fit this very session: "shop ·
  // 1a2b3c4d" is one for the id that starts with 1a2b3c4d, but not for another id or an empty one.
  for (const Case& c : cases) {
    EXPECT_EQ(isDefaultSessionTitle(c.title, c.dir, c.id), c.want)
        << c.title << " | " << c.dir << " | " << c.id;
  }
  // A title made from a message whose line equals the project stays default,
  // so the next message titles the session again.
  EXPECT_TRUE(isDefaultSessionTitle(sessionTitleFromMessage("shop", {}, kShop, kID), kShop, kID));
  // A message line that differs from the project gives a title that counts as chosen.
  EXPECT_FALSE(isDefaultSessionTitle(sessionTitleFromMessage("Fix", {}, kShop, kID), kShop, kID));
}

}  // namespace
}  // namespace dovrin::bridge
