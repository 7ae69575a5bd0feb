// The chat on a terminal: dovrin-code-cli under a pseudo-terminal, talking to
// the development host. Arrow keys edit and recall lines (nothing of their
// escape sequences reaches the agent), the history is kept per directory, and
// Ctrl-C at an empty prompt quits with status 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/line_editor.h"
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
    for (size_t at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1))
      ++n;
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
  ASSERT_TRUE(
      host.Start({BuiltProgram("dovrin-devhost"), "--socket", socket, "--state", ":memory:"},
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

// Runs a chat in work on a terminal with XDG_STATE_HOME=state, sends one
// line and quits; what the terminal showed.
std::string ChatOnce(const std::string& socket, const std::string& work, const std::string& state) {
  std::string cli = BuiltProgram("dovrin-code-cli");
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 160;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  EXPECT_GE(pid, 0);
  if (pid < 0) return "";
  if (pid == 0) {
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    setenv("TERM", "xterm", 1);
    execl(cli.c_str(), cli.c_str(), "--socket", socket.c_str(), "chat", "--cwd", work.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  EXPECT_TRUE(ReadUntil(master, seen, "[1] you › ")) << seen;
  Type(master, "hello there\r");
  EXPECT_TRUE(ReadUntil(master, seen, "agent › You said: hello there")) << seen;
  EXPECT_TRUE(ReadUntil(master, seen, "[2] you › ")) << seen;
  Type(master, "\x03");
  EXPECT_TRUE(ReadUntil(master, seen, "bye")) << seen;
  EXPECT_EQ(testkit::WaitChild(pid, 10s), 0) << seen;
  ::close(master);
  return seen;
}

std::string Contents(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// Another user who may write where XDG_STATE_HOME points plants the history
// folder, or a link where the history file goes, aimed at a file of the
// user's: the chat runs without history, says so once, and leaves that file
// as it was.
TEST(ChatTerminal, HistoryRefusesFoldersAndLinksOfOthers) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socket = dir.str() + "/s.sock";
  const std::string victim = dir.str() + "/victim";
  std::ofstream(victim) << "keep me\n";
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  testkit::ChildProcess host;
  ASSERT_TRUE(
      host.Start({BuiltProgram("dovrin-devhost"), "--socket", socket, "--state", ":memory:"},
                 {{"HOME", dir.str()}}));
  ASSERT_TRUE(host.WaitStderr("dovrin-devhost: ready")) << host.Err();
  const bool as_root = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;

  struct Case {
    std::string name;
    bool needs_other_user;
    // Sets up state/dovrin-code/history (folder) and the link in it (file).
    std::function<void(const std::string& folder, const std::string& file)> plant;
    enum { kAppFolder, kHistoryFolder, kFile } named;  // the path the note names
    std::string why;                                   // after that path
  } cases[] = {
      {"the folder is another user's", true,
       [&](const std::string& folder, const std::string& file) {
         auto o = testkit::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", "/bin/sh", "-c",
                                "mkdir -p \"$0\" && ln -s \"$1\" \"$2\"", folder, victim, file});
         EXPECT_EQ(o.status, 0) << o.err;
       },
       Case::kAppFolder, " belongs to another user (uid 65534)"},
      {"others may write the folder", false,
       [&](const std::string& folder, const std::string& file) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
         std::filesystem::create_symlink(victim, file);
       },
       Case::kHistoryFolder, " is writable by other users"},
      {"a link where the file goes", false,
       [&](const std::string& folder, const std::string& file) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::filesystem::create_symlink(victim, file);
       },
       Case::kFile, " is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !as_root) {
      std::cerr << "skipped (needs root and setpriv): " << c.name << "\n";
      continue;
    }
    const std::string state = dir.str() + "/state" + std::to_string(n++);
    const std::string work = dir.str();
    std::filesystem::create_directory(state);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    const std::string folder = state + "/dovrin-code/history";
    const std::string file = cli::HistoryFile(work, state.c_str(), dir.str());
    c.plant(folder, file);
    const std::string named = c.named == Case::kFile            ? file
                              : c.named == Case::kHistoryFolder ? folder
                                                                : state + "/dovrin-code";
    const std::string note = "history is off: " + named + c.why;

    std::string seen = ChatOnce(socket, work, state);
    EXPECT_NE(seen.find(note), std::string::npos) << seen;
    EXPECT_EQ(seen.find(note), seen.rfind(note)) << "said more than once: " << seen;
    EXPECT_EQ(Contents(victim), "keep me\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(20s), 0);
}

}  // namespace
}  // namespace dovrin::e2e
