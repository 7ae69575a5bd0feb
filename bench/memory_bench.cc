// Memory of the real plugin under the fake host while it serves large
// requests and replies:
//   - an 8 MiB "config.update" line (a value of 4 million zeros), answered
//     with the value echoed and sent on to the control API;
//   - an 8 MiB "ping" line whose params are ignored;
//   - "plugins.list" answered by an 8 MiB control-API reply;
//   - "model.list" over 8 MiB of routes;
//   - "model.list" over 8 MiB of empty routes ({}), answered in a few kB;
//   - an 8 MiB "applications.open" line whose config has some 700,000
//     members, sent on to the control API and answered with its error (keys
//     in order, then in descending order);
//   - 8 clients sending the 8 MiB "config.update" line at once;
//   - the resident size once those clients have left.
// For each case: the rise of the peak resident size (VmHWM, reset before the
// case through /proc/PID/clear_refs) and of the resident size after the case
// (VmRSS, once it settled) above idle, and their ratio to the payload size.
// Every answer is checked (length and shape); a wrong one makes the exit
// status 1. The target (peak at most 4 times the payload) is printed next to
// each figure ("ok" or "MISSED").
//
// usage: bench_memory [payload_mib=8] [clients=8]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "kit/fake_api.h"
#include "kit/fake_host.h"
#include "kit/line_client.h"
#include "kit/temp_dir.h"
#include "proc_stats.h"
#include "support/json.h"

using namespace dovrin;
using namespace dovrin::testkit;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kTargetRatio = 4.0;

// A JSON array of zeros, "[0,0,...,0]", of exactly n bytes (n >= 3, odd).
std::string Zeros(size_t n) {
  if (n % 2 == 0) --n;
  std::string out;
  out.reserve(n);
  out += '[';
  while (out.size() + 2 < n) out += "0,";
  out += "0]";
  return out;
}

// A request line of about `size` bytes (without its "\n") whose params carry
// the zeros at `member` ("value" of config.update, or any name).
std::string LineOf(const std::string& id, const std::string& method, size_t size) {
  std::string head = R"({"id":")" + id + R"(","method":")" + method +
                     R"(","params":{"key":"k","value":)";
  std::string tail = "}}";
  return head + Zeros(size - head.size() - tail.size()) + tail;
}

// A control-API plugins reply of about `size` bytes.
std::string PluginsReply(size_t size) {
  std::string out = "[";
  const std::string description(180, 'd');
  for (int i = 0;; ++i) {
    std::string p = R"({"id":"plugin-)" + std::to_string(i) + R"(","name":"Plugin )" +
                    std::to_string(i) +
                    R"(","type":"tool","mode":"process","transport":"stdio","trust":"trusted",)"
                    R"("runtime_io":false,"status":"running","is_enabled":true,"version":"1.2.3",)"
                    R"("description":")" + description +
                    R"(","config":{"timeout":30,"label":"x"},"config_schema":{"type":"object"}})";
    if (out.size() + p.size() + 2 > size) break;
    if (i > 0) out += ',';
    out += p;
  }
  out += ']';
  return out;
}

// A control-API routes reply of about `size` bytes.
std::string RoutesReply(size_t size) {
  std::string out = "[";
  for (int i = 0;; ++i) {
    std::string r = R"({"id":)" + std::to_string(i) + R"(,"purpose":"purpose_)" +
                    std::to_string(i) +
                    R"(","use_streaming":true,"max_attempts":3,"total_budget_seconds":60,)"
                    R"("all_cooling_policy":"fail_fast","enabled":true,"candidates":[)";
    for (int k = 0; k < 4; ++k) {
      if (k > 0) r += ',';
      r += R"({"position":)" + std::to_string(k) +
           R"(,"target_type":"channel","channel_id":1,"channel_model_id":)" +
           std::to_string(i * 4 + k) + R"(,"model_key":"model-key"})";
    }
    r += "]}";
    if (out.size() + r.size() + 2 > size) break;
    if (i > 0) out += ',';
    out += r;
  }
  out += ']';
  return out;
}

// A control-API routes reply of about `size` bytes: empty routes, "[{},{},...]".
std::string EmptyRoutesReply(size_t size) {
  std::string out = "[";
  while (out.size() + 4 < size) out += "{},";
  out += "{}]";
  return out;
}

// An "applications.open" line of about `size` bytes whose config has members
// "m000000":1, "m000001":1, ... (or, descending, "m999999":1, "m999998":1, ...).
std::string OpenLine(const std::string& id, size_t size, bool descending = false) {
  std::string out =
      R"({"id":")" + id + R"(","method":"applications.open","params":{"id":"app","config":{)";
  char member[32];
  for (int i = 0; out.size() + 20 < size; ++i) {
    std::snprintf(member, sizeof member, "%s\"m%06d\":1", i > 0 ? "," : "",
                  descending ? 999999 - i : i);
    out += member;
  }
  out += "}}}";
  return out;
}

