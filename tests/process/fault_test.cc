// Faults the plugin must ride out, against the real binary under the fake
// host: a control API that hangs, refuses connections, fails, or answers
// garbage or too much; a host call never answered; a host that closes the
// plugin's input mid-request or stops reading its output; a client that stops
// reading during an event flood; running out of descriptors or of threads;
// an answer larger than a client's backlog limit; lines at the length limit;
// a thousand idle clients.
//
// Each case checks the promised outcome within its deadline, that other
// clients are still served, that nothing is lost, and that the process lives
// on and ends cleanly when the host closes its input. The plugin's peak
// resident set is recorded with each result (never asserted).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "bridge/api/api_client.h"
#include "bridge/server/server.h"
#include "helpers.h"
#include "kit/fake_api.h"
#include "kit/line_client.h"
#include "kit/raw_server.h"

namespace dovrin::testkit {
namespace {

using bridge::APIClient;

// How long one host service call over the bus may wait (the runtime's limit).
constexpr std::chrono::seconds kHostCallLimit{30};
// Added to a deadline for the answer to travel on a loaded machine.
constexpr std::chrono::seconds kSlack{10};
const std::string kPong = R"({"ok":true,"version":4})";
// Threads the plugin may run however many clients it serves.
constexpr long kFewThreads = 12;

// Whether pid is a live process: neither gone nor a zombie.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A figure of /proc/PID/status ("VmHWM" in KiB, "Threads"); 0 when missing.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Threads pid runs now.
long Threads(pid_t pid) { return StatusKiB(pid, "Threads"); }

// Descriptors pid holds now.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Keeps a process from starting threads (or processes) while it lives. A
// user's process limit (RLIMIT_NPROC) does not bind root, so for root the
// process is put in a pids cgroup (version 1) of its own, capped at what it
// runs now.
class NoNewThreads {
 public:
  // None, with the reason in *why, when neither way is open here.
  static std::unique_ptr<NoNewThreads> Apply(pid_t pid, std::string* why) {
    std::unique_ptr<NoNewThreads> f(new NoNewThreads(pid));
    if (::geteuid() != 0) {
      if (::prlimit(pid, RLIMIT_NPROC, nullptr, &f->old_) != 0) {
        *why = "prlimit: " + std::string(std::strerror(errno));
        return nullptr;
      }
      const rlimit none{0, f->old_.rlim_max};
      if (::prlimit(pid, RLIMIT_NPROC, &none, nullptr) != 0) {
        *why = "prlimit: " + std::string(std::strerror(errno));
        return nullptr;
      }
      f->limited_ = true;
      return f;
    }
    const std::string root = "/sys/fs/cgroup/pids";
    f->group_ = root + "/dovrin-test-" + std::to_string(pid);
    if (::mkdir(f->group_.c_str(), 0700) != 0) {
      *why = "no pids cgroup to cap root's threads: mkdir " + f->group_ + ": " +
             std::strerror(errno);
      f->group_.clear();
      return nullptr;
    }
    if (!Put(f->group_ + "/cgroup.procs", std::to_string(pid))) {
      *why = "cannot move the plugin into " + f->group_;
      return nullptr;
    }
    std::ifstream in(f->group_ + "/pids.current");
    long current = 0;
    in >> current;
    if (current <= 0 || !Put(f->group_ + "/pids.max", std::to_string(current))) {
      *why = "cannot cap " + f->group_;
      return nullptr;
    }
    return f;
  }

  ~NoNewThreads() {
    if (limited_) (void)::prlimit(pid_, RLIMIT_NPROC, &old_, nullptr);
    if (group_.empty()) return;
    (void)Put(group_ + "/pids.max", "max");
    (void)Put("/sys/fs/cgroup/pids/cgroup.procs", std::to_string(pid_));
    (void)::rmdir(group_.c_str());
  }

