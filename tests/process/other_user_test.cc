// Another local user against the plugin's endpoints: each test runs the
// attack as uid 65534 (through setpriv, so it needs root) against the real
// binary under the fake host, and checks that it gets nothing served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
int FreePort(const std::string& ip) {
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
    port_ = FreePort(ip);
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

// Another user connects, writes its requests and closes before the server
// took the connection (here: while the plugin is stopped). What is left of
// its socket is listed as root's, the user a plugin run as root runs as; the
// server must still refuse it and serve none of its lines.
TEST(OtherUser, TcpClientGoneBeforeAcceptIsNotServed) {
  if (auto why = CannotRunAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    if (FreePort(ip) < 0) {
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

}  // namespace
}  // namespace dovrin::testkit
