// How long a client takes to catch a chain up after a lost connection: the
// development host holds a chain of 10,000 nodes, and the client reads it
// from its start as the chat and watch do after reconnecting ("chain.nodes"
// with "from_seq", pages of 1000, each node checked by Follow), having shown
// its first node before the connection dropped. Beside it the
// floor of one page: a single "chain.nodes" answer of 1000 nodes, and a
// "ping". Target: the whole catch-up under one second.
//
// usage: bench_catchup [runs] [nodes]   (defaults 5 and 10000)
// Exit status: 0 when every node came once and the target was met; 1 when a
// node was lost or came twice; 2 when only the target was missed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_args.h"
#include "cli/follow.h"
#include "cli/format_util.h"
#include "cli/transport.h"
#include "devhost/store.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "protocol/protocol.h"
#include "protocol/view_records.h"

namespace {

using namespace std::chrono_literals;
using dovrin::cli::Client;
using dovrin::cli::Clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

dovrin::json::Value NodesParams(const std::string& chain, int64_t limit, int64_t from) {
  dovrin::protocol::NodesParams p{chain, limit, from};
  auto v = dovrin::json::Parse(dovrin::json::Encode(p));
  return v ? *v : dovrin::json::Value();
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args(argc, argv, "usage: bench_catchup [runs=5] [nodes=10000]");
  const int runs = static_cast<int>(args.Number(1, 5, 1));
  const int64_t count = args.Number(2, 10000, 2);
  constexpr int64_t kPage = 1000;
  dovrin::testkit::TempDir dir;
  const std::string state = dir.str() + "/state.db";
  const std::string socket = dir.str() + "/s.sock";

  std::string chain;
  {
    auto store = dovrin::devhost::Store::Open(state);
    if (!store) return std::fprintf(stderr, "store: %s\n", store.error().message().c_str()), 1;
    auto c = (*store)->CreateChildChain("catch-up bench", "bench");
    if (!c) return std::fprintf(stderr, "chain: %s\n", c.error().message().c_str()), 1;
    chain = c->ID;
    for (int64_t i = 0; i < count; ++i) {
      dovrin::devhost::ChainNode n;
      n.ChainID = chain;
      n.NodeType = i % 4 == 0 ? "perception" : "message";
      n.Role = i % 4 == 0 ? "user" : "assistant";
      n.Content = dovrin::json::Object{{"text", "node " + std::to_string(i) + " of the bench"}};
      if (auto r = (*store)->AppendNode(std::move(n), false); !r) {
        return std::fprintf(stderr, "append: %s\n", r.error().message().c_str()), 1;
      }
    }
  }

  dovrin::testkit::ChildProcess host;
  if (!host.Start(
          {dovrin::testkit::BuiltProgram("dovrin-devhost"), "--socket", socket, "--state", state},
          {{"HOME", dir.str()}}) ||
      !host.WaitStderr("dovrin-devhost: ready", 30s)) {
    return std::fprintf(stderr, "devhost: %s\n", host.Err().c_str()), 1;
  }
  auto client = Client::Dial(socket, 5s);
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message().c_str()), 1;

  std::vector<double> whole, page, ping;
  bool right = true;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    (void)(*client)->Call(dovrin::protocol::kMethodPing, std::nullopt, Clock::now() + 60s);
    ping.push_back(Millis(Clock::now() - t0));

    t0 = Clock::now();
    (void)(*client)->Call(dovrin::protocol::kMethodChainNodes, NodesParams(chain, kPage, 0),
                          Clock::now() + 60s);
    page.push_back(Millis(Clock::now() - t0));

    // The client had shown the chain's first node when the connection dropped.
    dovrin::cli::Follow follow;
    follow.Seen(chain, 1);
    int64_t shown = 1;
    t0 = Clock::now();
    int64_t from = follow.BeginCatchUp(chain);
    for (;;) {
      auto a = (*client)->Call(dovrin::protocol::kMethodChainNodes, NodesParams(chain, kPage, from),
                               Clock::now() + 60s);
      if (!a || a->error) {
        std::fprintf(stderr, "chain.nodes failed\n");
        return 1;
      }
      auto nodes = dovrin::cli::fmtutil::Read<std::vector<dovrin::protocol::Node>>(a->result);
      auto p =
          follow.CatchUpPage(chain, nodes.value_or(std::vector<dovrin::protocol::Node>{}), kPage);
      shown += static_cast<int64_t>(p.show.size());
      if (p.done) break;
      from = p.next_from_seq;
    }
    shown += static_cast<int64_t>(follow.EndCatchUp(chain).size());
    whole.push_back(Millis(Clock::now() - t0));
    if (shown != count || follow.LastShown(chain) != count) {
      std::fprintf(stderr, "run %d: %lld nodes shown, last %lld, want %lld\n", run,
                   static_cast<long long>(shown), static_cast<long long>(follow.LastShown(chain)),
                   static_cast<long long>(count));
      right = false;
    }
  }
  host.Signal(SIGTERM);
  host.Wait(20s);

  double w = Median(whole);
  std::printf("catch-up of %lld nodes: median %.1f ms (%.2f us a node) over %d runs\n",
              static_cast<long long>(count), w, w * 1000 / static_cast<double>(count), runs);
  std::printf("  one page of %lld nodes: %.1f ms; ping: %.3f ms; catch-up / pages floor: %.2f\n",
              static_cast<long long>(kPage), Median(page), Median(ping),
              w / (Median(page) * static_cast<double>((count + kPage - 1) / kPage)));
  if (!right) return 1;
  if (w >= 1000) {
    std::printf("target missed: under 1000 ms\n");
    return 2;
  }
  return 0;
}
