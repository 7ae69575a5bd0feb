// Another local user against the plugin's endpoints: each test runs the
// attack as uid 65534 (through setpriv, so it needs root) against the real
// binary under the fake host, and checks that it gets nothing served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "helpers.h"
#include "kit/child_process.h"
#include "kit/fake_api.h"
#include "kit/line_client.h"

namespace dovrin::testkit {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kBash = "/bin/bash";
constexpr uid_t kOther = 65534;

// Why another user's attack cannot run here, or "" when it can.
std::string CannotRunAsAnotherUser() {
  if (::geteuid() != 0) return "running as another user needs root";
  if (::access(kSetpriv, X_OK) != 0) return "setpriv is missing";
  if (::access(kBash, X_OK) != 0) return "bash is missing";
  return "";
}

// Runs a bash script as uid 65534 with args as $1...
Output RunAsOther(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kBash, "-c", script, "attack"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, 30s);
}

// A free TCP port on the loopback address ip.
int FreeLoopbackPort(const std::string& ip) {
  sockaddr_storage s{};
  socklen_t len;
  if (ip.find(':') == std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    len = sizeof a;
  }
  int fd = ::socket(s.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  ::close(fd);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
}

size_t RefusalsOf(FakeHost& host, const std::string& peer_prefix) {
  size_t n = 0;
  for (const auto& log : host.Logs()) {
    if (json::StringAt(log, "message") != "dovrin_code.peer_refused") continue;
    if (json::StringAt(log.at("data").get_object(), "peer").rfind(peer_prefix, 0) == 0) ++n;
  }
  return n;
}

// The agent got one message, the owner's ("mine"), and nothing of the other
// user's.
void ExpectOnlyMine(const std::string& perceptions) {
  EXPECT_EQ(std::count(perceptions.begin(), perceptions.end(), '\n'), 1) << perceptions;
  EXPECT_NE(perceptions.find("mine"), std::string::npos) << perceptions;
  EXPECT_EQ(perceptions.find("another user"), std::string::npos) << perceptions;
}

// A plugin serving a workspace on a TCP endpoint, with a control API behind.
class TcpEndpoint {
 public:
  explicit TcpEndpoint(const std::string& ip) : ip_(ip) {
    EXPECT_TRUE(api_.Start());
    api_.Script("POST", "/api/chains/*/resume", {200, "{}"});
    std::filesystem::create_directories(home_.path() / "proj" / ".git");
    workspace_ = (home_.path() / "proj").string();
    port_ = FreeLoopbackPort(ip);
    host_.Start(PluginBinary(), IsolatedEnv(home_));
    EXPECT_TRUE(host_.WaitHelloAnswered());
    const std::string bracketed = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    endpoint_ = "tcp://" + bracketed + ":" + std::to_string(port_);
    auto answer = host_.Request(
        "lifecycle.load", json::Object{{"config", json::Object{{"socket_path", endpoint_},
                                                               {"api_base", api_.BaseURL()}}}});
    EXPECT_TRUE(answer && answer->Kind == "RESPONSE");
  }

  // The request line that sends text to the agent.
  std::string SendLine(const std::string& text) const {
    return json::Encode(
        json::Value(json::Object{{"id", "x"},
                                 {"method", "message.send"},
                                 {"params", json::Object{{"cwd", workspace_}, {"text", text}}}}));
  }

  // What reached the agent, one message a line.
  std::string Perceptions() const {
    std::string texts;
    for (const auto& call : host_.Calls("perception.route")) {
      const json::Value params = call.Params.ToValue();
      texts += json::Encode(params.get_object().at("message")) + "\n";
    }
    return texts;
  }

  TempDir home_;
  FakeAPI api_;
  FakeHost host_;
  std::string ip_, workspace_, endpoint_;
  int port_ = -1;
};

// Another user floods the TCP endpoint with connections. Every refusal is
// accounted for, but the host is told of a few a second (each log is a call),
// and the owner is still served.
TEST(OtherUser, AFloodOfRefusedClientsIsLoggedAFewTimesASecond) {
  if (auto why = CannotRunAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
  TcpEndpoint plugin("127.0.0.1");
  constexpr size_t kTries = 300;
  const auto start = std::chrono::steady_clock::now();
  Output attack = RunAsOther(
      "for i in $(seq $3); do exec 3<>/dev/tcp/$1/$2 || exit 2; exec 3>&-; done",
      {"127.0.0.1", std::to_string(plugin.port_), std::to_string(kTries)});
  const auto flood = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(attack.status, 0) << attack.err;

  // A refusal is logged with its peer, or counted in a second's {"unlogged": N}.
  size_t logs = 0, accounted = 0;
  auto count = [&] {
    logs = accounted = 0;
    for (const auto& log : plugin.host_.Logs()) {
      if (json::StringAt(log, "message") != "dovrin_code.peer_refused") continue;
      ++logs;
      const auto* unlogged = log.at("data").get_object().if_contains("unlogged");
      accounted += unlogged ? unlogged->to_number<size_t>() : 1;
    }
    return accounted;
  };
  EXPECT_TRUE(WaitFor([&] { return count() == kTries; })) << accounted << " accounted for";
  // Ten a second, and one count at the end of each second with more.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(flood).count() + 2;
  EXPECT_LE(logs, static_cast<size_t>(11 * seconds)) << logs << " logs in under " << seconds << " s";

  LineClient mine;
  ASSERT_TRUE(mine.Connect(plugin.endpoint_));
  json::Object answer =
      mine.Call("message.send", json::Object{{"cwd", plugin.workspace_}, {"text", "mine"}});
  EXPECT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer));
  ExpectOnlyMine(plugin.Perceptions());
}