 private:
  explicit NoNewThreads(pid_t pid) : pid_(pid) {}
  static bool Put(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }
  const pid_t pid_;
  rlimit old_{};
  bool limited_ = false;
  std::string group_;
};

// Puts the plugin's peak resident set (VmHWM) with the test's result.
void RecordPeakRSS(pid_t pid) {
  const long kib = StatusKiB(pid, "VmHWM");
  ::testing::Test::RecordProperty("plugin_peak_rss_kib", std::to_string(kib));
  std::printf("plugin peak RSS (VmHWM): %ld KiB\n", kib);
}

struct RPCFailure {
  std::string id, code, message;
};

// The error of an answer line; empty code when it is no error answer.
RPCFailure FailureOf(const std::string& line) {
  RPCFailure f;
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return f;
  const json::Object& o = v->get_object();
  f.id = json::StringAt(o, "id");
  const auto* err = o.if_contains("error");
  if (err == nullptr || !err->is_object()) return f;
  f.code = json::StringAt(err->get_object(), "code");
  f.message = json::StringAt(err->get_object(), "message");
  return f;
}

RPCFailure FailureOf(const json::Object& answer) {
  return FailureOf(json::Encode(json::Value(answer)));
}

// The result of a ping as text; "" when it was not answered.
std::string Pong(LineClient& c, std::chrono::milliseconds timeout = 15s) {
  json::Object answer = c.Call("ping", {}, timeout);
  const auto* r = answer.if_contains("result");
  return r == nullptr ? "" : json::Encode(*r);
}

// The plugin under the fake host, loaded with a socket in its own home and
// the extra settings given.
struct Plugin {
  TempDir home;
  FakeHost host;
  std::string socket;

  explicit Plugin(json::Object extra = {}) : socket(StartAndLoad(host, home, std::move(extra))) {}

  bool alive() const { return Alive(host.pid()); }

