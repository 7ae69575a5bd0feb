// The chat on a terminal: dovrin-code-cli under a pseudo-terminal, talking to
// the development host. Arrow keys edit and recall lines (nothing of their
// escape sequences reaches the agent), the history is kept per directory, and
// Ctrl-C twice at an empty prompt quits with status 0. Against a paced agent a
// turn has no limit, shows the spinner on its own, and Ctrl-C stops the chains
// that still work, children included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/line_editor.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "support/json.h"

extern const char* const kDovrinSourceDir;  // the source tree (see dovrin_source_dir)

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

// A development host (optionally paced) and a chat under a pseudo-terminal.
class ChatOnATerminal {
 public:
  explicit ChatOnATerminal(std::vector<std::string> host_args = {}) {
    socket_ = dir_.str() + "/s.sock";
    state_ = dir_.str() + "/state";
    host_args_ = std::move(host_args);
  }
  ~ChatOnATerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testkit::WaitChild(pid_, 10s);
    }
    if (master_ >= 0) ::close(master_);
    if (silent_ >= 0) ::close(silent_);
    if (host_) {
      host_->Signal(SIGTERM);
      host_->Wait(20s);
    }
  }

  // Starts (or starts again) the development host on the same socket and state.
  bool StartHost(const std::string& state = ":memory:") {
    host_ = std::make_unique<testkit::ChildProcess>();
    std::vector<std::string> argv{BuiltProgram("dovrin-devhost"), "--socket", socket_, "--state",
                                  state};
    argv.insert(argv.end(), host_args_.begin(), host_args_.end());
    if (!host_->Start(argv, {{"HOME", dir_.str()}})) return false;
    return host_->WaitStderr("dovrin-devhost: ready");
  }
  int StopHost() {
    host_->Signal(SIGTERM);
    int status = host_->Wait(20s);
    host_.reset();
    return status;
  }

  // The chat under the terminal; with `out_file` its standard output goes there.
  void StartChat(std::vector<std::string> extra = {}, unsigned short cols = 160,
                 const std::string& out_file = "") {
    if (master_ >= 0) ::close(master_);
    seen_.clear();
    std::string cli = BuiltProgram("dovrin-code-cli");
    std::vector<std::string> args{cli, "--socket", socket_, "chat", "--cwd", dir_.str()};
    args.insert(args.end(), extra.begin(), extra.end());
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = cols;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setenv("XDG_STATE_HOME", state_.c_str(), 1);
      setenv("NO_COLOR", "1", 1);
      setenv("TERM", "xterm", 1);
      setenv("HOME", dir_.str().c_str(), 1);
      if (!out_file.empty()) {
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(126);
        ::close(fd);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // A bridge that takes connections and never answers: a socket that is
  // listened on and never accepted from.
  void ListenSilently() {
    silent_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent_, 16), 0);
  }

  // An interactive shell with job control under the terminal, instead of the chat.
  void StartShell() {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 160;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setenv("XDG_STATE_HOME", state_.c_str(), 1);
      setenv("NO_COLOR", "1", 1);
      setenv("TERM", "xterm", 1);
      setenv("PS1", "shell$ ", 1);
      setenv("HOME", dir_.str().c_str(), 1);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Runs the client as another terminal would, against the same bridge.
  testkit::Output Cli(std::vector<std::string> args) const {
    std::vector<std::string> argv{BuiltProgram("dovrin-code-cli"), "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, {{"HOME", dir_.str()}});
  }
  // The command line that starts the chat here.
  std::string ChatCommand() const {
    return BuiltProgram("dovrin-code-cli") + " --socket " + socket_ + " chat --cwd " + dir_.str();
  }

  bool See(const std::string& needle, int times = 1, std::chrono::milliseconds timeout = 20s) {
    return ReadUntil(master_, seen_, needle, times, timeout);
  }
  void Keys(std::string_view keys) { Type(master_, keys); }
  int Exit() {
    int status = testkit::WaitChild(pid_, 10s);
    pid_ = -1;
    return status;
  }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (size_t at = seen_.find(needle); at != std::string::npos; at = seen_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  const std::string& seen() const { return seen_; }
  std::string dir() const { return dir_.str(); }

  testkit::ChildProcess& host() { return *host_; }

 private:
  TempDir dir_;
  std::string socket_;
  std::string state_;
  std::vector<std::string> host_args_;
  std::unique_ptr<testkit::ChildProcess> host_;
  pid_t pid_ = -1;
  int master_ = -1;
  int silent_ = -1;
  std::string seen_;
};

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
  // A message of several lines comes back whole: "first\nsecond", 12 characters.
  Type(master, "first\033\rsecond\r");
  EXPECT_TRUE(ReadUntil(master, seen, "Read a message of 12 characters")) << seen;
  ASSERT_TRUE(ReadUntil(master, seen, "[4] you › ")) << seen;
  Type(master, "\033[A\r");
  EXPECT_TRUE(ReadUntil(master, seen, "Read a message of 12 characters", 2)) << seen;
  ASSERT_TRUE(ReadUntil(master, seen, "[5] you › ")) << seen;
  // A pasted log is sent whole but not kept: the up arrow skips it. Its long
  // line is held aside, joined to what was typed before it: "see: ", 70,000
  // characters, a line break and "tail" make 70,010.
  Type(master, "see: \033[200~" + std::string(70000, 'x') + "\rtail\033[201~");
  EXPECT_TRUE(ReadUntil(master, seen, "70000 characters pasted")) << seen.size();
  Type(master, "\r");
  EXPECT_TRUE(ReadUntil(master, seen, "Read a message of 70010 characters")) << seen.size();
  ASSERT_TRUE(ReadUntil(master, seen, "[6] you › ")) << seen.size();
  Type(master, "\033[A\r");
  EXPECT_TRUE(ReadUntil(master, seen, "Read a message of 12 characters", 3)) << seen.size();
  ASSERT_TRUE(ReadUntil(master, seen, "[7] you › ")) << seen.size();
  // Pastes that follow one another on a line make no line too long either.
  // (Typed while the terminal is read: the lines put on the line are drawn.)
  std::thread typist([master] {
    for (int i = 0; i < 4; ++i) Type(master, "\033[200~" + std::string(15000, 'y') + "\033[201~");
    Type(master, "\r");
  });
  EXPECT_TRUE(ReadUntil(master, seen, "Read a message of 60000 characters")) << seen.size();
  typist.join();
  // The turn is over once the reply came (its long word on a line of its own).
  ASSERT_TRUE(ReadUntil(master, seen, "You said:\r\n            yyyy")) << seen.size();
  ASSERT_TRUE(ReadUntil(master, seen, "[8] you › ")) << seen.size();

  // Ctrl-C at the empty prompt with nothing running asks for a second one, which quits.
  Type(master, "\x03");
  EXPECT_TRUE(ReadUntil(master, seen, "press Ctrl-C again to quit")) << seen;
  EXPECT_EQ(seen.find("bye"), std::string::npos) << seen;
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
  // The message of two lines is one entry.
  bool whole = false;
  for (std::string line; std::getline(history, line);) {
    EXPECT_NE(line, "second") << history.str();
    if (line.find("first") != std::string::npos && line.find("second") != std::string::npos) {
      whole = true;
    }
  }
  EXPECT_TRUE(whole) << history.str();

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(20s), 0);
}

