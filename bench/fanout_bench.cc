// Fan-out figures of the real plugin under the fake host:
//   - throughput: C registered clients (each answered a "ping"); the host sends
//     N "agent.chain.node.appended" events as fast as it can, once through
//     FakeHost::DeliverEvent (encoding every envelope on the sending thread) and
//     once as frames encoded beforehand (so the host's own encoding is not the
//     limit); the rate at which every client has all N events, per client;
//   - latency: events paced at 1,000/s, each carrying the host's steady-clock
//     send time in its text; the delay until a client's reading thread reads
//     the line (p50, p99, max), with one client and with C clients, next to
//     the machine's own wake-up delay in the same window (a pipe write waking
//     a blocked thread), which shows how much of a tail is the machine's load;
//   - idle memory: VmRSS of a fresh plugin with no client, one client and
//     1+K clients, and the increase per further client.
// Every client checks that it gets every event exactly once and in host order;
// a missing, repeated, reordered or malformed event makes the exit status 1.
// Targets are printed next to the figures ("ok" or "MISSED").
//
// usage: bench_fanout [events=50000] [clients=16] [idle_clients=50] [latency_seconds=5]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "kit/fake_host.h"
#include "pluginbus/envelope.h"
#include "proc_stats.h"
#include "support/json.h"
#include "support/uuid.h"

using namespace dovrin;
using namespace dovrin::testkit;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChain = "c-bench";
constexpr int kLatencyRate = 1000;  // events per second in the latency runs

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this process (the fake host and the clients), in milliseconds.
double SelfCPUms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

json::Object NodeEvent(int64_t seq, const std::string& text) {
  return json::Object{{"type", "agent.chain.node.appended"},
                      {"data", json::Object{{"id", "n" + std::to_string(seq)},
                                            {"chain_id", kChain},
                                            {"sequence", seq},
                                            {"content", json::Object{{"text", text}}}}}};
}

// The bytes of one "event.deliver" frame, as FakeHost::DeliverEvent writes it.
std::string EventFrame(const std::string& sub, int64_t seq) {
  pluginbus::Envelope e;
  e.JSONRPC = "2.0";
  e.Kind = pluginbus::kKindEvent;
  e.Method = "event.deliver";
  e.Params = json::Object{{"subscription_id", sub}, {"event", NodeEvent(seq, "x")}};
  std::string body = json::Encode(e);
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame + body;
}

// The integer after `key` in line (e.g. "\"sequence\":"), or -1.
int64_t IntAfter(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return -1;
  const char* p = line.data() + at + key.size();
  int64_t v = -1;
  if (std::from_chars(p, line.data() + line.size(), v).ec != std::errc()) return -1;
  return v;
}

// One client of the plugin's socket. A dedicated thread reads lines as they
// arrive and checks them against the armed phase: the k-th event must carry
// sequence first+k. Only the first event of a phase is fully decoded (to
// check the pushed shape); the rest are scanned so the clients do not eat
// the CPU the plugin needs. Thread-safe.
class Reader {
 public:
  struct Figures {
    int got = 0;
    int out_of_order = 0;  // wrong sequence: a gap, a repeat or a swap
    int malformed = 0;     // not the pushed shape, or no line expected
    Clock::time_point first{}, last{};
    std::vector<int64_t> delays_ns;
  };

  Reader() = default;
  ~Reader() { Close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Connects and waits for the answer to "ping"; false on any failure.
  bool Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    thread_ = std::thread([this] { loop(); });
    std::string ping = "{\"id\":\"ping\",\"method\":\"ping\"}\n";
    if (::send(fd_, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) {
      return false;
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ping_answered_ || eof_; });
    return ping_answered_ && !ping_failed_;
  }

  // Expects `count` events with sequences first.. (record delays when asked).
  void Arm(int64_t first, int count, bool latency) {
    std::lock_guard g(mu_);
    first_seq_ = first;
    expected_ = count;
    latency_ = latency;
    fig_ = Figures{};
    if (latency) fig_.delays_ns.reserve(static_cast<size_t>(count));
  }

