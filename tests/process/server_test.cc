// The client socket server and the line protocol, against the real binary.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "helpers.h"
#include "kit/fake_api.h"
#include "kit/line_client.h"
#include "protocol/admin_records.h"

namespace dovrin::testkit {
namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Binds a Unix socket at path; listening when live, else left stale.
int BindUnix(const std::string& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listen) ::listen(fd, 4);
  return fd;
}

std::string LoadError(FakeHost& host, const std::string& socket) {
  auto a = host.Request("lifecycle.load",
                        json::Object{{"config", json::Object{{"socket_path", socket}}}});
  if (!a || a->Kind != "ERROR" || !a->Error) return "";
  return a->Error->Message;
}

TEST(Server, SocketFileModesAndReadyLog) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto logs = host.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(json::Encode(json::Value(logs.back())),
            json::Encode(json::Value(json::Object{
                {"data", json::Object{{"socket_path", socket}}},
                {"level", "info"},
                {"message", "dovrin_code.ready"}})));
}

TEST(Server, PrepareSocketCases) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitHelloAnswered());

  // A stale socket left by a dead process is replaced.
  std::string stale = (home.path() / "stale.sock").string();
  ::close(BindUnix(stale, false));
  EXPECT_EQ(LoadError(host, stale), "");
  LineClient c;
  EXPECT_TRUE(c.Connect(stale));
  c.Close();

  // A live server keeps its socket.
  std::string live = (home.path() / "live.sock").string();
  int live_fd = BindUnix(live, true);
  EXPECT_EQ(LoadError(host, live), "dovrin-code socket is already active at " + live);
  ::close(live_fd);

  // Anything that is not a socket is refused and left alone.
  std::string file = (home.path() / "file").string();
  std::ofstream(file) << "keep me";
  EXPECT_EQ(LoadError(host, file), "refusing to replace non-socket path " + file);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");

  // The failed loads left no server: the earlier one was closed first.
  LineClient c2;
  EXPECT_FALSE(c2.Connect(stale));
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(Server, TcpLoopbackEndpointCreatesNoFile) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitHelloAnswered());
  std::string endpoint = "tcp://127.0.0.1:" + std::to_string(FreePort());
  EXPECT_EQ(LoadError(host, endpoint), "");
  LineClient c;
  ASSERT_TRUE(c.Connect(endpoint));
  EXPECT_EQ(json::Encode(json::Value(c.Call("ping"))), R"({"id":"c1","result":{"ok":true,"version":4}})");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  // Unload closes the listener and the client connection.
  auto unload = host.Request("lifecycle.unload", json::Any());
  ASSERT_TRUE(unload);
  EXPECT_TRUE(c.WaitClosed());
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

// Connects to 127.0.0.1:port as uid in a child process, sends a ping and
// reads: 0 when the server closed the connection without a byte, 1 when it
// answered, 2 when the child could not get that far.
int PingAsUser(int port, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the parent has threads.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    static const char kPing[] = "{\"id\":\"1\",\"method\":\"ping\"}\n";
    (void)!::write(fd, kPing, sizeof kPing - 1);
    char b;
    ssize_t n = ::read(fd, &b, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
  }
  return pid < 0 ? 2 : WaitChild(pid, 10s);
}

// A TCP port is open to every local user: the server answers its own user's
// clients and drops others, naming them in its log.
TEST(Server, TcpEndpointServesOnlyItsOwnersClients) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitHelloAnswered());
  const int port = FreePort();
  ASSERT_EQ(LoadError(host, "tcp://127.0.0.1:" + std::to_string(port)), "");
  LineClient mine;
  ASSERT_TRUE(mine.Connect("tcp://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(json::Encode(json::Value(mine.Call("ping"))),
            R"({"id":"c1","result":{"ok":true,"version":4}})");
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to start";
  const uid_t other = 65534;
  EXPECT_EQ(PingAsUser(port, other), 0);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& log : host.Logs()) {
      if (json::StringAt(log, "message") != "dovrin_code.peer_refused") continue;
      const auto& data = log.at("data").get_object();
      const auto* uid = data.if_contains("uid");
      return json::StringAt(data, "peer").rfind("127.0.0.1:", 0) == 0 && uid != nullptr &&
             uid->is_number() && uid->to_number<double>() == other;
    }
    return false;
  }));
  // The refusal leaves the owner's clients served.
  EXPECT_FALSE(mine.Call("ping").empty());
}

