// Figures of the bridge's read-mostly views, on the real plugin under the
// fake host (bus) and the fake control API, every host reply encoded once
// before the clock starts:
//
//   - "hello" over 200 sessions (plugin storage) and 500 chains (control API):
//     the client's round trip, the host calls one "hello" makes, and the
//     host's share of it: the time inside the host's handlers, the bus calls'
//     transport and host-side framing (the same request and reply bytes sent
//     through pipes to a thread doing the fake host's framing work, without
//     the plugin, with as many reads in flight as the plugin keeps), each API
//     call's floor (a one-call "chain.nodes" over the API, minus a "ping"),
//     and the client's transport (a "ping"). The bridge's own time is the
//     round trip minus all of that. The plugin's CPU time per "hello" is
//     printed beside it. Target: own time under 20 ms.
//   - "chain.nodes.page" in its worst case: a chain of 500,000 nodes paged
//     back from its end with a limit of 1000, so the scan reads 500 host
//     pages of 1000 nodes. The host's share (handler time, plus the same
//     frames sent through pipes the same way) is subtracted from the round
//     trip. Targets: plugin peak memory (VmHWM) under 256 MiB, own time under
//     2 s.
//
// Both the host and the plugin run on this machine, so a loaded machine
// inflates every figure; run it more than once.
//
// usage: bench_views [hello_runs] [scan_runs]   (defaults 50 and 3; 0 skips a part)
// Exit status: 0 when every answer was right and every target met; 1 when an
// answer was wrong; 2 when only a target was missed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "kit/fake_api.h"
#include "kit/fake_host.h"
#include "kit/line_client.h"
#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "pluginbus/stream.h"
#include "proc_stats.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/uuid.h"

using namespace dovrin;
using namespace dovrin::testkit;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessions = 200;
constexpr int kChains = 500;
constexpr int kModels = 30;
constexpr int kChannels = 5;
constexpr int64_t kPageLimit = 1000;
constexpr int64_t kDeepPages = 500;
constexpr int64_t kDeepNodes = kPageLimit * kDeepPages;
// Session reads the store keeps in flight while listing.
constexpr size_t kListReadsInFlight = 16;

constexpr double kHelloOwnTargetMs = 20;
constexpr double kScanOwnTargetMs = 2000;
constexpr long kScanPeakTargetKiB = 256 * 1024;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MinOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double MaxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Wrong answers are counted; the exit status reports them.
int g_wrong = 0;
bool Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "WRONG: %s\n", what.c_str());
    ++g_wrong;
  }
  return ok;
}

// Time spent inside host handlers, bus or API; handlers may run on several
// threads.
struct HostMeter {
  std::atomic<int64_t> ns{0};
  std::atomic<int64_t> calls{0};

  template <class F>
  auto Time(F&& f) {
    auto t0 = Clock::now();
    auto r = f();
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ++calls;
    return r;
  }
};

json::Any Encoded(std::string text) {
  json::Any a;
  a.encoded = std::move(text);
  return a;
}

std::string Quoted(const std::string& s) { return json::Encode(s); }

std::string TempHome() {
  // Short: Unix socket paths are limited to 107 bytes.
  std::string dir = "/tmp/dcv-" + NewUUID().substr(0, 8);
  std::filesystem::create_directories(dir);
  return dir;
}

std::map<std::string, std::string> Env(const std::string& home) {
  return {{"HOME", home},           {"DOVRIN_CODE_SOCKET", ""}, {"DOVRIN_API_BASE", ""},
          {"DOVRIN_API_TOKEN", ""}, {"DOVRIN_PLUGIN_CAPS", ""}, {"API_PORT", "1"}};
}

