#include "cli/watch.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "cli/follow.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "cli/transport.h"
#include "protocol/protocol.h"
#include "protocol/view_records.h"

namespace dovrin::cli {

namespace {

// A catch-up reads pages of this many nodes, at most kCatchUpPages of them per
// chain: enough for any outage a person waits through, and a bound should the
// bridge keep answering new nodes for ever.
constexpr int64_t kCatchUpLimit = 200;
constexpr int kCatchUpPages = 100;

class Watch {
 public:
  Watch(const Invocation& inv, IO& io) : inv_(inv), io_(io) {
    if (inv.watch.timeout_seconds > 0) {
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(inv.watch.timeout_seconds));
    }
  }

  int Run() {
    auto c = Client::Dial(inv_.socket, kConnectTimeout);
    if (!c) {
      io_.err << "dovrin-code-cli: cannot reach the bridge (is dovrin-code running?): "
              << c.error().message() << "\n";
      return kExitConnection;
    }
    client_ = std::move(*c);
    if (auto code = start()) return *code;
    for (;;) {
      auto ev = client_->NextEvent(deadline_);
      if (ev) {
        if (show(ev->event, ev->data)) return kExitOK;
        continue;
      }
      if (ev.error().Is(kDeadlineExceeded)) return timedOut();
      io_.err << "dovrin-code-cli: lost the connection to the bridge (" << ev.error().message()
              << "); reconnecting\n";
      io_.err.flush();
      if (auto code = reconnect()) return *code;
    }
  }

 private:
  // Pings, so that the bridge counts this connection among those it pushes
  // to, and says so: a script may start acting once "watching" is printed.
  std::optional<int> start() {
    if (inv_.trace) client_->SetTrace(&io_.err);
    auto ping = client_->Call(protocol::kMethodPing, std::nullopt,
                              std::min(deadline_, Clock::now() + kAnswerWait));
    if (!ping) return ReportTransport(ping.error(), inv_.socket, io_);
    io_.err << "watching " << inv_.socket << "\n";
    io_.err.flush();
    return std::nullopt;
  }

  // Dials until the bridge answers again or the watch's time is up, then
  // catches up on the chains shown.
  std::optional<int> reconnect() {
    Backoff backoff;  // 100 ms, doubling up to 5 s
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline_) return timedOut();
      std::this_thread::sleep_for(std::min<Clock::duration>(backoff.Next(), deadline_ - now));
      auto c = Client::Dial(inv_.socket, kConnectTimeout);
      if (!c) continue;
      client_ = std::move(*c);
      if (inv_.trace) client_->SetTrace(&io_.err);
      auto ping = client_->Call(protocol::kMethodPing, std::nullopt,
                                std::min(deadline_, Clock::now() + kAnswerWait));
      if (!ping) continue;
      io_.err << "watching " << inv_.socket << " again\n";
      io_.err.flush();
      return catchUp();
    }
  }

  // Shows the nodes of each chain shown so far that came while the watch was
  // away. Events pushed meanwhile wait in the client and go through Follow
  // when they are read.
  std::optional<int> catchUp() {
    for (const std::string& chain : chains_) {
      int64_t from = follow_.BeginCatchUp(chain);
      for (int page = 0; page < kCatchUpPages; ++page) {
        auto answer = client_->Call(protocol::kMethodChainNodes,
                                    ParamsOf(protocol::NodesParams{chain, kCatchUpLimit, from}),
                                    std::min(deadline_, Clock::now() + kAnswerWait));
        if (!answer) break;  // the next read notices a broken connection
        if (answer->error || !answer->result.is_array()) {
          io_.err << "dovrin-code-cli: cannot catch up on chain " << chain << ": "
                  << (answer->error ? FormatRPCError(*answer->error) : "unreadable answer") << "\n";
          break;
        }
        // The nodes, and each as the bridge wrote it (for --json).
        std::vector<protocol::Node> nodes;
        std::map<int64_t, const json::Value*> raw;
        for (const json::Value& v : answer->result.get_array()) {
          auto n = fmtutil::Read<protocol::Node>(v);
          if (!n) continue;
          raw[n->Sequence] = &v;
          nodes.push_back(std::move(*n));
        }
        auto shown = follow_.CatchUpPage(chain, std::move(nodes), kCatchUpLimit);
        for (const auto& n : shown.show) {
          if (print(protocol::kEventNodeAppended, *raw.at(n.Sequence))) return kExitOK;
        }
        if (shown.done) break;
        from = shown.next_from_seq;
      }
      for (const auto& n : follow_.EndCatchUp(chain)) {
        if (print(protocol::kEventNodeAppended, json::Parse(json::Encode(n)).value())) {
          return kExitOK;
        }
      }
    }
    return std::nullopt;
  }

  // Prints an event unless it is a node shown already. Returns whether the
  // watch has shown all it was asked to.
  bool show(const std::string& event, const json::Value& data) {
    if (event == protocol::kEventNodeAppended) {
      if (auto node = fmtutil::Read<protocol::Node>(data); node && !node->ChainID.empty()) {
        // No catch-up runs while events are read, so nothing is held back.
        if (follow_.Live(*node).empty()) return false;
      }
    }
    return print(event, data);
  }

  bool print(const std::string& event, const json::Value& data) {
    if (event == protocol::kEventNodeAppended) {
      if (auto node = fmtutil::Read<protocol::Node>(data); node && !node->ChainID.empty()) {
        chains_.insert(node->ChainID);
      }
    }
    if (inv_.json) {
      // The event and its data, keys and numbers as the bridge wrote them.
      protocol::ClientResponse line;
      line.Event = event;
      line.Data = json::RawValue{data};
      io_.out << json::Encode(line) << "\n";
    } else {
      io_.out << FormatEvent(event, data, NodeStyle{{}, io_.color, io_.width});
    }
    io_.out.flush();
    ++seen_;
    return inv_.watch.count > 0 && seen_ >= static_cast<size_t>(inv_.watch.count);
  }

  int timedOut() {
    io_.err << "dovrin-code-cli: watch timed out after " << seen_ << " event(s)\n";
    return kExitTimeout;
  }

  const Invocation& inv_;
  IO& io_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::unique_ptr<Client> client_;
  Follow follow_;
  std::set<std::string> chains_;  // the chains whose nodes were shown
  size_t seen_ = 0;
};

}  // namespace

int RunWatch(const Invocation& inv, IO& io) { return Watch(inv, io).Run(); }

}  // namespace dovrin::cli