  // True once every armed event arrived; false at the deadline or end of stream.
  bool WaitDone(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return fig_.got >= expected_ || eof_; }) &&
           fig_.got >= expected_;
  }

  int Got() {
    std::lock_guard g(mu_);
    return fig_.got;
  }

  // True once the plugin closed the stream.
  bool Ended() {
    std::lock_guard g(mu_);
    return eof_;
  }

  // The figures of the armed phase; disarms.
  Figures Take() {
    std::lock_guard g(mu_);
    expected_ = 0;
    Figures f = std::move(fig_);
    fig_ = Figures{};
    return f;
  }

  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void loop() {
    std::vector<char> chunk(256 * 1024);
    std::string carry;
    for (;;) {
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      // Every line of this read was read now: that is the delivery time.
      Clock::time_point now = Clock::now();
      int64_t now_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      std::string_view data(chunk.data(), static_cast<size_t>(n));
      std::lock_guard g(mu_);
      size_t nl;
      while ((nl = data.find('\n')) != std::string_view::npos) {
        if (carry.empty()) {
          line(data.substr(0, nl), now, now_ns);
        } else {
          carry.append(data.substr(0, nl));
          line(carry, now, now_ns);
          carry.clear();
        }
        data.remove_prefix(nl + 1);
      }
      carry.append(data);
      // Wake the waiter only for what it waits on, so it costs the clients
      // no extra thread switches while the events stream in.
      if ((expected_ > 0 && fig_.got >= expected_) || (ping_answered_ && !ping_seen_)) {
        ping_seen_ = ping_answered_;
        cv_.notify_all();
      }
    }
    std::lock_guard g(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  // Called under mu_.
  void line(std::string_view l, Clock::time_point now, int64_t now_ns) {
    if (l.find("\"event\":\"node.appended\"") == std::string_view::npos) {
      if (!ping_answered_ && l.find("\"id\":\"ping\"") != std::string_view::npos) {
        ping_answered_ = true;
        ping_failed_ = l.find("\"error\"") != std::string_view::npos;
        return;
      }
      ++fig_.malformed;
      return;
    }
    if (fig_.got >= expected_) {  // nothing armed, or more than sent
      ++fig_.malformed;
      return;
    }
    int64_t seq = IntAfter(l, "\"sequence\":");
    if (fig_.got == 0) {
      fig_.first = now;
      if (!wellFormed(l, seq)) ++fig_.malformed;
    }
    if (seq != first_seq_ + fig_.got) ++fig_.out_of_order;
    ++fig_.got;
    fig_.last = now;
    if (latency_) {
      int64_t sent = IntAfter(l, "\"text\":\"");
      if (sent <= 0) {
        ++fig_.malformed;
      } else {
        fig_.delays_ns.push_back(now_ns - sent);
      }
    }
  }

  static bool wellFormed(std::string_view l, int64_t seq) {
    auto v = json::Parse(l);
    if (!v || !v->is_object()) return false;
    const auto& o = v->get_object();
    const auto* data = o.if_contains("data");
    if (json::StringAt(o, "event") != "node.appended" || o.contains("id") || !data ||
        !data->is_object()) {
      return false;
    }
    const auto& d = data->get_object();
    const auto* content = d.if_contains("content");
    return json::StringAt(d, "chain_id") == kChain &&
           json::StringAt(d, "id") == "n" + std::to_string(seq) && content &&
           content->is_object() && content->get_object().contains("text");
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ping_answered_ = false;
  bool ping_failed_ = false;
  bool ping_seen_ = false;  // the ping answer was signalled
  bool eof_ = false;
  int64_t first_seq_ = 0;
  int expected_ = 0;
  bool latency_ = false;
  Figures fig_;
};

// A loaded plugin under a fake host, in a temporary home.
class Plugin {
 public:
  Plugin() : home_("/tmp/dcf-" + NewUUID().substr(0, 8)) {
    std::filesystem::create_directories(home_);
  }
  ~Plugin() {
    host_.CloseStdin();
    host_.Wait();
    std::filesystem::remove_all(home_);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Starts the binary and loads it with a socket in the home; false on failure.
  bool Start() {
    host_.Start(
        PluginBinary(),
        {{"HOME", home_}, {"DOVRIN_CODE_SOCKET", ""}, {"DOVRIN_API_BASE", ""}, {"API_PORT", "1"}});
    if (!host_.WaitHelloAnswered()) {
      std::fprintf(stderr, "plugin: no hello\n");
      return false;
    }
    socket_ = home_ + "/dc.sock";
    auto load = host_.Request("lifecycle.load",
                              json::Object{{"config", json::Object{{"socket_path", socket_}}}});
    if (!load || load->Kind != pluginbus::kKindResponse) {
      std::fprintf(stderr, "plugin: load failed: %s\n",
                   load && load->Error ? load->Error->Message.c_str() : "no answer");
      return false;
    }
    auto subs = host_.Subscriptions();
    if (subs.size() != 1) {
      std::fprintf(stderr, "plugin: %zu agent subscriptions, want 1\n", subs.size());
      return false;
    }
    sub_ = subs[0];
    return true;
  }

  FakeHost& host() { return host_; }
  const std::string& socket() const { return socket_; }
  const std::string& sub() const { return sub_; }
  long Status(const std::string& field) { return bench::ProcStatus(host_.pid(), field); }

 private:
  const std::string home_;
  FakeHost host_;
  std::string socket_;
  std::string sub_;
};

struct Percentiles {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

Percentiles Summarise(std::vector<int64_t> ns) {  // by value: sorted here
  if (ns.empty()) return {};
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size()));
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1e6;
  };
  return {at(0.50), at(0.99), static_cast<double>(ns.back()) / 1e6};
}

const char* Verdict(bool met) { return met ? "ok" : "MISSED"; }

// Waits until every reader has its events; gives up after `stall` without
// progress, or when a stream ended short. Returns whether all arrived.
bool WaitAll(std::vector<std::unique_ptr<Reader>>& readers, std::chrono::seconds stall) {
  long last_total = -1;
  Clock::time_point last_progress = Clock::now();
  for (;;) {
    bool all = true;
    long total = 0;
    for (auto& r : readers) {
      if (!r->WaitDone(Clock::now() + std::chrono::milliseconds(200))) {
        if (r->Ended()) return false;
        all = false;
      }
      total += r->Got();
    }
    if (all) return true;
    if (total != last_total) {
      last_total = total;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > stall) {
      return false;
    }
  }
}

// Collects the figures of every reader and reports delivery faults.
bool Collect(std::vector<std::unique_ptr<Reader>>& readers, int expected, const char* phase,
             std::vector<Reader::Figures>& out) {
  bool ok = true;
  out.clear();
  for (size_t i = 0; i < readers.size(); ++i) {
    out.push_back(readers[i]->Take());
    const auto& f = out.back();
    if (f.got != expected || f.out_of_order != 0 || f.malformed != 0) {
      std::printf("  FAULT (%s) client %zu: %d of %d events, %d out of order, %d malformed\n",
                  phase, i, f.got, expected, f.out_of_order, f.malformed);
      ok = false;
    }
  }
  return ok;
}

struct ThroughputFigures {
  double send_rate = 0;   // events/s the host wrote
  double every_rate = 0;  // N / (first send .. last client complete)
  double fastest_rate = 0;
  double slowest_stream_rate = 0;  // slowest client, its first .. last event
};

// Floods the clients with n events; `preencoded` writes frames built beforehand.
bool Throughput(Plugin& p, std::vector<std::unique_ptr<Reader>>& readers, int64_t& next_seq, int n,
                bool preencoded, ThroughputFigures& tf) {
  int64_t first = next_seq;
  next_seq += n;
  std::vector<std::string> chunks;  // whole frames, about 64 KiB per write
  if (preencoded) {
    std::string cur;
    for (int i = 0; i < n; ++i) {
      cur += EventFrame(p.sub(), first + i);
      if (cur.size() >= 64 * 1024) chunks.push_back(std::move(cur)), cur.clear();
    }
    if (!cur.empty()) chunks.push_back(std::move(cur));
  }
  for (auto& r : readers) r->Arm(first, n, false);

  double plugin_cpu0 = bench::ProcCpuMs(p.host().pid()), self_cpu0 = SelfCPUms();
  Clock::time_point t0 = Clock::now();
  if (preencoded) {
    for (const auto& c : chunks) p.host().SendRaw(c);
  } else {
    for (int i = 0; i < n; ++i) p.host().DeliverEvent(p.sub(), NodeEvent(first + i, "x"));
  }
  Clock::time_point sent = Clock::now();
  bool arrived = WaitAll(readers, std::chrono::seconds(15));
  double plugin_cpu = bench::ProcCpuMs(p.host().pid()) - plugin_cpu0;
  double self_cpu = SelfCPUms() - self_cpu0;

  std::vector<Reader::Figures> figs;
  bool ok = Collect(readers, n, "throughput", figs) && arrived;
  Clock::time_point all_done = t0, fastest = Clock::time_point::max();
  double slowest_stream = 1e18;
  for (const auto& f : figs) {
    all_done = std::max(all_done, f.last);
    fastest = std::min(fastest, f.last);
    if (f.got > 1) {
      slowest_stream = std::min(slowest_stream, (f.got - 1) / (Ms(f.last - f.first) / 1e3));
    }
  }
  tf.send_rate = n / (Ms(sent - t0) / 1e3);
  tf.every_rate = n / (Ms(all_done - t0) / 1e3);
  tf.fastest_rate = n / (Ms(fastest - t0) / 1e3);
  tf.slowest_stream_rate = slowest_stream;
  std::printf(
      "throughput (%s, %zu clients, %d events): host wrote all in %.1f ms (%.0f ev/s); every "
      "client complete after %.1f ms\n"
      "  to every client %.0f ev/s (fastest client %.0f ev/s; slowest client's own first-to-last "
      "rate %.0f ev/s; %.0f lines/s in total)\n",
      preencoded ? "frames encoded beforehand" : "DeliverEvent", readers.size(), n, Ms(sent - t0),
      tf.send_rate, Ms(all_done - t0), tf.every_rate, tf.fastest_rate, tf.slowest_stream_rate,
      tf.every_rate * static_cast<double>(readers.size()));
  std::printf(
      "  CPU: plugin %.0f ms (%.1f us per event, %.2f us per line), host and clients "
      "%.0f ms, over %.0f ms of wall time\n",
      plugin_cpu, plugin_cpu * 1e3 / n,
      plugin_cpu * 1e3 / (static_cast<double>(n) * static_cast<double>(readers.size())), self_cpu,
      Ms(all_done - t0));
  return ok;
}

// The machine's own wake-up delay, measured in the same window as the plugin:
// a pipe write, right after each event, to a thread of this process blocked in
// read. On a loaded machine this is the floor the plugin's figures sit on.
class WakeProbe {
 public:
  explicit WakeProbe(int n) {
    delays_.reserve(static_cast<size_t>(n));
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    thread_ = std::thread([this] {
      int64_t ts;
      while (::read(fds_[0], &ts, sizeof ts) == static_cast<ssize_t>(sizeof ts)) {
        delays_.push_back(NowNs() - ts);
      }
    });
  }
  ~WakeProbe() { Finish(); }
  WakeProbe(const WakeProbe&) = delete;
  WakeProbe& operator=(const WakeProbe&) = delete;

  void Stamp() {
    int64_t ts = NowNs();
    (void)!::write(fds_[1], &ts, sizeof ts);
  }
  // Stops the probe; the figures of every stamp.
  Percentiles Finish();

 private:
  int fds_[2] = {-1, -1};
  std::vector<int64_t> delays_;  // owned by the thread until Finish joins it
  std::thread thread_;
};

Percentiles WakeProbe::Finish() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
  if (thread_.joinable()) thread_.join();
  if (fds_[0] >= 0) ::close(fds_[0]);
  fds_[0] = -1;
  return Summarise(delays_);
}