  // Records the peak resident set, then ends the plugin as the host does:
  // it must exit with status 0 and remove its socket file.
  void ExpectCleanExit() {
    EXPECT_TRUE(alive());
    RecordPeakRSS(host.pid());
    host.CloseStdin();
    EXPECT_EQ(host.Wait(20s), 0) << host.Stderr();
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
};

// ---- the control API ----

// Every way the control API can fail a call: each is answered with
// "request_failed" naming what went wrong, the API is asked once (no retry),
// the connection and the other clients are still served, and the plugin
// lives on.
TEST(Faults, ControlAPIFailuresAreAnsweredAsRequestFailed) {
  const size_t cap = APIClient::kMaxReplyBytes;
  const std::string over_cap(cap + (4u << 20), 'x');  // 12 MiB
  // A well-formed list of 12 MiB, which the 8 MiB cut leaves unfinished.
  std::string long_list = "[";
  while (long_list.size() < cap + (4u << 20)) long_list += R"({"id":"plugin-with-a-long-name"},)";
  long_list.back() = ']';

  struct Case {
    std::string name;
    std::optional<Reply> reply;      // served by the fake API
    std::optional<std::string> raw;  // else served by a server that does not speak HTTP
    // else: nothing listens at the API's address
    std::function<void(const std::string& base, const std::string& message)> check;
  };
  const auto exactly = [](std::string want) {
    return [want](const std::string&, const std::string& message) { EXPECT_EQ(message, want); };
  };
  // A transport failure names the request; `detail` is part of what follows.
  const auto transport = [](std::string detail) {
    return [detail](const std::string& base, const std::string& message) {
      const std::string prefix = "GET \"" + base + "/api/plugins\": ";
      EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
      EXPECT_NE(message.find(detail), std::string::npos) << message;
    };
  };
  const Case cases[] = {
      {"500 with an error", Reply{500, R"({"error":"internal trouble"})"}, {},
       exactly("dovrin API GET /api/plugins: internal trouble")},
      {"401 with an error", Reply{401, R"({"error":"invalid token"})"}, {},
       exactly("dovrin API GET /api/plugins: invalid token")},
      {"401 as text", Reply{401, "unauthorized\n", 0ms, "text/plain"}, {},
       exactly("dovrin API GET /api/plugins: unauthorized")},
      {"200 with garbage", Reply{200, "<html>oops</html>", 0ms, "text/html"}, {},
       exactly("invalid JSON: syntax error at offset 0")},
      // A cut success reply fails to decode where the cut is.
      {"200 with a list cut at 8 MiB", Reply{200, long_list}, {},
       exactly("invalid JSON: incomplete JSON at offset " + std::to_string(cap))},
      // A cut error reply: the reason is the first 8 MiB.
      {"500 with 12 MiB of text", Reply{500, over_cap, 0ms, "text/plain"}, {},
       exactly("dovrin API GET /api/plugins: " + std::string(cap, 'x'))},
      // curl takes a reply without a status line for HTTP/0.9, which it refuses.
      {"no HTTP at all", {}, std::string("\x01\x7f garbage that is no status line\r\n\r\n"),
       transport("HTTP")},
      {"connection closed without a reply", {}, std::string(), transport("empty reply")},
      {"connection refused", {}, {}, transport("connect")},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    FakeAPI api;
    std::unique_ptr<RawServer> raw;
    std::string base;
    if (cs.reply) {
      ASSERT_TRUE(api.Start());
      api.Script("GET", "/api/plugins", *cs.reply);
      base = api.BaseURL();
    } else if (cs.raw) {
      raw = std::make_unique<RawServer>(*cs.raw);
      ASSERT_TRUE(raw->Start());
      base = raw->BaseURL();
    } else {
      base = "http://127.0.0.1:" + std::to_string(ClosedPort());
    }
    Plugin p(json::Object{{"api_base", base}});
    LineClient a, b;
    ASSERT_TRUE(a.Connect(p.socket));
    ASSERT_TRUE(b.Connect(p.socket));
    json::Object answer = a.Call("plugins.list", {}, APIClient::kRequestTimeout + kSlack);
    RPCFailure f = FailureOf(answer);
    EXPECT_EQ(f.code, "request_failed");
    EXPECT_FALSE(answer.contains("result"));
    cs.check(base, f.message);
    if (cs.reply) {
      EXPECT_EQ(api.RequestCount(), 1u);
    }
    if (raw) {
      EXPECT_EQ(raw->Connections(), 1u);
    }
    EXPECT_EQ(Pong(a), kPong);
    EXPECT_EQ(Pong(b), kPong);
    p.ExpectCleanExit();
  }
}

// A reply of several MiB under the cut is read whole: every entry arrives.
TEST(Faults, ALargeControlAPIReplyUnderTheCapArrivesWhole) {
  constexpr int kPlugins = 75000;  // about 6 MiB
  std::string list = "[";
  for (int i = 0; i < kPlugins; ++i) {
    list += R"({"id":"p)" + std::to_string(i) + R"(","name":"a plugin with a name long enough to add up","enabled":true},)";
  }
  list.back() = ']';
  ASSERT_GT(list.size(), 5u << 20);
  ASSERT_LT(list.size(), APIClient::kMaxReplyBytes);
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  api.Script("GET", "/api/plugins", {200, list});
  Plugin p(json::Object{{"api_base", api.BaseURL()}});
  LineClient a, b;
  ASSERT_TRUE(a.Connect(p.socket));
  ASSERT_TRUE(b.Connect(p.socket));
  json::Object answer = a.Call("plugins.list", {}, APIClient::kRequestTimeout + kSlack);
  ASSERT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer)).substr(0, 300);
  const json::Value& plugins = answer.at("result");
  ASSERT_TRUE(plugins.is_array());
  ASSERT_EQ(plugins.get_array().size(), static_cast<size_t>(kPlugins));
  for (int i : {0, kPlugins / 2, kPlugins - 1}) {
    EXPECT_EQ(json::StringAt(plugins.get_array()[i].get_object(), "id"), "p" + std::to_string(i));
  }
  EXPECT_EQ(Pong(b), kPong);
  p.ExpectCleanExit();
}

// A control API that takes the request and never answers: the request fails
// once the API client's limit passes, while other clients are served.
TEST(Faults, AHangingControlAPIFailsTheRequestWithinTheClientTimeout) {
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  // Longer than every limit involved; stopping the fake cuts it short.
  api.Script("GET", "/api/plugins", {200, "[]", 120s});
  Plugin p(json::Object{{"api_base", api.BaseURL()}});
  LineClient a, b;
  ASSERT_TRUE(a.Connect(p.socket));
  ASSERT_TRUE(b.Connect(p.socket));
  ASSERT_TRUE(a.SendRaw(R"({"id":"hang","method":"plugins.list"})" "\n"));
  ASSERT_TRUE(api.WaitForRequests(1, 10s));
  // Meanwhile another client is answered, and the hanging request is still open.
  EXPECT_EQ(Pong(b), kPong);
  EXPECT_TRUE(a.AllLines().empty());
  auto line = a.NextLine(APIClient::kRequestTimeout + kSlack);
  ASSERT_TRUE(line) << "no answer within the API client's limit";
  RPCFailure f = FailureOf(*line);
  EXPECT_EQ(f.id, "hang");
  EXPECT_EQ(f.code, "request_failed");
  const std::string prefix = "GET \"" + api.BaseURL() + "/api/plugins\": ";
  EXPECT_EQ(f.message.substr(0, prefix.size()), prefix) << f.message;
  EXPECT_NE(f.message.find("timed out"), std::string::npos) << f.message;
  EXPECT_EQ(api.RequestCount(), 1u);
  EXPECT_EQ(Pong(a), kPong);
  api.Stop();
  p.ExpectCleanExit();
}

// ---- the host ----

// The host ignores one kind of call: the request that needs it fails once the
// host call's limit passes, the call is given up with a CANCEL, and other
// clients (also those that need other host calls) are served meanwhile.
TEST(Faults, AHostCallNeverAnsweredFailsTheRequestWithinItsLimit) {
  Plugin p;
  p.host.On("chain.nodes.list", [](const Envelope&) { return HostReply::Drop(); });
  LineClient a, b;
  ASSERT_TRUE(a.Connect(p.socket));
  ASSERT_TRUE(b.Connect(p.socket));
  ASSERT_TRUE(a.SendRaw(
      R"({"id":"lost","method":"chain.nodes","params":{"chain_id":"c1","from_seq":1}})" "\n"));
  ASSERT_TRUE(p.host.WaitCalls("chain.nodes.list", 1));
  EXPECT_EQ(Pong(b), kPong);
  json::Object sessions = b.Call("session.list", json::Object{{"cwd", p.home.str()}});
  EXPECT_TRUE(sessions.contains("result")) << json::Encode(json::Value(sessions));
  EXPECT_TRUE(a.AllLines().empty());

  auto line = a.NextLine(kHostCallLimit + kSlack);
  ASSERT_TRUE(line) << "no answer within the host call's limit";
  RPCFailure f = FailureOf(*line);
  EXPECT_EQ(f.id, "lost");
  EXPECT_EQ(f.code, "request_failed");
  EXPECT_EQ(f.message, "context deadline exceeded");
  const std::string call_id = p.host.Calls("chain.nodes.list").at(0).ID;
  EXPECT_TRUE(p.host.WaitUntil([&](const std::vector<Envelope>& all) {
    return std::any_of(all.begin(), all.end(), [&](const Envelope& e) {
      return e.Kind == pluginbus::kKindCancel && e.ID == call_id;
    });
  })) << "the unanswered call was not given up";
  EXPECT_EQ(Pong(a), kPong);
  p.ExpectCleanExit();
}

// The host closes the plugin's input while a client request waits on the
// control API or on a host call: the plugin cuts the request short, closes its
// clients and its socket, and exits with status 0.
TEST(Faults, TheHostClosingStdinMidRequestEndsThePluginCleanly) {
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  api.Script("GET", "/api/plugins", {200, "[]", 120s});
  struct Case {
    std::string name, line;
    std::function<bool(Plugin&)> in_flight;  // the request reached its dependency
  } cases[] = {
      {"waiting on the control API", R"({"id":"r","method":"plugins.list"})",
       [&](Plugin&) { return api.WaitForRequests(api.RequestCount() + 1, 10s); }},
      {"waiting on a host call",
       R"({"id":"r","method":"chain.nodes","params":{"chain_id":"c1","from_seq":1}})",
       [](Plugin& p) { return p.host.WaitCalls("chain.nodes.list", 1); }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Plugin p(json::Object{{"api_base", api.BaseURL()}});
    p.host.On("chain.nodes.list", [](const Envelope&) { return HostReply::Drop(); });
    LineClient a;
    ASSERT_TRUE(a.Connect(p.socket));
    ASSERT_TRUE(a.SendRaw(cs.line + "\n"));
    ASSERT_TRUE(cs.in_flight(p));
    RecordPeakRSS(p.host.pid());
    p.host.CloseStdin();
    EXPECT_EQ(p.host.Wait(20s), 0) << p.host.Stderr();
    EXPECT_TRUE(a.WaitClosed(5s));
    // Whatever reached the client before the end is no success.
    for (const std::string& l : a.AllLines()) {
      RPCFailure f = FailureOf(l);
      EXPECT_EQ(f.id, "r");
      EXPECT_EQ(f.code, "request_failed") << l;
    }
    EXPECT_FALSE(std::filesystem::exists(p.socket));
  }
}

// A host that stops reading the plugin's output: the plugin's writes to it
// back up, but clients whose requests need no host call are still answered;
// once the host reads again every held-back frame arrives whole and the
// request that waited for the host is answered; and a host that closes the
// plugin's input without ever reading again still sees it exit with status 0.
TEST(Faults, AHostThatStopsReadingTheOutputHoldsUpOnlyWhatNeedsTheHost) {
  // Each "lifecycle.config.get" answer carries the configuration: with this
  // pad a few answers are more than a pipe holds.
  const std::string pad(256 << 10, 'p');
  Plugin p(json::Object{{"pad", pad}});
  LineClient a, b;
  ASSERT_TRUE(a.Connect(p.socket));
  ASSERT_TRUE(b.Connect(p.socket));
  ASSERT_EQ(Pong(a), kPong);
  ASSERT_EQ(Pong(b), kPong);

  p.host.PauseReading();
  std::vector<std::string> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(p.host.SendRequest("lifecycle.config.get", json::Any()));
  ASSERT_TRUE(WaitIdle(p.host.pid(), 10s)) << "the plugin should be blocked writing, and asleep";
  EXPECT_EQ(Pong(a), kPong) << "a request that needs no host call is answered";
  ASSERT_TRUE(b.SendRaw(R"({"id":"held","method":"session.list","params":{"cwd":"/"}})" "\n"));

  p.host.ResumeReading();
  for (const std::string& id : asked) {
    auto answer = p.host.WaitAnswer(id, 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Kind, pluginbus::kKindResponse);
    const json::Value cfg = answer->Result.ToValue();
    ASSERT_TRUE(cfg.is_object());
    EXPECT_EQ(json::StringAt(cfg.get_object().at("config").get_object(), "pad"), pad);
  }
  auto held = b.NextLine(kHostCallLimit + kSlack);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, R"({"id":"held","result":[]})");
  EXPECT_EQ(Pong(b), kPong);

  // The host stops reading for good and closes the plugin's input.
  p.host.PauseReading();
  for (int i = 0; i < 3; ++i) p.host.SendRequest("lifecycle.config.get", json::Any());
  ASSERT_TRUE(WaitIdle(p.host.pid(), 10s));
  RecordPeakRSS(p.host.pid());
  p.host.CloseStdin();
  EXPECT_EQ(p.host.Wait(20s), 0) << p.host.Stderr();
  EXPECT_TRUE(a.WaitClosed(5s));
  EXPECT_FALSE(std::filesystem::exists(p.socket));
}

// ---- clients ----

// A client that stops reading while an event flood is pushed holds up no one:
// another client gets every event in order and answers meanwhile; and since
// the stalled one fell neither past the backlog limit nor the stall limit, it
// too gets every event, in order, once it reads again.
TEST(Faults, AClientThatStopsReadingDuringAnEventFloodDelaysNoOneAndLosesNothing) {
  Plugin p;
  LineClient reader, asker;
  ASSERT_TRUE(reader.Connect(p.socket));
  ASSERT_TRUE(asker.Connect(p.socket));
  int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Every client is registered with the server once it was answered.
  const std::string ping = R"({"id":"s","method":"ping"})" "\n";
  ASSERT_EQ(::send(stalled, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
  ASSERT_EQ(Pong(reader), kPong);
  ASSERT_EQ(Pong(asker), kPong);

  auto subs = p.host.Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  constexpr int kEvents = 4000;  // some MiB: far more than a socket buffer holds
  const std::string text(800, 't');
  for (int i = 0; i < kEvents; ++i) {
    DeliverNode(p.host, subs[0], "n" + std::to_string(i), "c", text, i + 1);
    if (i == kEvents / 2) {
      EXPECT_EQ(Pong(asker), kPong) << "an answer in the middle of the flood";
    }
  }
  for (int i = 0; i < kEvents; ++i) {
    auto ev = reader.WaitEvent("node.appended", nullptr, 30s);
    ASSERT_TRUE(ev) << i;
    ASSERT_EQ(json::StringAt(ev->at("data").get_object(), "id"), "n" + std::to_string(i));
  }
  EXPECT_EQ(Pong(asker), kPong);

  // The stalled client reads again: its ping's answer, then every event.
  std::string got;
  size_t lines = 0;
  char buf[1 << 16];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lines < static_cast<size_t>(kEvents) + 1 && std::chrono::steady_clock::now() < deadline) {
    timeval tv{1, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(stalled, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) continue;
    got.append(buf, static_cast<size_t>(n));
    lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(stalled);
  ASSERT_EQ(lines, static_cast<size_t>(kEvents) + 1);
  std::istringstream in(got);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, R"({"id":"s","result":{"ok":true,"version":4}})");
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    auto v = json::Parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    ASSERT_EQ(json::StringAt(v->get_object().at("data").get_object(), "id"), "n" + std::to_string(i));
  }
  p.ExpectCleanExit();
}

// A client that connects, asks once (a ping) and then reads nothing.
int StalledClient(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string ping = R"({"id":"s","method":"ping"})" "\n";
  (void)::send(fd, ping.data(), ping.size(), 0);
  return fd;
}

// What a stalled client finds once it reads: its lines up to want (or until
// the plugin closed it, or limit passed), and whether it was closed.
struct Drained {
  size_t lines = 0;
  std::string last;
  bool closed = false;
};
Drained Drain(int fd, size_t want, std::chrono::seconds limit) {
  Drained d;
  std::string partial;
  char buf[1 << 16];
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (d.lines < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      d.closed = true;
      break;
    }
    if (n < 0) continue;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      d.last = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      ++d.lines;
    }
  }
  return d;
}