// A host that closes the stream as soon as the unload is answered (as the
// real one does) must still find the plugin's socket file gone once it exited:
// the end of the stream waits for the shutdown the unload began.
TEST(Server, EndOfStreamRightAfterUnloadStillRemovesTheSocket) {
  for (int round = 0; round < 5; ++round) {
    TempDir home;
    FakeHost host;
    std::string socket = StartAndLoad(host, home);
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<LineClient>());
      ASSERT_TRUE(clients.back()->Connect(socket));
      clients.back()->Call("ping");
    }
    std::string id = host.SendRequest("lifecycle.unload", json::Any());
    ASSERT_TRUE(host.WaitAnswer(id));
    host.CloseStdin();
    ASSERT_EQ(host.Wait(), 0) << host.Stderr();
    EXPECT_FALSE(std::filesystem::exists(socket)) << "round " << round;
  }
}

TEST(Server, LineProtocolTable) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  struct Case {
    std::string line;  // sent with "\n" appended
    std::string want;  // exact answer line; "~code" checks only the error code and no id
  } cases[] = {
      {R"({"id":"1","method":"ping"})", R"({"id":"1","result":{"ok":true,"version":4}})"},
      {R"({"id":"2","method":"ping","params":[1,2]})", R"({"id":"2","result":{"ok":true,"version":4}})"},
      {R"({"id":"3","method":"no.such"})",
       R"({"id":"3","error":{"code":"method_not_found","message":"unknown method no.such"}})"},
      {R"({"id":"4","method":"PING"})",
       R"({"id":"4","error":{"code":"method_not_found","message":"unknown method PING"}})"},
      {"", "~invalid_json"},
      {"plain text", "~invalid_json"},
      {R"({"id":5,"method":"ping"})", "~invalid_json"},
      {"{}", R"({"error":{"code":"method_not_found","message":"unknown method "}})"},
      {"null", R"({"error":{"code":"method_not_found","message":"unknown method "}})"},
      {R"({"id":"6","method":"chain.resume","params":7})", "~request_failed"},
      {R"({"method":"chain.resume","params":"x"})", "~request_failed"},
      {"{\"id\":\"7\",\"method\":\"ping\"}\r", R"({"id":"7","result":{"ok":true,"version":4}})"},
      {R"({"id":"\u003c8\u003e","method":"ping"})", R"({"id":"\u003c8\u003e","result":{"ok":true,"version":4}})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.line);
    ASSERT_TRUE(c.SendRaw(cs.line + "\n"));
    auto got = c.NextLine();
    ASSERT_TRUE(got);
    if (cs.want[0] == '~') {
      auto v = json::Parse(*got);
      ASSERT_TRUE(v);
      const auto& o = v->get_object();
      if (cs.line.find("\"id\":\"6\"") == std::string::npos) {
        EXPECT_FALSE(o.contains("id")) << *got;
      }
      EXPECT_FALSE(o.contains("result"));
      EXPECT_EQ(json::StringAt(o.at("error").get_object(), "code"), cs.want.substr(1)) << *got;
    } else {
      EXPECT_EQ(*got, cs.want);
    }
  }
  // Back-to-back requests are answered in order; a last line without a line
  // feed counts when the client closes its side.
  ASSERT_TRUE(c.SendRaw(R"({"id":"a","method":"ping"})" "\n" R"({"id":"b","method":"nope"})" "\n"
                        R"({"id":"c","method":"ping"})"));
  ::shutdown(c.fd(), SHUT_WR);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto l = c.NextLine();
    ASSERT_TRUE(l);
    ids.emplace_back(json::StringAt(json::Parse(*l)->get_object(), "id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, AgentNodeEventsReachEveryClientInHostOrder) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  LineClient a, b;
  ASSERT_TRUE(a.Connect(socket));
  ASSERT_TRUE(b.Connect(socket));
  ASSERT_FALSE(a.Call("ping").empty());  // both registered with the server
  ASSERT_FALSE(b.Call("ping").empty());
  auto subs = host.Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(json::StringAt(host.Calls("agent.event.subscribe")[0].Params.ToValue().get_object(), "pattern"),
            "chain.node.appended");

  // Ignored: other types, and data that is not a node.
  host.DeliverEvent(subs[0], json::Object{{"type", "chain.node.appended"},
                                          {"data", json::Object{{"id", "x"}, {"chain_id", "c"}}}});
  host.DeliverEvent(subs[0], json::Object{{"type", "agent.chain.node.appended"},
                                          {"data", json::Object{{"id", "no-chain"}}}});
  host.DeliverEvent(subs[0], json::Object{{"type", "agent.chain.node.appended"},
                                          {"data", json::Object{{"id", 5}, {"chain_id", "c"}}}});
  // Pushed: node_id standing in for id, a top-level call_id moved into content.
  host.DeliverEvent(subs[0], json::Object{{"type", "agent.chain.node.appended"},
                                          {"data", json::Object{{"node_id", "n-1"},
                                                                {"chain_id", "c1"},
                                                                {"call_id", "call-9"},
                                                                {"sequence", 1},
                                                                {"node_type", "tool_call"},
                                                                {"role", "assistant"}}}});
  constexpr int kBurst = 200;
  for (int i = 2; i <= kBurst + 1; ++i) {
    DeliverNode(host, subs[0], "n-" + std::to_string(i), "c1", "<b>&", i);
  }
  for (LineClient* c : {&a, &b}) {
    auto first = c->WaitEvent("node.appended");
    ASSERT_TRUE(first);
    EXPECT_EQ(json::Encode(json::Value(*first)),
              R"({"data":{"chain_id":"c1","content":{"call_id":"call-9"},"id":"n-1","node_type":"tool_call","role":"assistant","sequence":1},"event":"node.appended"})");
    for (int i = 2; i <= kBurst + 1; ++i) {
      auto ev = c->WaitEvent("node.appended");
      ASSERT_TRUE(ev);
      EXPECT_EQ(json::StringAt(ev->at("data").get_object(), "id"), "n-" + std::to_string(i));
    }
  }
  // The exact wire form: record key order, escaping, no id.
  bool seen = false;
  for (const auto& l : a.AllLines()) {
    if (l.find("\"n-2\"") != std::string::npos) {
      EXPECT_EQ(l, R"({"event":"node.appended","data":{"id":"n-2","chain_id":"c1","sequence":2,"node_type":"","role":"","content":{"text":"\u003cb\u003e\u0026"}}})");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(Server, AStalledClientIsDroppedWhileOthersGetEverything) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  LineClient reader;
  ASSERT_TRUE(reader.Connect(socket));
  ASSERT_FALSE(reader.Call("ping").empty());
  // A client that connects, asks once, and never reads again.
  int stalled = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string ping = R"({"id":"s","method":"ping"})" "\n";
  ASSERT_EQ(::send(stalled, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
  ASSERT_FALSE(reader.Call("ping").empty());  // the stalled one is registered by now

  auto subs = host.Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  const std::string big(1 << 20, 'x');
  constexpr int kEvents = 48;  // 48 MiB: past the 32 MiB backlog of the stalled client
  for (int i = 0; i < kEvents; ++i) {
    DeliverNode(host, subs[0], "big-" + std::to_string(i), "c", big);
  }
  for (int i = 0; i < kEvents; ++i) {
    auto ev = reader.WaitEvent("node.appended", nullptr, 30s);
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(json::StringAt(ev->at("data").get_object(), "id"), "big-" + std::to_string(i));
  }
  // The stalled client was disconnected: draining its socket ends in EOF.
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(stalled, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0);
      break;
    }
    total += static_cast<size_t>(n);
  }
  EXPECT_LT(total, static_cast<size_t>(kEvents) << 20);
  ::close(stalled);
  // And the server still serves.
  EXPECT_FALSE(reader.Call("ping").empty());
}

// Valid JSON that no double can hold, or with a lone surrogate escape, still
// reads as a request: the answer keeps its id.
TEST(Server, UnrepresentableNumbersAndLoneSurrogatesKeepTheRequestId) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  const std::string million_digits = "1" + std::string(1000000, '0');
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"id":"1","method":"chain.nodes","params":{"chain_id":"c","limit":1e400}})",
       R"({"id":"1","error":{"code":"request_failed","message":"json: number out of range in field limit"}})"},
      {R"({"id":"2","method":"config.update","params":{"key":"k","value":)" + million_digits + "}}",
       R"({"id":"2","error":{"code":"request_failed","message":"json: number out of range in field value"}})"},
      {R"({"id":"\ud800","method":"ping"})",
       "{\"id\":\"\xef\xbf\xbd\",\"result\":{\"ok\":true,\"version\":4}}"},
      // What no method reads fails nothing: params of a method without any,
      // an unknown parameter, an unknown member of the request.
      {R"({"id":"3","method":"ping","params":1e309})", R"({"id":"3","result":{"ok":true,"version":4}})"},
      {R"({"id":"4","method":"ping","params":{"n":-1e309}})",
       R"({"id":"4","result":{"ok":true,"version":4}})"},
      {R"({"id":"5","method":"ping","junk":1e309})", R"({"id":"5","result":{"ok":true,"version":4}})"},
      {R"({"id":"6","method":"chain.nodes","params":{"chain_id":"nosuch","junk":1e309}})",
       R"({"id":"6","result":[]})"},
      {R"({"id":"7","method":"config.update","params":{"key":"k","value":{"a":[0,{"b":1e400}]}}})",
       R"({"id":"7","error":{"code":"request_failed","message":"json: number out of range in field value.a.1.b"}})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.line.substr(0, 80));
    ASSERT_TRUE(c.SendRaw(cs.line + "\n"));
    auto got = c.NextLine();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, cs.want);
  }
}