struct LatencyFigures {
  Percentiles plugin;  // host write to client read, every client
  Percentiles floor;   // the wake probe in the same window
};

// Paced events carrying their send time; delays as read by every client.
bool Latency(Plugin& p, std::vector<std::unique_ptr<Reader>>& readers, int64_t& next_seq,
             int seconds, LatencyFigures& out) {
  int n = kLatencyRate * seconds;
  int64_t first = next_seq;
  next_seq += n;
  for (auto& r : readers) r->Arm(first, n, true);
  WakeProbe probe(n);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kLatencyRate);
  Clock::time_point start = Clock::now() + std::chrono::milliseconds(10);
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + i * period);
    // The stamp is taken before the envelope is encoded and written, so the
    // host's own encoding counts against the plugin (a few microseconds).
    p.host().DeliverEvent(p.sub(), NodeEvent(first + i, std::to_string(NowNs())));
    probe.Stamp();
  }
  out.floor = probe.Finish();
  bool arrived = WaitAll(readers, std::chrono::seconds(10));
  std::vector<Reader::Figures> figs;
  bool ok = Collect(readers, n, "latency", figs) && arrived;
  std::vector<int64_t> all;
  double worst_client_p99 = 0;
  for (auto& f : figs) {
    worst_client_p99 = std::max(worst_client_p99, Summarise(f.delays_ns).p99_ms);
    all.insert(all.end(), f.delays_ns.begin(), f.delays_ns.end());
  }
  out.plugin = Summarise(std::move(all));
  std::printf(
      "latency (%zu client%s, %d events at %d/s): p50 %.3f ms, p99 %.3f ms, max %.3f ms "
      "(worst client p99 %.3f ms)\n"
      "  same window, a pipe wake-up in this process: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      readers.size(), readers.size() == 1 ? "" : "s", n, kLatencyRate, out.plugin.p50_ms,
      out.plugin.p99_ms, out.plugin.max_ms, worst_client_p99, out.floor.p50_ms, out.floor.p99_ms,
      out.floor.max_ms);
  return ok;
}