// Starts the plugin and loads it with a socket in home (and the API base when
// given); returns the socket path, or "" when the load failed.
std::string StartAndLoad(FakeHost& host, const std::string& home, const std::string& api_base) {
  host.Start(PluginBinary(), Env(home));
  if (!host.WaitHelloAnswered()) return "";
  std::string socket = home + "/dc.sock";
  json::Object cfg{{"socket_path", socket}};
  if (!api_base.empty()) cfg["api_base"] = api_base;
  auto load = host.Request("lifecycle.load", json::Object{{"config", cfg}});
  if (!load || load->Kind != pluginbus::kKindResponse) return "";
  return socket;
}

// Sends one request line and waits for the answer line with its id, raw, so
// that the client's parsing stays out of the timing. "" on timeout.
struct Timed {
  std::string line;
  double ms = 0;
};
Timed RawCall(LineClient& client, const std::string& method, const std::string& params_json,
              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  static int next = 0;
  std::string id = "b" + std::to_string(++next);
  std::string req = "{\"id\":" + Quoted(id) + ",\"method\":" + Quoted(method);
  if (!params_json.empty()) req += ",\"params\":" + params_json;
  req += "}\n";
  std::string want = "\"id\":" + Quoted(id);
  auto t0 = Clock::now();
  if (!client.SendRaw(req)) return {};
  for (;;) {
    auto line = client.NextLine(timeout);
    if (!line) return {};
    if (std::string_view(*line).substr(0, 64).find(want) != std::string_view::npos) {
      return Timed{std::move(*line), Ms(Clock::now() - t0)};
    }
  }
}

// The "result" of an answer line, or null (reported as wrong) on an error.
json::Value ResultOf(const Timed& t, const std::string& what) {
  auto v = json::Parse(t.line);
  if (!Check(v && v->is_object(), what + ": no answer")) return nullptr;
  const auto& o = v->get_object();
  if (const auto* err = o.if_contains("error")) {
    Check(false, what + ": " + json::Encode(json::Any(*err)));
    return nullptr;
  }
  const auto* r = o.if_contains("result");
  return r != nullptr ? *r : json::Value();
}

size_t ArraySize(const json::Object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? v->get_array().size() : 0;
}

// The host's share of bus calls, measured without the plugin: a request frame
// (bytes of a request the plugin sent) goes through a pipe to a thread that does
// what the fake host does around its handler (read and decode the envelope,
// keep a copy, build and frame the answer), and the answer comes back through
// a second pipe, read as raw bytes. Up to `in_flight` requests are outstanding
// at once, as the plugin keeps them; one reply per request, in order; the
// total in milliseconds.
double BusBaselineMs(const std::string& request_body, const std::vector<const json::Any*>& replies,
                     size_t in_flight = 1) {
  int to_host[2], to_plugin[2];
  if (::pipe2(to_host, O_CLOEXEC) != 0 || ::pipe2(to_plugin, O_CLOEXEC) != 0) return 0;
  pluginbus::FdStream plugin_side(to_plugin[0], to_host[1], false);
  pluginbus::FdStream host_side(to_host[0], to_plugin[1], false);
  pluginbus::FrameWriter plugin_writer(&plugin_side);
  std::thread host([&] {
    pluginbus::FrameReader reader(&host_side);
    pluginbus::FrameWriter writer(&host_side);
    std::vector<Envelope> received;
    for (const json::Any* reply : replies) {
      auto req = reader.ReadEnvelope();
      if (!req) return;
      received.push_back(*req);
      (void)writer.WriteEnvelope(pluginbus::NewResponse(req->ID, *reply));
    }
  });
  std::vector<char> body;
  auto readFull = [&](char* dst, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(to_plugin[0], dst, n);
      if (got <= 0) return false;
      dst += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  auto t0 = Clock::now();
  size_t sent = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    for (; sent < replies.size() && sent < i + std::max<size_t>(in_flight, 1); ++sent) {
      (void)plugin_writer.WriteBody(request_body);
    }
    unsigned char len[4];
    if (!readFull(reinterpret_cast<char*>(len), 4)) break;
    body.resize((size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3]);
    if (!readFull(body.data(), body.size())) break;
  }
  double ms = Ms(Clock::now() - t0);
  ::close(to_host[1]);  // ends the host thread should the loop have stopped early
  host.join();
  for (int fd : {to_host[0], to_plugin[0], to_plugin[1]}) ::close(fd);
  return ms;
}