// Three clients stop reading while events pile up: each stays under its own
// backlog limit, but together they pass the plugin's output budget. The one
// holding the most is dropped, and only it: the other two get every event
// once they read again, and the client that reads gets every one meanwhile.
TEST(Faults, StalledClientsPastTheOutputBudgetLoseOnlyTheLargestBacklog) {
  Plugin p;
  LineClient reader;
  ASSERT_TRUE(reader.Connect(p.socket));
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(StalledClient(p.socket));
    ASSERT_GE(stalled.back(), 0);
  }
  ASSERT_EQ(Pong(reader), kPong);  // every stalled client is registered by now

  auto subs = p.host.Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  const std::string big(1 << 20, 'x');
  // 26 MiB each: under the 32 MiB per client, past 64 MiB for the three.
  constexpr int kEvents = 26;
  for (int i = 0; i < kEvents; ++i) {
    DeliverNode(p.host, subs[0], "big-" + std::to_string(i), "c", big);
  }
  for (int i = 0; i < kEvents; ++i) {
    auto ev = reader.WaitEvent("node.appended", nullptr, 30s);
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(json::StringAt(ev->at("data").get_object(), "id"), "big-" + std::to_string(i));
  }
  EXPECT_EQ(Pong(reader), kPong);
  int dropped = 0;
  for (int fd : stalled) {
    Drained d = Drain(fd, kEvents + 1, 30s);
    ::close(fd);
    if (d.closed) {
      ++dropped;
      EXPECT_LT(d.lines, static_cast<size_t>(kEvents) + 1);
      continue;
    }
    EXPECT_EQ(d.lines, static_cast<size_t>(kEvents) + 1);
    EXPECT_NE(d.last.find("\"big-" + std::to_string(kEvents - 1) + "\""), std::string::npos);
  }
  EXPECT_EQ(dropped, 1);
  p.ExpectCleanExit();
}