// Lines and control-API replies of several MiB are answered in full and
// exactly: a ping ignores params it does not read, config.update sends on
// and echoes its value as received (keys sorted, numbers as doubles), and a
// plugins.list reply comes back as the same records, one connection serving
// small requests between and after the large ones.
TEST(Server, LargeLinesAndRepliesAreAnsweredExactly) {
  TempDir home;
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  api.Handle("PUT", "/api/config/*", [](const RecordedRequest&) { return Reply{200, "{}"}; });
  // A value with what its generic form changes: key order, duplicate keys,
  // number spellings, escapes.
  const std::string item =
      R"({"b":[1.50,-0,1e2,12345678901234567890],"a":{"z":"\u00e9\n<&>","y":null,"z":"last"},)"
      R"("c":[true,false,{}],"\u0064":"\ud83d\ude00"})";
  std::string value = "[";
  while (value.size() < (4u << 20)) value += (value.size() > 1 ? "," : "") + item;
  value += "]";
  std::string plugins = "[";
  for (int i = 0; plugins.size() < (3u << 20); ++i) {
    plugins += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) +
               R"(","Name":"n","is_enabled":true,"error_msg":"","config":{"b":2,"a":[1]},)"
               R"("unknown":{"deep":[1,2,3]},"description":")" + std::string(200, 'd') + R"("})";
  }
  plugins += "]";
  api.Script("GET", "/api/plugins", {200, plugins});
  FakeHost host;
  std::string socket = StartAndLoad(host, home, json::Object{{"api_base", api.BaseURL()}});
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));

  const std::string generic = json::Encode(json::ToGeneric(*json::Parse(value)));
  std::vector<protocol::Plugin> records;
  ASSERT_TRUE(json::Decode(*json::Parse(plugins), records));
  const std::string ping = R"({"id":"p","result":{"ok":true,"version":4}})";
  struct Case {
    std::string name, line, want;
  } cases[] = {
      {"ping with large params", R"({"id":"p","method":"ping","params":{"pad":)" + value + "}}",
       ping},
      {"small request after a large one", R"({"id":"p","method":"ping"})", ping},
      {"config.update with a large value",
       R"({"id":"u","method":"config.update","params":{"key":"k","value":)" + value + "}}",
       R"({"id":"u","result":{"key":"k","value":)" + generic + "}}"},
      {"plugins.list with a large reply", R"({"id":"l","method":"plugins.list","params":[1]})",
       R"({"id":"l","result":)" + json::Encode(records) + "}"},
      {"and after them", R"({"id":"p","method":"ping","params":null})", ping},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_TRUE(c.SendRaw(cs.line + "\n"));
    auto got = c.NextLine(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), cs.want.size());
    EXPECT_TRUE(*got == cs.want) << got->substr(0, 300);
  }
  auto sent = api.Requests();
  ASSERT_EQ(sent.size(), 2u);  // the update and the plugin list
  EXPECT_EQ(sent[0].target, "/api/config/k");
  EXPECT_TRUE(sent[0].body == R"({"module":"dovrin-code","value":)" + generic + "}")
      << sent[0].body.substr(0, 300);
}