// ---------------------------------------------------------------------------
// "hello"

struct HelloWorld {
  std::string project;                               // the client's directory, holding an AGENTS.md
  std::map<std::string, json::Any> storage_replies;  // "<ns>/<key>" -> reply
  std::vector<std::string> ids;                      // session ids, index order
  json::Any not_found;
  std::string chains_body, models_body, routes_body, channels_body;
};

std::string Stamp(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-03-%02dT%02d:%02d:%02d.%03dZ", 1 + i % 28, i % 24, i % 60,
                (i * 7) % 60, i % 1000);
  return buf;
}

HelloWorld BuildHelloWorld(const std::string& home) {
  HelloWorld w;
  w.project = home + "/project";
  std::filesystem::create_directories(w.project);
  {
    std::ofstream agents(w.project + "/AGENTS.md");
    for (int i = 0; i < 40; ++i) agents << "- Rule " << i << ": keep functions small and tested.\n";
  }
  std::string project = normalizeCWD(w.project);
  // Stands for the coding contract a session chain's purpose carries (a few
  // KiB of prose); no instruction snapshot is added to it.
  std::string contract;
  while (contract.size() < 3500) {
    contract +=
        "- Work only inside the workspace; run the tests before you report & keep "
        "changes small.\n";
  }

  std::vector<std::string> ids;
  std::vector<std::string> cwds;
  for (int i = 0; i < kSessions; ++i) {
    std::string id = NewUUID();
    std::string cwd = i % 4 == 0 ? project : "/srv/work/app-" + std::to_string(i % 37);
    std::string chain = "chain-" + std::to_string(i);
    std::string value =
        "{\"id\":" + Quoted(id) + ",\"chain_id\":" + Quoted(chain) + ",\"cwd\":" + Quoted(cwd) +
        ",\"title\":" + Quoted("app-" + std::to_string(i) + " · " + id.substr(0, 8)) +
        ",\"routing_key\":" + Quoted("dovrin-code:session:" + id) + ",\"created_at\":\"" +
        Stamp(i) + "\",\"updated_at\":\"" + Stamp(i * 13) + "\",\"last_message_at\":\"" +
        Stamp(i * 13) + "\",\"workspace_context\":{\"cwd\":" + Quoted(cwd) +
        ",\"project_root\":" + Quoted(cwd) +
        ",\"instruction_files\":[{\"path\":" + Quoted(cwd + "/AGENTS.md") +
        ",\"size_bytes\":2048,\"included_bytes\":2048}],\"instruction_bytes\":2048,"
        "\"instruction_fingerprint\":\"0123456789abcdef\"}}";
    w.storage_replies["sessions/" + id] =
        Encoded("{\"found\":true,\"entry\":{\"namespace\":\"sessions\",\"key\":" + Quoted(id) +
                ",\"value\":" + value + ",\"created_at\":\"" + Stamp(i) + "\",\"updated_at\":\"" +
                Stamp(i * 13) + "\"}}");
    ids.push_back(id);
    cwds.push_back(cwd);
  }
  std::string index = "{\"ids\":[";
  for (size_t i = 0; i < ids.size(); ++i) index += (i ? "," : "") + Quoted(ids[i]);
  index += "]}";
  w.storage_replies["session-index/all"] = Encoded(
      "{\"found\":true,\"entry\":{\"namespace\":\"session-index\",\"key\":\"all\",\"value\":" +
      index + "}}");
  w.not_found = Encoded("{\"found\":false}");
  w.ids = ids;

  // Chains: one per session (a workspace purpose, so already bound), a child
  // under each of those, unrelated chains, and the main chain last.
  std::string chains = "[";
  for (int i = 0; i < kChains; ++i) {
    std::string c = "{\"id\":\"chain-" + std::to_string(i) + "\"";
    std::string purpose;
    if (i < kSessions) {
      purpose = "Dovrin Code workspace coordinator for " + cwds[static_cast<size_t>(i)] + " [" +
                ids[static_cast<size_t>(i)].substr(0, 8) + "]\n\n" + contract;
    } else if (i < 2 * kSessions) {
      c += ",\"parent_chain_id\":\"chain-" + std::to_string(i - kSessions) + "\"";
      purpose = "Subtask " + std::to_string(i) + ": run the test suite and report failures";
    } else {
      purpose = "Chat with a contact on another platform, thread " + std::to_string(i);
    }
    c += std::string(",\"is_main\":") + (i == kChains - 1 ? "true" : "false") +
         ",\"status\":\"active\",\"purpose\":" + Quoted(purpose) + ",\"created_at\":\"" + Stamp(i) +
         "\",\"updated_at\":\"" + Stamp(i * 3) + "\"}";
    chains += (i ? "," : "") + c;
  }
  w.chains_body = chains + "]";

  std::string models = "[";
  for (int i = 0; i < kModels; ++i) {
    int ch = i % kChannels;
    models += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) +
              ",\"channel_id\":" + std::to_string(ch + 1) + ",\"channel_name\":\"channel-" +
              std::to_string(ch + 1) + "\",\"protocol\":\"openai\",\"upstream_model_id\":\"up-" +
              std::to_string(i) + "\",\"model_key\":\"model-" + std::to_string(i) +
              "\",\"display_name\":\"Model " + std::to_string(i) +
              "\",\"supports_tools\":true,\"supports_vision\":" + (i % 3 == 0 ? "true" : "false") +
              ",\"supports_streaming\":true,\"enabled\":true}";
  }
  w.models_body = models + "]";

  const char* purposes[] = {
      "brain_thinking",      "tool_multimodal",          "tool_param_validator",
      "context_compression", "importance_assessment",    "memory_generator",
      "memory_narrative",    "memory_episode_extractor", "memory_cognition_extractor"};
  std::string routes = "[";
  int r = 0;
  for (const char* p : purposes) {
    routes += std::string(r ? "," : "") + "{\"id\":" + std::to_string(r + 1) + ",\"purpose\":\"" +
              p + "\",\"use_streaming\":false,\"max_attempts\":1,\"total_budget_seconds\":0," +
              "\"all_cooling_policy\":\"fail_fast\",\"enabled\":true,\"candidates\":[{" +
              "\"position\":0,\"channel_id\":1,\"channel_model_id\":" + std::to_string(3 * r + 1) +
              ",\"model_key\":\"model-" + std::to_string(3 * r) + "\"}]}";
    ++r;
  }
  w.routes_body = routes + "]";

  std::string channels = "[";
  for (int i = 0; i < kChannels; ++i) {
    channels +=
        std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + ",\"name\":\"channel-" +
        std::to_string(i + 1) +
        "\",\"provider\":\"openai\",\"protocol\":\"openai\",\"api_base\":"
        "\"https://llm.example/v1\",\"credential_configured\":true,\"model_count\":6,"
        "\"enabled\":true,\"auto_health_enabled\":false,\"runtime\":{\"state\":\"healthy\"}}";
  }
  w.channels_body = channels + "]";
  return w;
}

