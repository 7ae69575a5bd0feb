// The bus's own work for one small request, without the pipe: reading the
// envelope of a "lifecycle.config.get" the size the shared harness sends
// (300 bytes) as the frame loop reads it (the strings' room kept from frame
// to frame), and writing its answer's frame. Nanoseconds for each, median of
// runs; the system calls and waking that a round trip adds are not here.
//
// usage: bench_bus_codec [runs=15] [iterations=200000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_args.h"
#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "support/json.h"
#include "support/json_text.h"

using namespace dovrin;

namespace {

using Clock = std::chrono::steady_clock;

std::string Request(size_t size) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":"6f1c2a9e-3b4d-4e5f-8a7b-00000000002a","kind":"REQUEST",)"
      R"("method":"lifecycle.config.get","params":{"pad":")";
  const std::string tail = R"("},"flags":{},"meta":{}})";
  const size_t fixed = head.size() + tail.size();
  return head + std::string(size > fixed ? size - fixed : 0, 'x') + tail;
}

template <typename F>
double MedianNs(int runs, long iterations, F&& once) {
  std::vector<double> ns;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    for (long i = 0; i < iterations; ++i) once();
    const auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / double(iterations));
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "usage: bench_bus_codec [runs=15] [iterations=200000]");
  const int runs = static_cast<int>(args.Number(1, 15, 1));
  const long iterations = args.Number(2, 200000, 1);

  const std::string text = Request(300);
  std::string id_room, method_room, params_room;
  size_t sink = 0;
  const double decode_ns = MedianNs(runs, iterations, [&] {
    pluginbus::Envelope env;
    env.ID = std::move(id_room);
    env.Method = std::move(method_room);
    env.Params.encoded = std::move(params_room);
    if (!json::DecodeText(text, env, json::GenericAs::kEncoded)) {
      std::fprintf(stderr, "bench_bus_codec: the request does not decode\n");
      std::exit(1);
    }
    sink += env.Params.encoded.size();
    id_room = std::move(env.ID);
    method_room = std::move(env.Method);
    params_room = std::move(env.Params.encoded);
  });

  const std::string id = "6f1c2a9e-3b4d-4e5f-8a7b-00000000002a";
  const std::string result =
      R"({"config":{"api_base":"http://127.0.0.1:9","socket_path":"/tmp/dovrin-perf-x/b.sock"}})";
  const double encode_ns = MedianNs(runs, iterations, [&] {
    auto frame = pluginbus::EncodeResponseFrame(id, result);
    if (!frame) std::exit(1);
    sink += frame->size();
  });

  std::printf("request of %zu bytes: decode %.0f ns, answer frame %.0f ns (%zu)\n", text.size(),
              decode_ns, encode_ns, sink % 10);
  return 0;
}