// Lines sent right behind a large one, whole or in part, are answered in
// order: the large line's buffer is let go once it is answered only when
// nothing else waits in it.
TEST(Server, LinesBehindALargeLineAreNotLost) {
  TempDir home;
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  api.Handle("PUT", "/api/config/*", [](const RecordedRequest&) { return Reply{200, "{}"}; });
  FakeHost host;
  std::string socket = StartAndLoad(host, home, json::Object{{"api_base", api.BaseURL()}});
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  std::string value = "[0";
  while (value.size() < (3u << 20)) value += ",0";
  value += "]";
  const std::string update =
      R"({"id":"u","method":"config.update","params":{"key":"k","value":)" + value + "}}";
  const std::string ping = R"({"id":"p","method":"ping"})";
  // Behind the large line: a whole line; a line whose end comes later.
  ASSERT_TRUE(c.SendRaw(update + "\n" + ping + "\n" + update + "\n" + ping.substr(0, 9)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.SendRaw(ping.substr(9) + "\n"));
  for (const char* id : {"u", "p", "u", "p"}) {
    SCOPED_TRACE(id);
    auto got = c.NextLine(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind(R"({"id":")" + std::string(id) + R"(","result":)", 0), 0u)
        << got->substr(0, 200);
  }
}

// Out of descriptors, accept fails until clients leave: the server waits and
// tries again instead of refusing every later client, and says so once.
TEST(Server, AcceptRecoversWhenDescriptorsComeBack) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  // Room for a few dozen clients above what the plugin holds now.
  size_t open_now = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(host.pid()) + "/fd")) {
    (void)e;
    ++open_now;
  }
  const rlimit limit{open_now + 40, open_now + 40};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  auto logged = [&](const std::string& message) {
    int n = 0;
    for (const auto& log : host.Logs()) n += json::StringAt(log, "message") == message;
    return n;
  };
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(clients.back()->Connect(socket)) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return logged("dovrin_code.accept_failed") > 0; }));
  clients.clear();
  LineClient late;
  ASSERT_TRUE(late.Connect(socket));
  EXPECT_EQ(json::Encode(json::Value(late.Call("ping", {}, 5s))),
            R"({"id":"c1","result":{"ok":true,"version":4}})");
  EXPECT_EQ(logged("dovrin_code.accept_failed"), 1) << "one log line for the whole outage";
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(Server, OverlongLineClosesTheConnection) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  std::string huge(8 * 1024 * 1024 + 16, 'a');
  c.SendRaw(huge);
  EXPECT_TRUE(c.WaitClosed(20s));
  EXPECT_TRUE(c.AllLines().empty());
  LineClient d;
  ASSERT_TRUE(d.Connect(socket));
  EXPECT_FALSE(d.Call("ping").empty());
}