// With RLIMIT_NOFILE at 64, a hundred clients connect at once: those the
// plugin took are served throughout, the accept failure is logged once, and
// once clients leave new ones are served again.
TEST(Faults, OutOfDescriptorsTheClientsServedStayServedAndNewOnesComeBack) {
  Plugin p;
  // One client served before the limit: the ping path has run once, so
  // UndefinedBehaviorSanitizer's type checks along it are cached (its first
  // check of a type opens a pipe, which fails with no descriptor left).
  std::vector<std::unique_ptr<LineClient>> clients;
  clients.push_back(std::make_unique<LineClient>());
  ASSERT_TRUE(clients.back()->Connect(p.socket));
  ASSERT_EQ(Pong(*clients.back()), kPong);
  const rlim_t limit = std::max<rlim_t>(64, OpenDescriptors(p.host.pid()) + 16);
  const rlimit lim{limit, limit};
  ASSERT_EQ(::prlimit(p.host.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  while (clients.size() < 100) {
    clients.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(clients.back()->Connect(p.socket)) << clients.size();
  }
  auto failures = [&] {
    int n = 0;
    for (const auto& log : p.host.Logs()) n += json::StringAt(log, "message") == "dovrin_code.accept_failed";
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return failures() > 0; }));
  // A client taken before the limit was reached is served throughout.
  EXPECT_EQ(Pong(*clients.front()), kPong);
  EXPECT_TRUE(p.alive()) << p.host.Stderr();

  clients.clear();
  for (int i = 0; i < 10; ++i) {
    LineClient late;
    ASSERT_TRUE(late.Connect(p.socket));
    EXPECT_EQ(Pong(late, 10s), kPong) << i;
  }
  EXPECT_EQ(failures(), 1) << "one log line for the whole outage";
  p.ExpectCleanExit();
}