int RunHello(int runs) {
  std::string home = TempHome();
  HelloWorld w = BuildHelloWorld(home);
  HostMeter bus, api_meter;

  FakeAPI api;
  if (!api.Start()) {
    std::fprintf(stderr, "fake API did not start\n");
    return 1;
  }
  auto serve = [&](std::string path, const std::string& body) {
    Reply reply{200, body};
    api.Handle("GET", std::move(path), [&api_meter, reply](const RecordedRequest&) {
      return api_meter.Time([&] { return reply; });
    });
  };
  serve("/api/chains", w.chains_body);
  serve("/api/llm/models", w.models_body);
  serve("/api/llm/routes", w.routes_body);
  serve("/api/llm/channels", w.channels_body);
  // The floor of one API call: a tiny chain's latest nodes.
  serve("/api/chains/tiny/nodes",
        R"([{"id":"t1","chain_id":"tiny","sequence":1,"node_type":"message","role":"user"}])");

  FakeHost host;
  host.On("plugin.storage.get", [&](const Envelope& req) {
    return bus.Time([&] {
      json::Value p = req.Params.ToValue();
      const auto& o = p.as_object();
      auto it = w.storage_replies.find(std::string(json::StringAt(o, "namespace")) + "/" +
                                       std::string(json::StringAt(o, "key")));
      return HostReply::Ok(it == w.storage_replies.end() ? w.not_found : it->second);
    });
  });
  std::string socket = StartAndLoad(host, home, api.BaseURL());
  LineClient client;
  client.SkipSchemaCheck();
  if (socket.empty() || !client.Connect(socket)) {
    std::fprintf(stderr, "plugin did not load\n");
    return 1;
  }

  const std::string hello_params = "{\"cwd\":" + Quoted(w.project) + "}";
  // Warm-up, and the answer checked once in full.
  {
    json::Value r = ResultOf(RawCall(client, "hello", hello_params), "hello");
    if (r.is_object()) {
      const auto& o = r.get_object();
      Check(ArraySize(o, "sessions") == kSessions, "hello sessions");
      Check(ArraySize(o, "chains") == kChains, "hello chains");
      Check(ArraySize(o, "models") == kModels, "hello models");
      Check(ArraySize(o, "providers") == kChannels, "hello providers");
      Check(o.contains("current_model"), "hello current_model");
      if (ArraySize(o, "sessions") > 0) {
        Check(json::StringAt(o.at("sessions").at(0).as_object(), "cwd") == normalizeCWD(w.project),
              "hello puts the directory's sessions first");
      }
    }
  }
  const size_t puts_before = host.Calls("plugin.storage.put").size();

  std::vector<double> ping, api_floor, hello_rt, hello_handler;
  std::vector<int64_t> hello_bus_calls, hello_api_calls;
  for (int i = 0; i < runs; ++i) {
    ping.push_back(RawCall(client, "ping", "").ms);

    int64_t ns0 = api_meter.ns;
    size_t api_count0 = api.RequestCount();
    Timed a = RawCall(client, "chain.nodes", R"({"chain_id":"tiny"})");
    api_floor.push_back(a.ms - static_cast<double>(api_meter.ns - ns0) / 1e6);
    if (i == 0) {
      json::Value r = ResultOf(a, "chain.nodes over the API");
      Check(r.is_array() && r.as_array().size() == 1 && api.RequestCount() == api_count0 + 1,
            "chain.nodes over the API answers the API's node");
    }

    int64_t bus_ns = bus.ns, bus_calls = bus.calls, api_ns = api_meter.ns;
    size_t api_calls = api.RequestCount();
    Timed h = RawCall(client, "hello", hello_params);
    if (!Check(!h.line.empty() && h.line.find("\"error\":") == std::string::npos,
               "hello answers")) {
      continue;
    }
    hello_rt.push_back(h.ms);
    hello_handler.push_back(static_cast<double>(bus.ns - bus_ns + api_meter.ns - api_ns) / 1e6);
    hello_bus_calls.push_back(bus.calls - bus_calls);
    hello_api_calls.push_back(static_cast<int64_t>(api.RequestCount() - api_calls));
  }
  Check(host.Calls("plugin.storage.put").size() == puts_before,
        "a steady \"hello\" stores nothing (every session chain is bound)");

  // CPU of the plugin over "hello" calls alone.
  const int cpu_runs = std::max(10, runs / 2);
  double cpu0 = bench::ProcCpuMs(host.pid());
  for (int i = 0; i < cpu_runs; ++i) RawCall(client, "hello", hello_params);
  double cpu_per_hello = (bench::ProcCpuMs(host.pid()) - cpu0) / cpu_runs;

  // The host's share of one storage listing, read the way List reads it: the
  // index, then every session with up to 16 reads in flight.
  const std::vector<const json::Any*> index_reply{&w.storage_replies.at("session-index/all")};
  std::vector<const json::Any*> session_replies;
  for (const auto& id : w.ids) session_replies.push_back(&w.storage_replies.at("sessions/" + id));
  const std::string request = json::Encode(host.Calls("plugin.storage.get").back());
  std::vector<double> per_listing;
  for (int i = 0; i < 7; ++i) {
    per_listing.push_back(BusBaselineMs(request, index_reply) +
                          BusBaselineMs(request, session_replies, kListReadsInFlight));
  }
  const double listing_ms = Median(per_listing);
  const int64_t listing_calls = 1 + static_cast<int64_t>(session_replies.size());

  const double ping_ms = Median(ping);
  // One API call beyond a ping: transport, the server's work, and the
  // plugin's own (small) part of a one-call request.
  const double api_call_ms = std::max(0.0, Median(api_floor) - ping_ms);
  std::vector<double> own;
  for (size_t i = 0; i < hello_rt.size(); ++i) {
    // Listings beyond one (none in a steady "hello") count at the same rate.
    own.push_back(hello_rt[i] - ping_ms - hello_handler[i] -
                  listing_ms * static_cast<double>(hello_bus_calls[i]) /
                      static_cast<double>(listing_calls) -
                  static_cast<double>(hello_api_calls[i]) * api_call_ms);
  }
  const double own_ms = Median(own);

  std::printf("== \"hello\": %d sessions, %d chains, %d models, %d providers (%zu runs)\n",
              kSessions, kChains, kModels, kChannels, hello_rt.size());
  std::printf("round trip:        median %7.2f ms (min %.2f, max %.2f)\n", Median(hello_rt),
              MinOf(hello_rt), MaxOf(hello_rt));
  std::printf("host calls:        %lld bus, %lld API per hello\n",
              hello_bus_calls.empty() ? 0LL : static_cast<long long>(hello_bus_calls[0]),
              hello_api_calls.empty() ? 0LL : static_cast<long long>(hello_api_calls[0]));
  std::printf("host handlers:     median %7.3f ms per hello\n", Median(hello_handler));
  std::printf(
      "floors:            ping %.3f ms; storage listing (host framing + pipes, %lld calls, "
      "%zu in flight) %.3f ms; API call %.3f ms\n",
      ping_ms, static_cast<long long>(listing_calls), kListReadsInFlight, listing_ms, api_call_ms);
  std::printf("bridge's own time: median %7.2f ms (min %.2f, max %.2f)  target < %.0f ms\n", own_ms,
              MinOf(own), MaxOf(own), kHelloOwnTargetMs);
  std::printf("plugin CPU:        %7.2f ms per hello (%d hellos)\n", cpu_per_hello, cpu_runs);

  client.Close();
  host.CloseStdin();
  host.Wait();
  api.Stop();
  std::filesystem::remove_all(home);
  return own_ms < kHelloOwnTargetMs ? 0 : 2;
}

