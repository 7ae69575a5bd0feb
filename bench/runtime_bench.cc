// Runtime figures of the real plugin under the fake host:
//   - start-up: process start to the "system.hello" frame (median of runs);
//   - an event flood: 10,000 "event.deliver" envelopes in one burst, all pushed
//     to a connected client; peak threads and peak RSS of the plugin.
//
// usage: bench_runtime [runs]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_args.h"
#include "kit/fake_host.h"
#include "kit/line_client.h"
#include "proc_stats.h"
#include "support/uuid.h"

using namespace dovrin;
using namespace dovrin::testkit;

namespace {

// Eight UUID characters keep runs apart while the path stays short, since the Unix socket is
// created inside this directory. The caller removes it.
std::string TempHome() {
  std::string dir = "/tmp/dcb-" + NewUUID().substr(0, 8);
  std::filesystem::create_directories(dir);
  return dir;
}

std::map<std::string, std::string> Env(const std::string& home) {
  return {{"HOME", home}, {"DOVRIN_CODE_SOCKET", ""}, {"DOVRIN_API_BASE", ""}, {"API_PORT", "1"}};
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "usage: bench_runtime [runs=21]");
  // The median, minimum and maximum below read startup_ms without an emptiness check, so at least
  // one run is needed.
  const int runs = static_cast<int>(args.Number(1, 21, 1));

  std::vector<double> startup_ms;
  for (int i = 0; i < runs; ++i) {
    std::string home = TempHome();
    FakeHost host;
    // The clock starts before the process is launched, so the figure includes spawning it; making
    // the directory is left out.
    auto t0 = std::chrono::steady_clock::now();
    host.Start(PluginBinary(), Env(home));
    host.WaitCalls("system.hello", 1);
    startup_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Shutdown falls outside the timing. Waiting for the exit comes before the removal, so the
    // plugin is no longer using its home.
    host.CloseStdin();
    host.Wait();
    std::filesystem::remove_all(home);
  }
  // Sorting puts the median in the middle: 21 runs give index 10, the eleventh smallest; an even
  // count takes the upper of the two middle values.
  std::sort(startup_ms.begin(), startup_ms.end());
  std::printf("startup to hello frame: median %.2f ms (min %.2f, max %.2f, %d runs)\n",
              startup_ms[startup_ms.size() / 2], startup_ms.front(), startup_ms.back(), runs);

  std::string home = TempHome();
  FakeHost host;
  host.Start(PluginBinary(), Env(home));
  host.WaitHelloAnswered();
  std::string socket = home + "/dc.sock";
  host.Request("lifecycle.load", json::Object{{"config", json::Object{{"socket_path", socket}}}});
  LineClient client;
  client.SkipSchemaCheck();
  client.Connect(socket);
  // A round trip before the baselines, so they are read with the client already being served.
  client.Call("ping");
  std::string sub = host.Subscriptions().at(0);
  long base_threads = bench::ProcStatus(host.pid(), "Threads");
  long base_rss = bench::ProcStatus(host.pid(), "VmRSS");
  constexpr int kEvents = 10000;
  std::atomic<bool> done{false};
  // A plain long is enough: while the sampler runs only it touches this, and main reads it after
  // the join.
  long peak_threads = base_threads;
  std::thread sampler([&] {
    while (!done) {
      // A thread that lives under a millisecond can be missed. A vanished process gives -1, which
      // never lowers the peak.
      peak_threads = std::max(peak_threads, bench::ProcStatus(host.pid(), "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    host.DeliverEvent(
        sub, json::Object{{"type", "agent.chain.node.appended"},
                          {"data", json::Object{{"id", "n" + std::to_string(i)},
                                                {"chain_id", "c"},
                                                {"sequence", i + 1},
                                                {"content", json::Object{{"text", "hello"}}}}}});
  }
  int got = 0;
  // The 30 seconds apply to each event, not the whole flood; the first timeout ends the count and
  // leads to exit status 1.
  while (got < kEvents && client.WaitEvent("node.appended", nullptr, std::chrono::seconds(30)))
    ++got;
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  std::printf("event flood: %d events pushed to the client in %.1f ms\n", got, ms);
  // VmHWM is the kernel's own high-water mark, so memory needs no sampling, but it must be read
  // before the plugin exits.
  std::printf("threads: %ld before, peak %ld; RSS %ld kB before, peak (VmHWM) %ld kB\n",
              base_threads, peak_threads, base_rss, bench::ProcStatus(host.pid(), "VmHWM"));
  host.CloseStdin();
  host.Wait();
  std::filesystem::remove_all(home);
  return got == kEvents ? 0 : 1;
}
