/*
 * Checks helpers for errors, times, identifiers, text, paths and log lines against exact expected
 * values. Many tests walk a local table and stream the row's input or wanted text into the failure
 * message, so a broken row names itself. Others work on state that belongs to the whole process:
 * errno, HOME, the working directory, the log sink and the log level. A change to one of these
 * reaches whatever runs later in the same process, which is why sinks, level and directory are set
 * back in the test that changed them.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "kit/child_process.h"
#include "support/error.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"
#include "support/uuid.h"

namespace dovrin {
namespace {

TEST(Error, WrapsKeepTheCauseRecognisable) {
  Error closed("pluginbus: connection closed");
  // The inner Wrap runs first, so contexts read from the outermost inwards: "system.hello" goes
  // before the cause, then the formatted "outer 1" before both.
  Error e = Wrapf(Wrap(closed, "system.hello"), "outer {}", 1);
  EXPECT_EQ(e.message(), "outer 1: system.hello: pluginbus: connection closed");
  EXPECT_TRUE(e.Is(closed));
  EXPECT_FALSE(e.Is(Error("pluginbus: connection closed")));  // identity, not text
  EXPECT_FALSE(e.Is(kDeadlineExceeded));
  EXPECT_TRUE(Wrap(kDeadlineExceeded, "x").Is(kDeadlineExceeded));
  // Five characters go in (a, quote, b, backslash, newline) and ten come out: the last three are
  // escaped as two characters each, and a quote stands at either end.
  EXPECT_EQ(Quote("a\"b\\\n"), R"("a\"b\\\n")");
}

// The texts are the C library's; messages that users and tests see carry them
// as they are, or with a lower-case first letter beside a file name.
TEST(Error, FromErrnoValues) {
  // An empty context gives the bare text with no ": " before it. kLower changes the first letter
  // alone, and a number the C library doesn't know still gives a message that carries it.
  struct Case {
    std::string context;
    int err;
    ErrnoCase text_case;
    std::string want;
  } cases[] = {
      {"", ENOENT, ErrnoCase::kAsIs, "No such file or directory"},
      {"socket", EMFILE, ErrnoCase::kAsIs, "socket: Too many open files"},
      {"stat /x", ENOENT, ErrnoCase::kLower, "stat /x: no such file or directory"},
      {"", EACCES, ErrnoCase::kLower, "permission denied"},
      {"read", 99999, ErrnoCase::kAsIs, "read: Unknown error 99999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoError(c.context, c.err, c.text_case).message(), c.want) << c.want;
  }
  // Set directly before the call, since any library call in between may overwrite errno.
  errno = EPIPE;
  EXPECT_EQ(ErrnoError("write").message(), "write: Broken pipe");  // errno when none is given
}

TEST(Time, FormatTable) {
  // Time holds seconds, nanoseconds and a zone offset in seconds. Time{} is year 1, not the 1970
  // of explicit zeros. Nanoseconds count forward even before 1970, so {-1, 999999999} is one
  // nanosecond before the epoch. Fractions lose their trailing zeros: 120000000 prints as .12, and
  // 0 prints no fraction.
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{1781493691, 120000000, 0}, "2026-06-15T03:21:31.12Z"},
      {Time{1781493691, 1, 0}, "2026-06-15T03:21:31.000000001Z"},
      {Time{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z"},
      {Time{1781493691, 0, -5 * 3600 - 30 * 60}, "2026-06-14T21:51:31-05:30"},
      {Time{1781493691, 500, 14 * 3600}, "2026-06-15T17:21:31.0000005+14:00"},
      {Time{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.t);
    // Compared on its own, so the round trip is shown to keep the zone as well as the instant,
    // whatever == looks at.
    EXPECT_EQ(back->offset_sec, c.t.offset_sec);
  }
  // Beyond four-digit years the year just grows.
  EXPECT_EQ(FormatRFC3339(Time{253402300800, 0, 0}), "10000-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Each text breaks one rule: empty, month 13, a space for the T, no zone, a point without
  // digits, and text after the Z.
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  Time now = Now();
  EXPECT_GT(now.unix_sec, 1700000000);
  EXPECT_EQ(now.offset_sec, 0);
}

TEST(UUID, CanonicalVersion4AndDistinct) {
  // The fixed 4 is the version digit. The digit after the next hyphen holds the variant in its top
  // two bits, 10, which leaves 8, 9, a or b.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, re)) << u;
    // The set drops duplicates, so it reaches 100 only if no identifier came twice.
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// A fork copies the parent's memory, unused random bytes included. If the child went on drawing
// from that copy, both processes would produce the same next identifier.
TEST(UUID, ForkedChildDrawsOtherIdentifiersThanItsParent) {
  (void)NewUUID();  // the parent has random bytes in store
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the exit handlers inherited from the test
  // program nor flushes copied stdio buffers a second time.
  if (pid == 0) {
    std::string u = NewUUID();
    ssize_t w = ::write(fds[1], u.data(), u.size());
    ::_exit(w == static_cast<ssize_t>(u.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(36, '\0');
  size_t got = 0;
  // A read may return less than asked, hence the loop. The parent has closed its own write end, so
  // a child that dies early shows as end of file instead of a read that blocks for good.
  while (got < child.size()) {
    ssize_t r = ::read(fds[0], child.data() + got, child.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fds[0]);
  ASSERT_EQ(testkit::WaitChild(pid, std::chrono::seconds(10)), 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, NewUUID());
}

TEST(Text, LengthsTrimAndValidity) {
  // Seven code points in eleven bytes: the accented letter takes two and the emoji four.
  EXPECT_EQ(RuneCount("h\xc3\xa9llo \xf0\x9f\x93\x8e"), 7u);
  EXPECT_EQ(RuneCount("a\xff"), 2u);
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  // The ideographic space in front and the no-break space behind are trimmed like ASCII blanks,
  // while the inner space stays.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 \t x y\n\xc2\xa0"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(FirstRunes("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
}

// What a terminal gives a text: wide characters two columns, combining marks
// none, whatever the process's own locale (the tests run in "C").
TEST(Text, DisplayWidthCountsColumns) {
  struct Case {
    const char* text;
    size_t width;
  };
  // The zero-width-space literal is split before "b" because b is a hex digit and would otherwise
  // be read as part of the \x8b escape.
  for (const auto& c : std::vector<Case>{
           {"", 0},
           {"plain", 5},
           {"h\xc3\xa9llo", 5},               // é, one code point
           {"e\xcc\x81", 1},                   // e and a combining acute
           {"\xe4\xb8\xad\xe6\x96\x87", 4},  // 中文
           {"\xef\xbc\xa1", 2},               // a full-width A
           {"\xf0\x9f\x98\x80!", 3},          // an emoji, then !
           {"a\xe2\x80\x8b" "b", 2},           // a zero-width space
           {"a\xff", 2},                        // an invalid byte counts one
           {"\x7f", 1},
       }) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  }
  struct Cut {
    const char* text;
    size_t columns;
    const char* start;
  };
  // The cut comes before the first character that would overrun, so the result may be narrower
  // than asked: three columns hold one wide character, two columns in all. A combining mark costs
  // nothing and still fits once its letter has filled the last column.
  for (const auto& c : std::vector<Cut>{
           {"abc", 2, "ab"},
           {"\xe4\xb8\xad\xe6\x96\x87", 3, "\xe4\xb8\xad"},  // 文 does not fit in one
           {"\xe4\xb8\xad\xe6\x96\x87", 4, "\xe4\xb8\xad\xe6\x96\x87"},
           {"e\xcc\x81x", 1, "e\xcc\x81"},     // the mark stays with its letter
           {"\xe4\xb8\xad", 1, ""},
           {"ab", 9, "ab"},
       }) {
    EXPECT_EQ(FirstColumns(c.text, c.columns), c.start) << c.text << " in " << c.columns;
  }
}

TEST(Text, ClosestMatchSuggestsWhatAWordMostLikelyMeant) {
  const std::vector<std::string> commands = {"sessions", "send", "select", "nodes", "stop",
                                             "chat", "chains", "provider-update"};
  struct Case {
    const char* word;
    std::optional<std::string> want;
  };
  // A match comes back in the list's spelling, not the user's. The empty word is a prefix of every
  // command, yet must suggest nothing.
  for (const auto& c : std::vector<Case>{
           {"sesions", "sessions"},        // a letter left out
           {"sned", "send"},               // two letters swapped
           {"NODES", "nodes"},             // case ignored
           {"chians", "chains"},
           {"chai", "chat"},               // "chat" and "chains" are one edit away: the earlier
           {"provider-upd", "provider-update"},  // a prefix, too far for edits
           {"stpo", "stop"},
           {"xyz", std::nullopt},
           {"zz", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(ClosestMatch(c.word, commands), c.want) << c.word;
  }
  EXPECT_EQ(ClosestMatch("x", {}), std::nullopt);
}

TEST(Paths, ExpandUserAndNormalize) {
  auto dir = std::filesystem::temp_directory_path() / ("paths-" + NewUUID());
  std::filesystem::create_directories(dir / "real" / "sub");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::string home = dir.string();
  // expandUser takes the home directory from HOME, so pointing it at the scratch directory gives
  // known results.
  setenv("HOME", home.c_str(), 1);

  EXPECT_EQ(expandUser("  ~  "), home);
  EXPECT_EQ(expandUser("~/x/y"), home + "/x/y");
  // A backslash after the tilde counts as a separator and comes out as a slash.
  EXPECT_EQ(expandUser("~\\x"), home + "/x");
  EXPECT_EQ(expandUser("~other/x"), "~other/x");
  EXPECT_EQ(expandUser(" /abs "), "/abs");

  // Blank input stays empty and doesn't turn into the current directory, unlike absolutePath("")
  // below.
  EXPECT_EQ(normalizeCWD(""), "");
  EXPECT_EQ(normalizeCWD("   "), "");
  // The temporary directory may itself lie behind a link, so the wanted path is resolved too
  // before comparing.
  std::string real = std::filesystem::canonical(dir / "real").string();
  EXPECT_EQ(normalizeCWD("~/link/sub/../"), real);  // link resolved, cleaned
  // Nothing exists here to resolve, so the path is cleaned by its text alone: b and the .. after
  // it cancel out.
  EXPECT_EQ(normalizeCWD("/nonexistent//a/./b/../c/"), "/nonexistent/a/c");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((dir / "real").c_str()), 0);
  EXPECT_EQ(normalizeCWD("sub"), real + "/sub");
  // Go back before remove_all deletes the directory the process stands in; later tests call getcwd
  // too.
  ASSERT_EQ(chdir(cwd), 0);

  unsetenv("HOME");
  EXPECT_EQ(expandUser("~/x"), "~/x");
  std::filesystem::remove_all(dir);
}

TEST(Paths, CleanTable) {
  // A ".." above the root vanishes, so "/a/../.." is "/", but one leading a relative path has
  // nothing to cancel and stays: "../a/.." is "..".
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"a//b", "a/b"}, {"/a/../..", "/"}, {"../a/..", ".."},
               {"a/./b/", "a/b"}, {"/a/b/../../c", "/c"}};
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Attachment names and instruction-file sources both come from baseName, so
// its edges (empty, separators only, trailing separators) are pinned here.
TEST(Paths, BaseNameAndExtensionTable) {
  // Trailing separators go before the last element is taken. The extension starts at the last dot
  // of that element and keeps its case, so the dot in "v1.2/README" doesn't count and ".bashrc" is
  // all extension.
  struct {
    const char* in;
    const char* base;
    const char* ext;
  } cases[] = {
      {"", ".", ""},
      {"/", "/", ""},
      {"///", "/", ""},
      {"a", "a", ""},
      {"/srv/app/", "app", ""},
      {"dir//", "dir", ""},
      {"notes/todo.md", "todo.md", ".md"},
      {"/x/archive.tar.GZ", "archive.tar.GZ", ".GZ"},
      {".bashrc", ".bashrc", ".bashrc"},
      {"v1.2/README", "README", ""},
      {"file.", "file.", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(fileExtension(c.in), c.ext) << c.in;
  }
}

TEST(Paths, AbsolutePathJoinsTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = CleanPath(cwd);
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"notes/../todo.md", here == "/" ? "/todo.md" : here + "/todo.md"},
      {"", here},
  };
  for (const auto& c : cases) {
    auto got = absolutePath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Log, LineFormatAndLevels) {
  // A value is quoted when it holds a space or is empty, so a line can still be split into its
  // fields; plain values stay bare.
  std::string line = FormatLogLine(LogLevel::kWarn, "conn.read_error",
                                   {{"component", "pluginbus.conn"}, {"err", "bad thing"},
                                    {"empty", ""}});
  std::regex re(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN conn.read_error component=pluginbus.conn err="bad thing" empty=""$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;

  std::vector<std::string> got;
  SetLogSink([&](std::string_view l) { got.emplace_back(l); });
  // Fields given to With come ahead of those of the single call, hence "component=x k=v".
  Logger log = Logger().With("component", "x");
  log.Debug("dropped");
  log.Info("kept", {{"k", "v"}});
  // The sink refers to the local vector, so it is removed before the ASSERT, which returns from
  // the test when it fails.
  SetLogSink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("INFO kept component=x k=v"), std::string::npos) << got[0];
}

TEST(Log, LevelSetting) {
  struct Case {
    std::string name;
    std::optional<LogLevel> want;
  };
  // Names are trimmed and matched without regard to case, and "warning" is a second name for warn.
  // Unknown or empty names give no level rather than a default.
  for (const auto& c : std::vector<Case>{{"debug", LogLevel::kDebug},
                                         {" INFO ", LogLevel::kInfo},
                                         {"Warn", LogLevel::kWarn},
                                         {"warning", LogLevel::kWarn},
                                         {"error", LogLevel::kError},
                                         {"verbose", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ParseLogLevel(c.name), c.want) << c.name;
  }

  std::vector<std::string> got;
  SetLogSink([&](std::string_view l) { got.emplace_back(l); });
  // The level is shared by all loggers, so temporaries made afterwards follow it: Info is dropped
  // at kWarn, and Debug passes only while kDebug is set.
  SetLogLevel(LogLevel::kWarn);
  Logger().Info("quiet");
  Logger().Warn("loud");
  SetLogLevel(LogLevel::kDebug);
  Logger().Debug("detail");
  // Back to kInfo, the level at which the test above expects Debug to be dropped and Info kept.
  SetLogLevel(LogLevel::kInfo);
  Logger().Debug("dropped again");
  SetLogSink(nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("WARN loud"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("DEBUG detail"), std::string::npos) << got[1];
}

}  // namespace
}  // namespace dovrin
