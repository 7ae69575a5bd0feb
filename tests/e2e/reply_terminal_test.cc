// The agent's replies as a person sees them: dovrin-code-cli chat --once
// under a pseudo-terminal of a given width, and on a pipe, against the
// development host (whose agent repeats the message, Markdown and all).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "support/text.h"

namespace dovrin::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::BuiltProgram;
using testkit::TempDir;

constexpr const char* kMessage =
    "**Plan**: read the `main.cc` file, then fix each of the failing tests one by one until "
    "the whole suite passes again";

// Everything the program writes to the terminal until it exits.
std::string RunOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                          bool no_color, int* status) {
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = columns;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    unsetenv("COLUMNS");
    if (no_color) {
      setenv("NO_COLOR", "1", 1);
    } else {
      unsetenv("NO_COLOR");
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child is gone: the terminal reads EIO
    seen.append(buf, static_cast<size_t>(n));
  }
  *status = testkit::WaitChild(pid, 10s);
  ::close(master);
  return seen;
}

std::string Visible(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    if (s[i] != '\r') out += s[i];
  }
  return out;
}

// The reply's lines: the one with "agent ›" and those that continue it.
std::vector<std::string> ReplyLines(const std::string& output) {
  std::vector<std::string> out;
  const std::string text = Visible(output);
  size_t start = 0;
  bool in_reply = false;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line.find("agent › ") != std::string::npos) {
      in_reply = true;
    } else if (in_reply && line.rfind("            ", 0) != 0) {
      in_reply = false;
    }
    if (in_reply) out.push_back(line);
  }
  return out;
}

// A development host serving socket, its state in memory and its home in dir.
bool StartHost(testkit::ChildProcess& host, const TempDir& dir, const std::string& socket) {
  return host.Start({BuiltProgram("dovrin-devhost"), "--socket", socket, "--state", ":memory:"},
                    {{"HOME", dir.str()}}) &&
         host.WaitStderr("dovrin-devhost: ready");
}

TEST(ReplyTerminal, RepliesAreRenderedToTheWidthInColourOrPlain) {
  TempDir dir;
  const std::string socket = dir.str() + "/s.sock";
  testkit::ChildProcess host;
  ASSERT_TRUE(StartHost(host, dir, socket)) << host.Err();
  const std::vector<std::string> chat = {BuiltProgram("dovrin-code-cli"),
                                         "--socket",
                                         socket,
                                         "chat",
                                         "--cwd",
                                         dir.str(),
                                         "--once",
                                         kMessage};

  struct Case {
    unsigned short columns;
    bool no_color;
  };
  for (const Case c : {Case{50, false}, Case{50, true}, Case{220, false}}) {
    SCOPED_TRACE(std::to_string(c.columns) + (c.no_color ? " columns, NO_COLOR" : " columns"));
    int status = -1;
    const std::string out = RunOnTerminal(chat, c.columns, c.no_color, &status);
    EXPECT_EQ(status, 0) << out;
    const auto reply = ReplyLines(out);
    ASSERT_FALSE(reply.empty()) << out;
    EXPECT_EQ(reply.size() > 1, c.columns < 220) << out;
    std::string words;
    for (const auto& l : reply) {
      EXPECT_LE(RuneCount(l), c.columns) << l;
      words += l.substr(l.find_first_not_of(' ')) + " ";
    }
    // Inline code keeps its backticks where no colour sets it apart.
    EXPECT_NE(
        words.find(c.no_color ? "Plan: read the `main.cc` file" : "Plan: read the main.cc file"),
        std::string::npos)
        << words;
    EXPECT_EQ(words.find("**"), std::string::npos) << words;
    if (c.no_color) {
      EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("\033[1mPlan\033[0m"), std::string::npos) << out;
    }
  }

  // Off a terminal: plain, at 80 columns unless $COLUMNS says otherwise.
  for (const auto& [columns, width] : {std::pair{"", 80u}, std::pair{"60", 60u}}) {
    testkit::Output o = testkit::Run(chat, {{"COLUMNS", columns}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find('\033'), std::string::npos) << o.out;
    const auto reply = ReplyLines(o.out);
    ASSERT_GE(reply.size(), 2u) << o.out;
    for (const auto& l : reply) EXPECT_LE(RuneCount(l), width) << l;
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(20s), 0);
}

// Wide characters take two columns on the terminal: a reply of them keeps to
// its width as the terminal counts it.
TEST(ReplyTerminal, WideCharactersKeepToTheWidth) {
  TempDir dir;
  const std::string socket = dir.str() + "/s.sock";
  testkit::ChildProcess host;
  ASSERT_TRUE(StartHost(host, dir, socket)) << host.Err();
  std::string message;
  for (int i = 0; i < 12; ++i) message += "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 ";  // 中文字
  int status = -1;
  const std::string out = RunOnTerminal({BuiltProgram("dovrin-code-cli"), "--socket", socket,
                                         "chat", "--cwd", dir.str(), "--once", message},
                                        40, true, &status);
  EXPECT_EQ(status, 0) << out;
  const auto reply = ReplyLines(out);
  ASSERT_GE(reply.size(), 3u) << out;
  size_t words = 0;
  for (const auto& l : reply) {
    EXPECT_LE(DisplayWidth(l), 40u) << l;
    for (size_t at = l.find("\xe4\xb8\xad"); at != std::string::npos; at = l.find("\xe4\xb8\xad", at + 1)) {
      ++words;
    }
  }
  EXPECT_EQ(words, 12u) << out;
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(20s), 0);
}

}  // namespace
}  // namespace dovrin::e2e