class Plugin {
 public:
  bool Start(const TempDir& home, const std::string& api_base) {
    host_.Start(PluginBinary(), {{"HOME", home.str()},
                                 {"DOVRIN_CODE_SOCKET", ""},
                                 {"DOVRIN_API_BASE", ""},
                                 {"DOVRIN_API_TOKEN", ""},
                                 {"DOVRIN_PLUGIN_CAPS", ""},
                                 {"API_PORT", "1"}});
    if (!host_.WaitHelloAnswered()) return false;
    socket_ = (home.path() / "dc.sock").string();
    auto load = host_.Request(
        "lifecycle.load",
        json::Object{{"config", json::Object{{"socket_path", socket_}, {"api_base", api_base}}}});
    return load && load->Kind == "RESPONSE";
  }
  pid_t pid() const { return host_.pid(); }
  const std::string& socket() const { return socket_; }

  // kB
  long Rss() const { return bench::ProcStatus(pid(), "VmRSS"); }
  long Hwm() const { return bench::ProcStatus(pid(), "VmHWM"); }
  // Sets the peak to the current resident size.
  bool ResetPeak() const {
    std::ofstream f("/proc/" + std::to_string(pid()) + "/clear_refs");
    f << "5";
    return static_cast<bool>(f);
  }
  // The resident size once it stopped moving (up to 3 s).
  long SettledRss() const {
    long last = Rss();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(100ms);
      long now = Rss();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

 private:
  FakeHost host_;
  std::string socket_;
};

struct Figures {
  std::string name;
  double payload = 0;  // bytes
  double peak = 0;     // bytes above idle
  double after = 0;    // bytes above idle
  double seconds = 0;
  bool answered = false;
};

bool failed = false;

void Report(const Figures& f) {
  double ratio = f.peak / f.payload;
  std::printf("%-34s payload %6.2f MiB  peak +%8.2f MiB (%5.2fx, %s)  after +%7.2f MiB  %6.2f s%s\n",
              f.name.c_str(), f.payload / kMiB, f.peak / kMiB, ratio,
              ratio <= kTargetRatio ? "ok" : "MISSED", f.after / kMiB, f.seconds,
              f.answered ? "" : "  WRONG ANSWER");
  std::fflush(stdout);
  if (!f.answered) failed = true;
}

// Runs `body` (true when every answer was right) and measures it against
// the idle resident size.
Figures Measure(const Plugin& p, const std::string& name, double payload, long idle_kb,
                const std::function<bool()>& body) {
  Figures f;
  f.name = name;
  f.payload = payload;
  if (!p.ResetPeak()) std::fprintf(stderr, "cannot reset the peak resident size\n");
  auto start = Clock::now();
  f.answered = body();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peak = static_cast<double>(p.Hwm() - idle_kb) * 1024.0;
  f.after = static_cast<double>(p.SettledRss() - idle_kb) * 1024.0;
  return f;
}

// Sends line and checks the answer: its id, a result (an error when
// want_error) and, when want_size > 0, a length within 64 bytes of it.
bool CallLine(LineClient& c, const std::string& line, const std::string& id, size_t want_size,
              bool want_error = false) {
  if (!c.SendRaw(line + "\n")) return false;
  auto got = c.NextLine(60s);
  if (!got) return false;
  if (got->rfind(R"({"id":")" + id + (want_error ? R"(","error":)" : R"(","result":)"), 0) != 0) {
    std::fprintf(stderr, "%s: %.200s\n", id.c_str(), got->c_str());
    return false;
  }
  if (want_size > 0 && (got->size() + 64 < want_size || got->size() > want_size + 64)) {
    std::fprintf(stderr, "%s: answer of %zu bytes, want about %zu\n", id.c_str(), got->size(),
                 want_size);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "usage: bench_memory [payload_mib=8] [clients=8]");
  const size_t payload_mib = static_cast<size_t>(args.Number(1, 8, 1));
  const int clients = static_cast<int>(args.Number(2, 8, 1));
  // Lines and replies just under the limits (8 MiB with the line feed).
  const size_t size = payload_mib * 1024 * 1024 - 1024;

  FakeAPI api;
  if (auto st = api.Start(); !st) {
    std::fprintf(stderr, "fake api: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string plugins = PluginsReply(size);
  const std::string routes = RoutesReply(size);
  api.Script("GET", "/api/plugins", {200, plugins});
  api.Script("GET", "/api/llm/models", {200, "[]"});
  api.Script("GET", "/api/llm/routes", {200, routes});
  api.Handle("PUT", "/api/config/*", [](const RecordedRequest&) { return Reply{200, "{}"}; });

  TempDir home;
  Plugin p;
  if (!p.Start(home, api.BaseURL())) {
    std::fprintf(stderr, "the plugin did not load\n");
    return 1;
  }
  LineClient c;
  c.SkipSchemaCheck();  // checking 8 MiB lines would weigh on the figures
  if (!c.Connect(p.socket()) || c.Call("ping").empty()) {
    std::fprintf(stderr, "no answer to ping\n");
    return 1;
  }
  const long idle = p.SettledRss();
  std::printf("idle: VmRSS %.2f MiB\n", static_cast<double>(idle) / 1024.0);

  const std::string update = LineOf("u1", "config.update", size);
  Report(Measure(p, "config.update, 8 MiB value", static_cast<double>(update.size()), idle, [&] {
    // The answer repeats the value: about as long as the line.
    return CallLine(c, update, "u1", update.size() - 20);
  }));
  api.ClearRequests();

  const std::string ping = LineOf("p1", "ping", size);
  Report(Measure(p, "ping, 8 MiB ignored params", static_cast<double>(ping.size()), idle,
                 [&] { return CallLine(c, ping, "p1", 0); }));

  Report(Measure(p, "plugins.list, 8 MiB reply", static_cast<double>(plugins.size()), idle, [&] {
    // Every plugin comes back, with the same members.
    return CallLine(c, R"({"id":"l1","method":"plugins.list"})", "l1", plugins.size() + 20);
  }));

  Report(Measure(p, "model.list, 8 MiB of routes", static_cast<double>(routes.size()), idle,
                 [&] { return CallLine(c, R"({"id":"m1","method":"model.list"})", "m1", 0); }));

  const std::string empty_routes = EmptyRoutesReply(size);
  api.Script("GET", "/api/llm/routes", {200, empty_routes});
  Report(Measure(p, "model.list, 8 MiB of {} routes", static_cast<double>(empty_routes.size()),
                 idle, [&] {
                   return CallLine(c, R"({"id":"m2","method":"model.list"})", "m2", 0);
                 }));

  const std::string open = OpenLine("a1", size);
  api.Script("POST", "/api/applications/app/open", {409, R"({"error":"too many settings"})"});
  Report(Measure(p, "applications.open, 8 MiB config", static_cast<double>(open.size()), idle,
                 [&] {
                   if (!CallLine(c, open, "a1", 0, true)) return false;
                   // The config reached the host whole: the body is about as long.
                   auto sent = api.Requests();
                   return !sent.empty() && sent.back().body.size() + 64 > open.size();
                 }));
  api.ClearRequests();

  const std::string shuffled = OpenLine("a2", size, true);
  Report(Measure(p, "applications.open, keys descending", static_cast<double>(shuffled.size()),
                 idle, [&] {
                   if (!CallLine(c, shuffled, "a2", 0, true)) return false;
                   auto sent = api.Requests();
                   return !sent.empty() && sent.back().body.size() + 64 > shuffled.size();
                 }));
  api.ClearRequests();

  {
    std::vector<std::unique_ptr<LineClient>> many;
    for (int i = 0; i < clients; ++i) {
      many.push_back(std::make_unique<LineClient>());
      if (!many.back()->Connect(p.socket())) {
        std::fprintf(stderr, "client %d cannot connect\n", i);
        return 1;
      }
    }
    Report(Measure(p, std::to_string(clients) + " clients at once, 8 MiB each",
                   static_cast<double>(update.size()) * clients, idle, [&] {
                     std::vector<std::thread> threads;
                     std::vector<char> ok(static_cast<size_t>(clients), 0);
                     for (int i = 0; i < clients; ++i) {
                       threads.emplace_back([&, i] {
                         ok[static_cast<size_t>(i)] =
                             CallLine(*many[static_cast<size_t>(i)], update, "u1",
                                      update.size() - 20);
                       });
                     }
                     for (auto& t : threads) t.join();
                     for (char x : ok) {
                       if (!x) return false;
                     }
                     return true;
                   }));
    api.ClearRequests();
    for (auto& m : many) m->Close();
  }
  std::this_thread::sleep_for(500ms);
  const long after = p.SettledRss();
  std::printf("after the clients left: VmRSS %.2f MiB (+%.2f MiB above idle)\n",
              static_cast<double>(after) / 1024.0, static_cast<double>(after - idle) / 1024.0);
  c.Close();
  api.Stop();
  return failed ? 1 : 0;
}
