// dovrin-code started by hand in a terminal says what it is; started by a
// host on pipes it says nothing of the kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "helpers.h"
#include "kit/child_process.h"

namespace dovrin::testkit {
namespace {

// Runs the plugin binary with a pseudo-terminal as stdin, then under FakeHost, and looks for the
// same hint on stderr both times. The terminal case forks by hand to choose each descriptor and
// collects the output with ReadUntil; the other searches stderr after a normal load and exit.
constexpr const char* kHint = "dovrin-code: this is a plugin that the Dovrin host starts";

// Reads fd until `needle` shows up, it ends, or the deadline passes.
std::string ReadUntil(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits only for the time left, so output arriving in small pieces cannot stretch the
    // deadline. Timeout, error and end of stream all return the partial text.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(Terminal, StartedByHandOnATerminalPrintsAHint) {
  TempDir home;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);

  // Everything the child needs is made before fork.
  const std::string program = PluginBinary();
  std::vector<std::string> env_text;
  for (const auto& [k, v] : IsolatedEnv(home)) env_text.push_back(k + "=" + v);
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  // These pointers reach into env_text, which must not grow from here on: reallocation would leave
  // them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // dup2 copies do not inherit O_CLOEXEC, so descriptors 0 to 2 survive execve while the pipe
    // originals close.
    dup2(slave, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(slave);
  // While the parent held this write end, a child that died early would never produce end of file.
  close(err[1]);
  close(devnull);

  std::string text = ReadUntil(err[0], "\n", std::chrono::seconds(10));
  EXPECT_EQ(text.rfind(kHint, 0), 0u) << text;
  EXPECT_NE(text.find("make run"), std::string::npos) << text;
  // The first newline must also be the last character, so a second line caught by the same read
  // fails.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;

  // The child is not reaped until WaitChild, so pid stays valid even if it has already exited.
  kill(pid, SIGTERM);
  EXPECT_NE(WaitChild(pid, std::chrono::seconds(10)), -1);
  close(err[0]);
  close(master);
}

TEST(Terminal, StartedByAHostOnPipesPrintsNoHint) {
  TempDir home;
  FakeHost host;
  StartAndLoad(host, home);
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(host.Stderr().find(kHint), std::string::npos) << host.Stderr();
}

}  // namespace
}  // namespace dovrin::testkit