// ---------------------------------------------------------------------------
// "chain.nodes.page" worst case

std::string NodeJSON(int64_t seq) {
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      "{\"id\":\"node-%07lld\",\"chain_id\":\"deep\",\"sequence\":%lld,"
      "\"node_type\":\"message\",\"role\":\"%s\",\"content\":{\"text\":\"Step %lld: "
      "read the file, ran the tests, two failures left in the parser module.\"},"
      "\"metadata\":{\"turn\":%lld},\"importance_score\":0.5,\"is_compressed\":false,"
      "\"parent_node_id\":\"node-%07lld\",\"created_at\":\"2026-03-01T10:00:00.%06lldZ\"}",
      static_cast<long long>(seq), static_cast<long long>(seq), seq % 2 ? "user" : "assistant",
      static_cast<long long>(seq), static_cast<long long>(seq / 2), static_cast<long long>(seq - 1),
      static_cast<long long>(seq % 1000000));
  return buf;
}

// The host's nodes with sequence above from_seq, at most limit of them.
std::string PageJSON(int64_t from_seq, int64_t limit) {
  std::string out = "[";
  for (int64_t s = from_seq + 1; s <= kDeepNodes && s <= from_seq + limit; ++s) {
    if (out.size() > 1) out += ',';
    out += NodeJSON(s);
  }
  return out + "]";
}