// Another user connects, writes its requests and closes before the server
// took the connection (here: while the plugin is stopped). What is left of
// its socket is listed as root's, the user a plugin run as root runs as; the
// server must still refuse it and serve none of its lines.
TEST(OtherUser, TcpClientGoneBeforeAcceptIsNotServed) {
  if (auto why = CannotRunAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    if (FreeLoopbackPort(ip) < 0) {
      std::cerr << "no loopback address " << ip << " here\n";
      continue;
    }
    TcpEndpoint plugin(ip);
    constexpr int kTries = 5;
    ASSERT_EQ(::kill(plugin.host_.pid(), SIGSTOP), 0);
    Output attack = RunAsOther(
        "for i in $(seq $4); do exec 3<>/dev/tcp/$1/$2 || exit 2; printf '%s\\n' \"$3\" >&3; "
        "exec 3>&-; done",
        {ip, std::to_string(plugin.port_), plugin.SendLine("from another user"),
         std::to_string(kTries)});
    ASSERT_EQ(::kill(plugin.host_.pid(), SIGCONT), 0);
    ASSERT_EQ(attack.status, 0) << attack.err;

    const std::string peer = ip.find(':') == std::string::npos ? ip + ":" : "[" + ip + "]:";
    EXPECT_TRUE(WaitFor([&] { return RefusalsOf(plugin.host_, peer) == kTries; }))
        << RefusalsOf(plugin.host_, peer) << " refusals";
    // The owner is served at once, and only its message reached the agent.
    LineClient mine;
    ASSERT_TRUE(mine.Connect(plugin.endpoint_));
    json::Object answer =
        mine.Call("message.send", json::Object{{"cwd", plugin.workspace_}, {"text", "mine"}});
    EXPECT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer));
    EXPECT_TRUE(plugin.host_.WaitCalls("perception.route", 1));
    ExpectOnlyMine(plugin.Perceptions());
  }
}

// Another user that stays connected is refused too, and nothing it wrote is
// served; the owner's client beside it is served.
TEST(OtherUser, ConnectedTcpClientOfAnotherUserIsNotServed) {
  if (auto why = CannotRunAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
  TcpEndpoint plugin("127.0.0.1");
  LineClient mine;
  ASSERT_TRUE(mine.Connect(plugin.endpoint_));
  // Writes the line and reads until the server closes (or resets) the
  // connection.
  Output attack = RunAsOther(
      "exec 3<>/dev/tcp/$1/$2 || exit 2; printf '%s\\n' \"$3\" >&3; timeout 10 cat <&3 "
      "2>/dev/null; exit 0",
      {"127.0.0.1", std::to_string(plugin.port_), plugin.SendLine("from another user")});
  EXPECT_EQ(attack.status, 0) << attack.err;
  EXPECT_EQ(attack.out, "");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& log : plugin.host_.Logs()) {
      if (json::StringAt(log, "message") != "dovrin_code.peer_refused") continue;
      const auto* uid = log.at("data").get_object().if_contains("uid");
      if (uid && uid->is_number() && uid->to_number<double>() == kOther) return true;
    }
    return false;
  }));
  json::Object answer =
      mine.Call("message.send", json::Object{{"cwd", plugin.workspace_}, {"text", "mine"}});
  EXPECT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer));
  ExpectOnlyMine(plugin.Perceptions());
}