// A request line of exactly the limit (8 MiB with its line feed) is answered;
// one byte more closes that connection only, without an answer.
TEST(Faults, LinesAtTheLimitAreAnsweredLongerOnesCloseOnlyTheirConnection) {
  const size_t max_line = bridge::ConnectionLimits{}.max_line;
  // {"id":"big","method":"ping","params":{"pad":"aaa...a"}} padded to a length.
  auto request = [](size_t length) {
    const std::string head = R"({"id":"big","method":"ping","params":{"pad":")", tail = "\"}}";
    return head + std::string(length - head.size() - tail.size(), 'a') + tail;
  };
  Plugin p;
  LineClient other;
  ASSERT_TRUE(other.Connect(p.socket));
  ASSERT_EQ(Pong(other), kPong);

  LineClient at_limit;
  ASSERT_TRUE(at_limit.Connect(p.socket));
  ASSERT_TRUE(at_limit.SendRaw(request(max_line - 1) + "\n"));
  auto answer = at_limit.NextLine(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"id":"big","result":{"ok":true,"version":4}})");
  EXPECT_EQ(Pong(at_limit), kPong) << "the connection goes on after a line at the limit";

  LineClient over;
  ASSERT_TRUE(over.Connect(p.socket));
  over.SendRaw(request(max_line) + "\n");  // may fail part way once the plugin closed
  EXPECT_TRUE(over.WaitClosed(30s));
  EXPECT_TRUE(over.AllLines().empty());
  EXPECT_EQ(Pong(other), kPong);
  EXPECT_EQ(Pong(at_limit), kPong);
  p.ExpectCleanExit();
}