// VmRSS in kB after the plugin had a moment to settle.
long SettledRSS(Plugin& p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return p.Status("VmRSS");
}

bool ConnectReaders(Plugin& p, std::vector<std::unique_ptr<Reader>>& readers, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = std::make_unique<Reader>();
    if (!r->Connect(p.socket())) {
      std::printf("  FAULT: client %zu could not connect or ping\n", readers.size());
      return false;
    }
    readers.push_back(std::move(r));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv,
                       "usage: bench_fanout [events=50000] [clients=16] [idle_clients=50] "
                       "[latency_seconds=5]");
  const int events = static_cast<int>(args.Number(1, 50000, 1));
  const int clients = static_cast<int>(args.Number(2, 16, 1));
  const int idle = static_cast<int>(args.Number(3, 50, 1));
  const int seconds = static_cast<int>(args.Number(4, 5, 1));
  bool ok = true;
  std::printf("plugin: %s; %u hardware threads\n", PluginBinary().c_str(),
              std::thread::hardware_concurrency());

  ThroughputFigures deliver, raw;
  LatencyFigures lat1, latn;
  {
    Plugin p;
    if (!p.Start()) return 1;
    std::vector<std::unique_ptr<Reader>> readers;
    int64_t next_seq = 1;
    ok = ConnectReaders(p, readers, 1);
    ok = ok && Latency(p, readers, next_seq, seconds, lat1);
    ok = ok && ConnectReaders(p, readers, clients - 1);
    ok = ok && Throughput(p, readers, next_seq, events, false, deliver);
    ok = ok && Throughput(p, readers, next_seq, events, true, raw);
    if (clients > 1) ok = ok && Latency(p, readers, next_seq, seconds, latn);
    std::printf("plugin after the runs: %ld threads, peak RSS (VmHWM) %ld kB\n",
                p.Status("Threads"), p.Status("VmHWM"));
  }

  long rss0 = 0, rss1 = 0, rssk = 0, th1 = 0, thk = 0;
  if (ok) {
    Plugin p;
    if (!p.Start()) return 1;
    std::vector<std::unique_ptr<Reader>> readers;
    rss0 = SettledRSS(p);
    ok = ConnectReaders(p, readers, 1);
    rss1 = SettledRSS(p);
    th1 = p.Status("Threads");
    ok = ok && ConnectReaders(p, readers, idle);
    rssk = SettledRSS(p);
    thk = p.Status("Threads");
    std::printf(
        "idle memory: VmRSS %ld kB loaded with no client, %ld kB with 1 client (%ld "
        "threads), %ld kB with %d clients (%ld threads): %.1f kB per further client\n",
        rss0, rss1, th1, rssk, 1 + idle, thk, double(rssk - rss1) / idle);
  }
  if (!ok) {
    std::printf("FAILED: events were lost, repeated, reordered or malformed (see above)\n");
    return 1;
  }

  std::printf("\ntargets:\n");
  std::printf(
      "  >= 20000 ev/s to every client: %.0f (DeliverEvent), %.0f (frames encoded "
      "beforehand)  %s\n",
      deliver.every_rate, raw.every_rate,
      Verdict(std::min(deliver.every_rate, raw.every_rate) >= 20000));
  std::printf(
      "  p99 < 2 ms: %.3f ms (1 client), %.3f ms (%d clients); same-window wake-up "
      "p99 %.3f / %.3f ms  %s\n",
      lat1.plugin.p99_ms, latn.plugin.p99_ms, clients, lat1.floor.p99_ms, latn.floor.p99_ms,
      Verdict(lat1.plugin.p99_ms < 2 && (clients == 1 || latn.plugin.p99_ms < 2)));
  std::printf("  idle RSS < 8 MiB with one client: %ld kB  %s\n", rss1, Verdict(rss1 < 8 * 1024));
  std::printf("  < 256 KiB per further client: %.1f kB  %s\n", double(rssk - rss1) / idle,
              Verdict(double(rssk - rss1) / idle < 256));
  return 0;
}