// A turn far longer than a quick agent's: the spinner comes by itself between
// the agent's nodes, and the turn ends with the reply, not with a time limit.
TEST(ChatTerminal, ALongTurnShowsTheSpinnerAndHasNoLimit) {
  ChatOnATerminal t({"--agent-pace", "900"});
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("take your time\r");
  EXPECT_TRUE(t.See("agent · progress: Working on it: take your time")) << t.seen();
  EXPECT_TRUE(t.See("working… ")) << t.seen();  // no key pressed since
  EXPECT_TRUE(t.See("agent › You said: take your time")) << t.seen();
  EXPECT_EQ(t.Count("no assistant message node"), 0u) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("press Ctrl-C again to quit")) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

// After the reply a delegated chain still works: Ctrl-C at the empty prompt
// stops it and names it, instead of quitting.
TEST(ChatTerminal, CtrlCStopsADelegatedChainThatWorksOnAfterTheReply) {
  ChatOnATerminal t({"--agent-pace", "400"});
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("please delegate the tests\r");
  ASSERT_TRUE(t.See("tool · delegate → chain ")) << t.seen();
  ASSERT_TRUE(t.See("agent › You said: please delegate the tests")) << t.seen();
  ASSERT_TRUE(t.See("[2] you › ")) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("interrupted: stopping ")) << t.seen();
  EXPECT_TRUE(t.See("stopped: ")) << t.seen();
  EXPECT_EQ(t.Count("bye"), 0u) << t.seen();
  // Nothing runs any more: the next Ctrl-C asks for a second one.
  ASSERT_TRUE(t.See("[2] you › ", 2)) << t.seen();
  std::this_thread::sleep_for(2100ms);  // past the double-press window
  t.Keys("\x03");
  EXPECT_TRUE(t.See("press Ctrl-C again to quit")) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

