// The chat on a terminal: dovrin-code-cli under a pseudo-terminal, talking to
// the development host. Arrow keys edit and recall lines (nothing of their
// escape sequences reaches the agent), the history is kept per directory, and
// Ctrl-C at an empty prompt quits with status 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace dovrin::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::BuiltProgram;
using testkit::TempDir;

// Reads the terminal until its output holds `needle` `times` times.
bool ReadUntil(int fd, std::string& seen, const std::string& needle, int times = 1,
               std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto count = [&] {
    int n = 0;
    for (size_t at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1)) ++n;
    return n;
  };
  while (count() < times) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return count() >= times;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void Type(int fd, std::string_view keys) {
  ASSERT_EQ(::write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

TEST(ChatTerminal, EditsRecallsAndQuits) {
  TempDir dir;
  std::string work = dir.str();
  std::string socket = dir.str() + "/s.sock";
  std::string state = dir.str() + "/state";
  testkit::ChildProcess host;
  ASSERT_TRUE(host.Start({BuiltProgram("dovrin-devhost"), "--socket", socket, "--state",
                          ":memory:"},
                         {{"HOME", dir.str()}}));
  ASSERT_TRUE(host.WaitStderr("dovrin-devhost: ready")) << host.Err();

  std::string cli = BuiltProgram("dovrin-code-cli");
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 160;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    setenv("TERM", "xterm", 1);
    execl(cli.c_str(), cli.c_str(), "--socket", socket.c_str(), "chat", "--cwd", work.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  ASSERT_TRUE(ReadUntil(master, seen, "[1] you › ")) << seen;
  // A typo fixed with the left arrow and a deletion.
  Type(master, "hello ptyy");
  Type(master, "\033[D\x7f\r");
  EXPECT_TRUE(ReadUntil(master, seen, "agent › You said: hello pty")) << seen;
  ASSERT_TRUE(ReadUntil(master, seen, "[2] you › ")) << seen;
  // The up arrow brings the line back; sent again as it was.
  Type(master, "\033[A\r");
  EXPECT_TRUE(ReadUntil(master, seen, "agent › You said: hello pty", 2)) << seen;
  ASSERT_TRUE(ReadUntil(master, seen, "[3] you › ")) << seen;
  EXPECT_EQ(seen.find("You said: \033"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("^[["), std::string::npos) << seen;

  // Ctrl-C at the empty prompt ends the chat.
  Type(master, "\x03");
  EXPECT_TRUE(ReadUntil(master, seen, "bye")) << seen;
  EXPECT_EQ(testkit::WaitChild(pid, 10s), 0) << seen;
  ::close(master);

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(state + "/dovrin-code/history")) {
    files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::stringstream history;
  history << std::ifstream(files[0]).rdbuf();
  EXPECT_NE(history.str().find("hello"), std::string::npos) << history.str();

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(20s), 0);
}

}  // namespace
}  // namespace dovrin::e2e