// With no thread left to start (no process may start one), the plugin goes
// on: new clients are accepted and pings answered on its loop, requests that
// need a worker are served by the workers it has or wait for one, and once
// threads can start again every request has its answer.
TEST(Faults, WithNoThreadToStartClientsAreServedAndNothingIsLost) {
  Plugin p;
  LineClient first;
  ASSERT_TRUE(first.Connect(p.socket));
  ASSERT_EQ(Pong(first), kPong);
  std::string why;
  auto freeze = NoNewThreads::Apply(p.host.pid(), &why);
  if (!freeze) GTEST_SKIP() << why;

  constexpr int kClients = 24;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(clients.back()->Connect(p.socket)) << i;
    EXPECT_EQ(Pong(*clients.back()), kPong) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->SendRaw(R"({"id":"s)" + std::to_string(i) +
                                    R"(","method":"session.list","params":{"cwd":"/"}})" "\n"));
  }
  EXPECT_EQ(Pong(first), kPong) << "the loop answers while requests wait for workers";
  EXPECT_TRUE(p.alive());
  freeze.reset();
  for (int i = 0; i < kClients; ++i) {
    auto line = clients[i]->NextLine(kHostCallLimit + kSlack);
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(*line, R"({"id":"s)" + std::to_string(i) + R"(","result":[]})");
  }
  p.ExpectCleanExit();
}