TEST(Server, ClosingTheServerCutsARequestInFlight) {
  TempDir home;
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  api.Script("POST", "/api/chains/slow/resume", {200, "{}", std::chrono::milliseconds(20000)});
  FakeHost host;
  std::string socket = StartAndLoad(host, home, json::Object{{"api_base", api.BaseURL()}});
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  ASSERT_TRUE(c.SendRaw(R"({"id":"r","method":"chain.resume","params":{"chain_id":"slow"}})" "\n"));
  ASSERT_TRUE(api.WaitForRequests(1, 10s));
  auto start = std::chrono::steady_clock::now();
  // A configuration update replaces the server: its clients are closed and
  // their requests cancelled.
  std::string socket2 = (home.path() / "second.sock").string();
  auto update = host.Request("lifecycle.config.update",
                             json::Object{{"new_config", json::Object{{"socket_path", socket2},
                                                                      {"api_base", api.BaseURL()}}}});
  ASSERT_TRUE(update);
  EXPECT_EQ(json::Encode(update->Result), R"({"accepted":true})");
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(std::filesystem::exists(socket));
  LineClient d;
  ASSERT_TRUE(d.Connect(socket2));
  EXPECT_FALSE(d.Call("ping").empty());
  api.Stop();
}

TEST(Server, AFailedUpdateLeavesTheRunningServerAndItsClients) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  ASSERT_FALSE(c.Call("ping").empty());
  auto update = host.Request("lifecycle.config.update",
                             json::Object{{"new_config", json::Object{{"socket_path", "tcp://0.0.0.0:1"}}}});
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->Error);
  EXPECT_EQ(update->Error->Message, "tcp socket_path must use a loopback host");
  EXPECT_FALSE(c.Call("ping").empty());
}

TEST(Server, DaemonShutdownAnswersThenClosesAndSignalsTheParent) {
  TempDir home;
  FakeHost host;
  // The plugin runs under a shell, which plays the host process to be signalled.
  host.Start("/bin/sh", IsolatedEnv(home), {"-c", "\"$0\"; exit 7", PluginBinary()});
  ASSERT_TRUE(host.WaitHelloAnswered());
  std::string socket = (home.path() / "dc.sock").string();
  EXPECT_EQ(LoadError(host, socket), "");
  LineClient c;
  ASSERT_TRUE(c.Connect(socket));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(json::Encode(json::Value(c.Call("daemon.shutdown"))), R"({"id":"c1","result":{"ok":true}})");
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(host.Wait(5s), 128 + SIGTERM);  // the shell died of SIGTERM
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace dovrin::testkit