int RunScan(int runs) {
  std::printf("\n== \"chain.nodes.page\": %lld nodes, %lld host pages of %lld (%d runs)\n",
              static_cast<long long>(kDeepNodes), static_cast<long long>(kDeepPages),
              static_cast<long long>(kPageLimit), runs);
  auto b0 = Clock::now();
  std::vector<json::Any> pages;
  pages.reserve(kDeepPages);
  size_t page_bytes = 0;
  for (int64_t p = 0; p < kDeepPages; ++p) {
    pages.push_back(Encoded(PageJSON(p * kPageLimit, kPageLimit)));
    page_bytes += pages.back().encoded.size();
  }
  const json::Any empty_page = Encoded("[]");
  std::printf("host pages encoded once: %.1f MiB in %.0f ms\n",
              static_cast<double>(page_bytes) / (1024.0 * 1024.0), Ms(Clock::now() - b0));

  std::string home = TempHome();
  HostMeter meter;
  FakeHost host;
  host.On("chain.nodes.list", [&](const Envelope& req) {
    return meter.Time([&] {
      json::Value p = req.Params.ToValue();
      const auto& o = p.as_object();
      auto num = [&](const char* key) -> int64_t {
        const auto* v = o.if_contains(key);
        if (v == nullptr) return 0;
        return v->is_double() ? static_cast<int64_t>(v->get_double())
                              : (v->is_int64() ? v->get_int64() : 0);
      };
      int64_t from = num("from_seq"), limit = num("limit");
      if (json::StringAt(o, "chain_id") != "deep" || from >= kDeepNodes) {
        return HostReply::Ok(empty_page);
      }
      if (limit == kPageLimit && from % kPageLimit == 0) {
        return HostReply::Ok(pages[static_cast<size_t>(from / kPageLimit)]);
      }
      return HostReply::Ok(Encoded(PageJSON(from, limit)));
    });
  });
  std::string socket = StartAndLoad(host, home, "");
  LineClient client;
  client.SkipSchemaCheck();
  if (socket.empty() || !client.Connect(socket)) {
    std::fprintf(stderr, "plugin did not load\n");
    return 1;
  }
  std::vector<double> ping;
  for (int i = 0; i < 20; ++i) ping.push_back(RawCall(client, "ping", "").ms);
  const double ping_ms = Median(ping);
  const long rss_before = bench::ProcStatus(host.pid(), "VmRSS");
  const long hwm_before = bench::ProcStatus(host.pid(), "VmHWM");
  const std::string params =
      "{\"chain_id\":\"deep\",\"before_seq\":" + std::to_string(kDeepNodes + 1) +
      ",\"limit\":" + std::to_string(kPageLimit) + "}";
  std::vector<double> rt, handler, cpu;
  long hwm_after = hwm_before;
  for (int i = 0; i < runs; ++i) {
    int64_t ns0 = meter.ns, calls0 = meter.calls;
    double cpu0 = bench::ProcCpuMs(host.pid());
    Timed t = RawCall(client, "chain.nodes.page", params, std::chrono::seconds(60));
    cpu.push_back(bench::ProcCpuMs(host.pid()) - cpu0);
    if (i == 0) hwm_after = bench::ProcStatus(host.pid(), "VmHWM");
    json::Value r = ResultOf(t, "chain.nodes.page");
    if (!r.is_object()) continue;
    const auto& o = r.get_object();
    const auto* nodes = o.if_contains("nodes");
    bool right = nodes != nullptr && nodes->is_array() &&
                 nodes->get_array().size() == static_cast<size_t>(kPageLimit);
    if (right) {
      int64_t want = kDeepNodes - kPageLimit + 1;
      for (const auto& n : nodes->get_array()) {
        const auto& no = n.as_object();
        const auto* s = no.if_contains("sequence");
        right = right && s != nullptr && s->is_number() && s->to_number<int64_t>() == want++ &&
                !no.contains("parent_node_id") && !no.contains("seq") &&
                !no.contains("compressed_by");
      }
    }
    Check(right, "the page holds nodes " + std::to_string(kDeepNodes - kPageLimit + 1) + ".." +
                     std::to_string(kDeepNodes) + " in order, without dropped members");
    const auto* start = o.if_contains("reached_start");
    Check(start != nullptr && start->is_bool() && !start->get_bool(), "reached_start is false");
    Check(meter.calls - calls0 == kDeepPages, "the scan reads " + std::to_string(kDeepPages) +
                                                  " host pages, read " +
                                                  std::to_string(meter.calls - calls0));
    rt.push_back(t.ms);
    handler.push_back(static_cast<double>(meter.ns - ns0) / 1e6);
  }

  // The host's framing and the pipes, for the plugin's own request bytes and
  // the same answers.
  auto sent = host.Calls("chain.nodes.list");
  std::vector<const json::Any*> page_replies;
  for (const auto& p : pages) page_replies.push_back(&p);
  const double baseline_ms =
      sent.empty() ? 0 : BusBaselineMs(json::Encode(sent.front()), page_replies);
  std::vector<double> own;
  for (size_t i = 0; i < rt.size(); ++i) own.push_back(rt[i] - ping_ms - handler[i] - baseline_ms);

  const double own_ms = Median(own);
  std::printf("round trip:        median %8.1f ms (min %.1f, max %.1f)\n", Median(rt), MinOf(rt),
              MaxOf(rt));
  std::printf(
      "host handlers:     median %8.1f ms; host framing + pipes for the same frames %.1f ms\n",
      Median(handler), baseline_ms);
  std::printf("bridge's own time: median %8.1f ms (min %.1f, max %.1f)  target < %.0f ms\n", own_ms,
              MinOf(own), MaxOf(own), kScanOwnTargetMs);
  std::printf("plugin CPU:        median %8.1f ms per scan\n", Median(cpu));
  std::printf(
      "plugin memory:     VmRSS %ld KiB before; VmHWM %ld KiB before, %ld KiB after the "
      "first scan  target < %ld KiB\n",
      rss_before, hwm_before, hwm_after, kScanPeakTargetKiB);

  client.Close();
  host.CloseStdin();
  host.Wait();
  std::filesystem::remove_all(home);
  return own_ms < kScanOwnTargetMs && hwm_after < kScanPeakTargetKiB ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "usage: bench_views [hello_runs=50] [scan_runs=3]");
  const int hello_runs = static_cast<int>(args.Number(1, 50));
  const int scan_runs = static_cast<int>(args.Number(2, 3));
  int hello = hello_runs > 0 ? RunHello(hello_runs) : 0;
  int scan = scan_runs > 0 ? RunScan(scan_runs) : 0;
  if (g_wrong > 0 || hello == 1 || scan == 1) return 1;
  if (hello != 0 || scan != 0) {
    std::printf("\nTARGET MISSED\n");
    return 2;
  }
  return 0;
}