// A control-API reply that grows when written back (each "<" becomes
// "\u003c") makes an answer larger than a client's 32 MiB backlog limit: a
// client that reads gets it whole.
TEST(Faults, AnAnswerLargerThanTheBacklogLimitReachesAClientThatReads) {
  const std::string name(1000, '<');
  std::string list = "[";
  for (int i = 0; list.size() < (APIClient::kMaxReplyBytes - (64u << 10)); ++i) {
    list += R"({"id":"p)" + std::to_string(i) + R"(","name":")" + name + R"(","status":"ok"},)";
  }
  list.back() = ']';
  const size_t plugins = static_cast<size_t>(std::count(list.begin(), list.end(), '{'));
  FakeAPI api;
  ASSERT_TRUE(api.Start());
  api.Script("GET", "/api/plugins", {200, list});
  Plugin p(json::Object{{"api_base", api.BaseURL()}});
  LineClient a, b;
  ASSERT_TRUE(a.Connect(p.socket));
  ASSERT_TRUE(b.Connect(p.socket));
  ASSERT_TRUE(a.SendRaw(R"({"id":"big","method":"plugins.list"})" "\n"));
  auto line = a.NextLine(APIClient::kRequestTimeout + kSlack);
  ASSERT_TRUE(line) << "the asking client got no answer";
  EXPECT_GT(line->size(), bridge::ConnectionLimits{}.max_backlog);
  auto v = json::Parse(*line);
  ASSERT_TRUE(v && v->is_object());
  const json::Value* result = v->get_object().if_contains("result");
  ASSERT_TRUE(result != nullptr && result->is_array()) << line->substr(0, 300);
  ASSERT_EQ(result->get_array().size(), plugins);
  EXPECT_EQ(json::StringAt(result->get_array().back().get_object(), "name"), name);
  EXPECT_EQ(Pong(a), kPong);
  EXPECT_EQ(Pong(b), kPong);
  p.ExpectCleanExit();
}

// A thousand clients that connect and say nothing: a new client is answered,
// and once they leave the plugin is still there to serve.
TEST(Faults, AThousandIdleClientsLeaveANewClientServed) {
  constexpr size_t kIdle = 1000;
  // Room for the idle clients' descriptors here and in the plugin (which
  // inherits this limit).
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = kIdle + 256;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max << " is below " << want;
  }
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Plugin p;
  const size_t before = OpenDescriptors(p.host.pid());
  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }
  // Every idle client was taken by the plugin.
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors(p.host.pid()) >= before + kIdle; }, 30s))
      << OpenDescriptors(p.host.pid()) - before << " of " << kIdle;
  LineClient fresh;
  ASSERT_TRUE(fresh.Connect(p.socket));
  // Idle clients cost the plugin their buffers, not threads: the new client
  // is answered as soon as any, and the plugin runs a few threads whatever
  // the number of clients (its loop, the bus reader, timers, idle workers).
  EXPECT_EQ(Pong(fresh), kPong);
  EXPECT_LE(Threads(p.host.pid()), kFewThreads);
  EXPECT_TRUE(p.alive());
  RecordPeakRSS(p.host.pid());

  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors(p.host.pid()) < before + 16; }, 30s));
  EXPECT_EQ(Pong(fresh), kPong);
  p.ExpectCleanExit();
}

}  // namespace
}  // namespace dovrin::testkit