// Quitting in the middle of a turn says that the agent keeps working and how to stop it.
TEST(ChatTerminal, QuittingDuringATurnSaysTheAgentKeepsWorking) {
  ChatOnATerminal t({"--agent-pace", "500"});
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("a long one\r");
  ASSERT_TRUE(t.See("thinking · ")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
  EXPECT_NE(t.seen().find("the agent keeps working"), std::string::npos) << t.seen();
  EXPECT_NE(t.seen().find("dovrin-code-cli stop "), std::string::npos) << t.seen();
}

// The bridge goes away and comes back (the host restarted): the chat says so,
// reconnects by itself, shows nothing twice and goes on.
TEST(ChatTerminal, ReconnectsWhenTheBridgeRestarts) {
  ChatOnATerminal t;
  std::string state = t.dir() + "/host.db";
  ASSERT_TRUE(t.StartHost(state));
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("first\r");
  ASSERT_TRUE(t.See("agent › You said: first")) << t.seen();
  EXPECT_EQ(t.StopHost(), 0);
  EXPECT_TRUE(t.See("lost the connection to the bridge")) << t.seen();
  ASSERT_TRUE(t.StartHost(state));
  EXPECT_TRUE(t.See("reconnected to the bridge")) << t.seen();
  t.Keys("second\r");
  EXPECT_TRUE(t.See("agent › You said: second")) << t.seen();
  EXPECT_EQ(t.Count("You said: first"), 1u) << t.seen();
  EXPECT_EQ(t.Count("lost the connection"), 1u) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("press Ctrl-C again to quit")) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

// A message of several lines: a line ending in a backslash goes on, Alt-Enter
// breaks the line, and a bracketed paste is one message that keeps its
// indentation, with nothing in it taken as Enter or as a command. Lines typed
// one by one are separate messages however fast they come.
TEST(ChatTerminal, AMessageCanHaveSeveralLines) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  EXPECT_TRUE(t.See("\033[?2004h")) << t.seen();  // the terminal marks pastes
  const size_t continued = t.Count("  … ");
  const size_t first_prompts = t.Count("[1] you › ");
  t.Keys("def f():\\\r");
  // The next line is drawn as the message's, not as a new one first.
  ASSERT_TRUE(t.See("  … ", continued + 1)) << t.seen();
  EXPECT_EQ(t.Count("[1] you › "), first_prompts) << t.seen();
  t.Keys("    return 1\r");
  // 21 characters: the two lines and the line feed between them.
  EXPECT_TRUE(t.See("Read a message of 21 characters")) << t.seen();
  EXPECT_TRUE(t.See("You said: def f():")) << t.seen();
  ASSERT_TRUE(t.See("[2] you › ")) << t.seen();

  // A paste as the terminal sends it: CR for its line breaks, in brackets.
  // "line one\n  indented\n/help me" is 28 characters; Enter sends it.
  t.Keys("\033[200~line one\r  indented\r/help\033[201~");
  ASSERT_TRUE(t.See("  … /help")) << t.seen();
  t.Keys(" me\r");
  EXPECT_TRUE(t.See("Read a message of 28 characters")) << t.seen();
  ASSERT_TRUE(t.See("[3] you › ")) << t.seen();
  EXPECT_EQ(t.Count("this list"), 0u) << t.seen();  // /help was text, not the command

  // Alt-Enter (ESC CR) breaks the line: "first\nsecond".
  t.Keys("first\033\rsecond\r");
  EXPECT_TRUE(t.See("Read a message of 12 characters")) << t.seen();
  ASSERT_TRUE(t.See("[4] you › ")) << t.seen();

  // Ctrl-C drops the whole message being typed, its earlier lines too: "x" is
  // sent alone.
  ASSERT_TRUE(t.See("agent › You said: first")) << t.seen();  // nothing works now
  t.Keys("dropped\033\r");
  ASSERT_TRUE(t.See("  … ", t.Count("  … ") + 1)) << t.seen();
  const size_t prompts = t.Count("[4] you › ");
  t.Keys("\x03");
  ASSERT_TRUE(t.See("[4] you › ", prompts + 1)) << t.seen();
  t.Keys("x\r");
  EXPECT_TRUE(t.See("Read a message of 1 characters")) << t.seen();
  ASSERT_TRUE(t.See("[5] you › ")) << t.seen();

  // A paste that comes in pieces, its end marker cut in two.
  t.Keys("\033[200~a\r");
  std::this_thread::sleep_for(50ms);
  t.Keys("  b\033[2");
  std::this_thread::sleep_for(50ms);
  t.Keys("01~\r");
  EXPECT_TRUE(t.See("Read a message of 5 characters")) << t.seen();
  ASSERT_TRUE(t.See("[6] you › ")) << t.seen();

  // Two lines typed at once are two messages (and an accent is one key).
  t.Keys("café\rtwo\r");
  EXPECT_TRUE(t.See("agent › You said: café")) << t.seen();
  EXPECT_TRUE(t.See("agent › You said: two")) << t.seen();
  EXPECT_TRUE(t.See("[8] you › ")) << t.seen();
  EXPECT_EQ(t.Count("Read a message of"), 7u) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  // Paste mode is switched off on the way out (read before the exit is
  // waited for: what the chat wrote last may still be in the terminal).
  EXPECT_TRUE(t.See("\033[?2004l")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
  EXPECT_GT(t.seen().rfind("\033[?2004l"), t.seen().rfind("\033[?2004h")) << t.seen();
}

// A multi-line message the bridge refuses comes back whole: Enter sends all
// of its lines again.
TEST(ChatTerminal, ARefusedMessageOfSeveralLinesComesBackWhole) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  std::ofstream(t.dir() + "/gone.txt") << "x\n";
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("/attach gone.txt\r");
  ASSERT_TRUE(t.See("(1 in all)")) << t.seen();
  std::filesystem::remove(t.dir() + "/gone.txt");
  // "alpha\n  beta\ngamma": 18 characters.
  t.Keys("\033[200~alpha\r  beta\rgamma\033[201~\r");
  EXPECT_TRUE(t.See("dropped the attachment(s) of that message: gone.txt")) << t.seen();
  ASSERT_TRUE(t.See("the message is back")) << t.seen();
  EXPECT_TRUE(t.See("  …   beta")) << t.seen();
  t.Keys("\r");
  EXPECT_TRUE(t.See("Read a message of 18 characters")) << t.seen();
  EXPECT_TRUE(t.See("You said: alpha")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

std::string FileText(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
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
  EXPECT_TRUE(ReadUntil(master, seen, "press Ctrl-C again to quit")) << seen;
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

// The transcript goes to a file while the keys still work on the terminal.
TEST(ChatTerminal, OutputToAFileKeepsTheInputWorking) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  std::string out = t.dir() + "/out.txt";
  t.StartChat({}, 100, out);
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("hello file\r");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (FileText(out).find("You said: hello file") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    t.See("\n", 1, 100ms);  // keeps the terminal drained meanwhile
  }
  std::string text = FileText(out);
  EXPECT_NE(text.find("[1] you › hello file\n"), std::string::npos) << text;
  EXPECT_NE(text.find("agent › You said: hello file"), std::string::npos) << text;
  EXPECT_EQ(text.find("\033"), std::string::npos) << text;  // no prompt or cursor moves
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

// Ctrl-Z gives the shell a terminal that echoes again; fg brings the chat
// back with its prompt, and it goes on.
TEST(ChatTerminal, CtrlZSuspendsAndFgResumes) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  t.StartShell();
  ASSERT_TRUE(t.See("shell$ ")) << t.seen();
  t.Keys(t.ChatCommand() + "\r");
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("\x1a");
  ASSERT_TRUE(t.See("Stopped")) << t.seen();
  ASSERT_TRUE(t.See("shell$ ", 2)) << t.seen();
  // The chat stops asking for bracketed pastes before it stops.
  size_t stopped = t.seen().find("Stopped");
  EXPECT_LT(t.seen().rfind("\033[?2004l", stopped), stopped) << t.seen();
  EXPECT_GT(t.seen().rfind("\033[?2004l", stopped), t.seen().find("[1] you › ")) << t.seen();
  t.Keys("stty -a | tr ' ' '\\n' | grep -x -e echo -e icanon | tr '\\n' ' '; echo END\r");
  EXPECT_TRUE(t.See("icanon echo END")) << t.seen();
  t.Keys("fg\r");
  EXPECT_TRUE(t.See("[1] you › ", 2)) << t.seen();
  // and asks again once it continues (waited for: it may come after the
  // prompt is drawn again).
  EXPECT_TRUE(t.See("\033[?2004h", 2)) << t.seen();
  EXPECT_GT(t.seen().rfind("\033[?2004h"), t.seen().rfind("\033[?2004l")) << t.seen();
  t.Keys("after fg\r");
  EXPECT_TRUE(t.See("agent › You said: after fg")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  ASSERT_TRUE(t.See("shell$ ", 3)) << t.seen();
  t.Keys("exit\r");
  EXPECT_EQ(t.Exit(), 0);
}

// The same under scripts/run (what `make run` runs): the run stops with the
// chat, so the shell gets the terminal, and fg brings the chat back.
TEST(ChatTerminal, CtrlZUnderTheRunScript) {
  ChatOnATerminal t;
  t.StartShell();
  ASSERT_TRUE(t.See("shell$ ")) << t.seen();
  std::string build = std::filesystem::path(BuiltProgram("dovrin-code-cli")).parent_path().string();
  t.Keys("HOME=" + t.dir() + " BUILD=" + build +
         " DOVRIN_CODE_SOCKET= DOVRIN_DEVHOST_STATE=:memory: " + "DOVRIN_RUN_CWD=" + t.dir() + " " +
         kDovrinSourceDir + "/scripts/run\r");
  ASSERT_TRUE(t.See("[1] you › ", 1, 30s)) << t.seen();
  t.Keys("\x1a");
  ASSERT_TRUE(t.See("Stopped")) << t.seen();
  ASSERT_TRUE(t.See("shell$ ", 2)) << t.seen();
  t.Keys("fg\r");
  EXPECT_TRUE(t.See("[1] you › ", 2)) << t.seen();
  t.Keys("still here\r");
  EXPECT_TRUE(t.See("agent › You said: still here")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  ASSERT_TRUE(t.See("shell$ ", 3, 30s)) << t.seen();
  t.Keys("echo status=$?\r");
  EXPECT_TRUE(t.See("status=0")) << t.seen();
  t.Keys("exit\r");
  EXPECT_EQ(t.Exit(), 0);
}

// A bridge that never answers does not freeze the chat: the spinner runs,
// commands and Ctrl-C still work, and the chat ends at once when asked.
TEST(ChatTerminal, AHungBridgeNeverFreezesTheChat) {
  ChatOnATerminal t;
  t.ListenSilently();
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("hello\r");
  EXPECT_TRUE(t.See("working… ")) << t.seen();
  t.Keys("/help\r");
  EXPECT_TRUE(t.See("this list")) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("nothing to stop: no session yet")) << t.seen();
  t.Keys("\x03");
  EXPECT_TRUE(t.See("bye", 1, 5s)) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
  EXPECT_EQ(t.Count("context deadline exceeded"), 0u) << t.seen();
}

// Resuming shows the conversation so far and numbers the next turn after it;
// /history shows it again.
TEST(ChatTerminal, ResumingReplaysTheConversation) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("first words\r");
  ASSERT_TRUE(t.See("agent › You said: first words")) << t.seen();
  ASSERT_TRUE(t.See("[2] you › ")) << t.seen();
  t.Keys("second words\r");
  ASSERT_TRUE(t.See("agent › You said: second words")) << t.seen();
  ASSERT_TRUE(t.See("[3] you › ")) << t.seen();
  t.Keys("/quit\r");
  ASSERT_TRUE(t.See("bye")) << t.seen();
  ASSERT_EQ(t.Exit(), 0);

  t.StartChat({"--latest"});
  ASSERT_TRUE(t.See("continuing session ")) << t.seen();
  EXPECT_TRUE(t.See("[1] you › first words")) << t.seen();
  EXPECT_TRUE(t.See("[2] you › second words")) << t.seen();
  EXPECT_TRUE(t.See("agent › You said: second words")) << t.seen();
  EXPECT_TRUE(t.See("[3] you › ")) << t.seen();
  t.Keys("third\r");
  EXPECT_TRUE(t.See("agent › You said: third")) << t.seen();
  EXPECT_TRUE(t.See("[4] you › ")) << t.seen();
  t.Keys("/history 2\r");
  EXPECT_TRUE(t.See("agent › You said: third", 2)) << t.seen();
  EXPECT_EQ(t.Count("[1] you › first words"), 1u) << t.seen();  // only the last two nodes
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

// /attach reads its paths as the bridge will: "~" expanded, quotes and escaped
// spaces, a FIFO refused without losing the others; a message refused for one
// attachment keeps the others and comes back on the line.
TEST(ChatTerminal, AttachAppliesTheBridgesRulesAtOnce) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  for (const char* name : {"a b.txt", "c d.txt", "home.txt", "gone.txt"}) {
    std::ofstream(t.dir() + "/" + name) << "x\n";
  }
  ASSERT_EQ(::mkfifo((t.dir() + "/fifo").c_str(), 0600), 0);
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("/attach \"a b.txt\" c\\ d.txt fifo ~/home.txt\r");
  EXPECT_TRUE(t.See("cannot attach fifo: not a regular file or directory")) << t.seen();
  EXPECT_TRUE(t.See("attached " + t.dir() + "/home.txt to the next message (3 in all)"))
      << t.seen();
  EXPECT_NE(t.seen().find("attached a b.txt"), std::string::npos) << t.seen();
  EXPECT_NE(t.seen().find("attached c d.txt"), std::string::npos) << t.seen();
  t.Keys("look\r");
  EXPECT_TRUE(t.See("with 3 attachment(s)")) << t.seen();
  EXPECT_TRUE(t.See("agent › You said: look")) << t.seen();
  ASSERT_TRUE(t.See("[2] you › ")) << t.seen();

  t.Keys("/attach a\\ b.txt gone.txt\r");
  ASSERT_TRUE(t.See("(2 in all)", 2)) << t.seen();
  std::filesystem::remove(t.dir() + "/gone.txt");
  t.Keys("again\r");
  EXPECT_TRUE(t.See("dropped the attachment(s) of that message: gone.txt")) << t.seen();
  EXPECT_TRUE(t.See("still attached to the next message: a b.txt")) << t.seen();
  EXPECT_TRUE(t.See("the message is back on the line")) << t.seen();
  t.Keys("\r");  // sends it again, with what is still attached
  EXPECT_TRUE(t.See("agent › You said: again")) << t.seen();
  EXPECT_TRUE(t.See("with 1 attachment(s)")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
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

// Sessions are named by a unique start of their id, in `chat --session` as
// in /resume; one that names several is refused listing them, an unknown one
// saying where they are listed. A refusal reads as the one-shot commands'.
TEST(ChatTerminal, SessionsGoByPrefixAndRefusalsSayWhatToDo) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  // Sessions until two share their first character: 17 at most.
  std::map<char, std::string> by_first;
  std::string one, other;
  while (other.empty()) {
    ASSERT_LT(by_first.size(), 17u);
    auto sent = t.Cli({"--json", "send", "--cwd", t.dir(), "hi"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    auto v = json::Parse(sent.out);
    ASSERT_TRUE(v && v->is_object()) << sent.out;
    std::string id(v->at("session").at("id").get_string());
    auto [it, fresh] = by_first.emplace(id[0], id);
    if (!fresh) std::tie(one, other) = std::pair(it->second, id);
  }
  const std::string shared(1, one[0]);

  // Ambiguous: the chat ends before anything is sent, listing the candidates.
  t.StartChat({"--session", shared});
  EXPECT_TRUE(t.See("is ambiguous")) << t.seen();
  EXPECT_TRUE(t.See(one.substr(0, 8))) << t.seen();
  EXPECT_TRUE(t.See(other.substr(0, 8))) << t.seen();
  EXPECT_NE(t.Exit(), 0);
  EXPECT_EQ(t.Count("You said"), 0u) << t.seen();

  // A unique start continues that session.
  t.StartChat({"--session", one.substr(0, 8)});
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("again\r");
  EXPECT_TRUE(t.See("agent › You said: again")) << t.seen();
  t.Keys("/sessions\r");
  EXPECT_TRUE(t.See("current: " + one)) << t.seen();
  EXPECT_EQ(t.Count("session " + one + " on chain"), 0u) << t.seen();  // not a new one

  // /resume goes by the same rules.
  t.Keys("/resume " + shared + "\r");
  EXPECT_TRUE(t.See("session \"" + shared + "\" is ambiguous")) << t.seen();
  t.Keys("/resume nosuch\r");
  EXPECT_TRUE(t.See("unknown session \"nosuch\" (/sessions lists them)")) << t.seen();
  t.Keys("/resume " + other.substr(0, 8) + "\r");
  EXPECT_TRUE(t.See("resumed session " + other)) << t.seen();

  // A refusal is explained: the purposes after an unknown one.
  t.Keys("/model 1 nosuchpurpose\r");
  EXPECT_TRUE(t.See("unsupported model purpose \"nosuchpurpose\"; the purposes are: ")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);

  // Unknown: refused by name, saying where the sessions are listed.
  t.StartChat({"--session", "nosuch"});
  EXPECT_TRUE(t.See("unknown session \"nosuch\" (\"dovrin-code-cli sessions\" lists them)"))
      << t.seen();
  EXPECT_NE(t.Exit(), 0);
}

// What another terminal does shows in an open chat: a model chosen, and a
// message sent in this directory.
TEST(ChatTerminal, ShowsWhatAnotherTerminalDoes) {
  ChatOnATerminal t;
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  auto models = t.Cli({"--json", "models"});
  ASSERT_EQ(models.status, 0) << models.err;
  auto catalog = json::Parse(models.out);
  ASSERT_TRUE(catalog && catalog->is_object()) << models.out;
  const auto& list = catalog->at("models").get_array();
  ASSERT_FALSE(list.empty());
  std::string id = json::Encode(list.back().at("id"));
  auto sel = t.Cli({"select", "brain_thinking", id});
  ASSERT_EQ(sel.status, 0) << sel.err;
  EXPECT_TRUE(t.See("model for brain_thinking is now ")) << t.seen();
  EXPECT_TRUE(t.See("(chosen in another terminal)")) << t.seen();

  auto sent = t.Cli({"send", "--cwd", t.dir(), "from elsewhere"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(t.See("was updated in another terminal")) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

// /stop in the middle of a long turn stops it there: the reply never comes.
TEST(ChatTerminal, StopInTheMiddleOfALongTurn) {
  ChatOnATerminal t({"--agent-pace", "500"});
  ASSERT_TRUE(t.StartHost());
  t.StartChat();
  ASSERT_TRUE(t.See("[1] you › ")) << t.seen();
  t.Keys("a long job\r");
  ASSERT_TRUE(t.See("thinking · ")) << t.seen();
  t.Keys("/stop\r");
  EXPECT_TRUE(t.See("stopped: ")) << t.seen();
  // The agent answers in order: the next message's reply comes, the stopped one's never.
  t.Keys("next\r");
  EXPECT_TRUE(t.See("agent › You said: next", 1, 30s)) << t.seen();
  EXPECT_EQ(t.Count("You said: a long job"), 0u) << t.seen();
  t.Keys("/quit\r");
  EXPECT_TRUE(t.See("bye")) << t.seen();
  EXPECT_EQ(t.Exit(), 0);
}

}  // namespace
}  // namespace dovrin::e2e