// Answer of a load with socket_path socket: "" when it loaded, else the error.
std::string LoadFailure(FakeHost& host, const std::string& socket) {
  auto a = host.Request("lifecycle.load",
                        json::Object{{"config", json::Object{{"socket_path", socket}}}});
  if (!a) return "no answer";
  if (a->Kind != "ERROR") return "";
  return a->Error ? a->Error->Message : "error without a message";
}

// A child of another user that keeps connecting to the Unix socket at a
// path until stopped. Stop gives its exit status: 1 once a connect went
// through, 0 when every try was refused and some reached the socket, 3 when
// none did. It is killed if the test ends first.
class SpinningConnector {
 public:
  explicit SpinningConnector(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;  // the plugin must not hold it
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(stop_[0]);
      return;
    }
    // Only system calls from here: the parent has threads.
    ::close(stop_[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(2);
    }
    bool reached = false;
    for (;;) {
      pollfd p{stop_[0], POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) ::_exit(reached ? 0 : 3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) ::_exit(2);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(1);
      reached = reached || errno == EACCES;
      ::close(fd);
    }
  }
  ~SpinningConnector() {
    if (pid_ > 0 && stop_[1] >= 0) ::kill(pid_, SIGKILL);
    (void)Stop();
  }
  bool started() const { return pid_ > 0; }
  int Stop() {
    if (stop_[1] < 0) return status_;
    ::close(stop_[1]);
    stop_[1] = -1;
    if (pid_ > 0) status_ = WaitChild(pid_, 10s);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  int status_ = -1;
};

// Another user spinning connect() on the socket's path while the plugin,
// under umask 000, loads again and again (each load closes the server before)
// in a directory others may enter:
// no connect ever goes through, not even between bind and the mode change.
TEST(OtherUser, UnixSocketIsNeverConnectableByAnotherUser) {
  if (auto why = CannotRunAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
  TempDir home;
  const auto dir = home.path() / "open";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string socket = (dir / "dc.sock").string();
  // The attacker starts first, so that it holds none of the plugin's pipes.
  SpinningConnector attacker(socket);
  ASSERT_TRUE(attacker.started());
  FakeHost host;
  const mode_t old_mask = ::umask(0);
  host.Start(PluginBinary(), IsolatedEnv(home));
  ::umask(old_mask);
  ASSERT_TRUE(host.WaitHelloAnswered());
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(LoadFailure(host, socket), "") << "round " << round;
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(attacker.Stop(), 0) << "1: another user connected; 3: it never reached the socket";
  // Nothing of the private directories the socket was bound in is left.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"dc.sock"});
}

// A socket directory that others could swap the socket in is refused with
// its path; one that is the user's own or sticky is taken.
TEST(OtherUser, SocketDirectoryOthersControlIsRefused) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitHelloAnswered());
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;        // a uid other than ours needs root to set up
    std::string error;  // after the directory's path; "" when the load succeeds
  } cases[] = {
      {"own and private", 0700, ::geteuid(), ""},
      {"own, others may read", 0755, ::geteuid(), ""},
      {"writable by all, sticky", 01777, ::geteuid(), ""},
      {"writable by all", 0777, ::geteuid(), " is writable by other users"},
      {"writable by the group", 0770, ::geteuid(), " is writable by other users"},
      {"another user's", 0700, kOther, " belongs to another user (uid 65534)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) {
      std::cerr << "skipped without root: " << c.name << "\n";
      continue;
    }
    const auto dir = home.path() / ("d" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const std::string socket = (dir / "dc.sock").string();
    if (c.error.empty()) {
      EXPECT_EQ(LoadFailure(host, socket), "");
      EXPECT_TRUE(std::filesystem::is_socket(socket));
    } else {
      EXPECT_EQ(LoadFailure(host, socket), "socket directory " + dir.string() + c.error);
      EXPECT_FALSE(std::filesystem::exists(socket));
    }
  }
}

}  // namespace
}  // namespace dovrin::testkit
