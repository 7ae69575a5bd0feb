#include "bridge/operations/history.h"

#include <algorithm>
#include <utility>

#include "bridge/operations/services.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {

namespace {

// The newest `capacity` nodes pushed so far, and how many were pushed. A
// backwards page answers only the newest nodes of a scan that may read up to
// 500 pages, so only those are kept.
class nodeRing {
 public:
  explicit nodeRing(size_t capacity) : capacity_(capacity) {}

  void Push(protocol::Node n) {
    if (ring_.size() < capacity_) {
      ring_.push_back(std::move(n));
    } else {
      // Once full, the slot at count modulo capacity holds the oldest node. The capacity must be
      // at least 1; pageOlderNodes ensures that by replacing smaller limits first.
      ring_[count_ % capacity_] = std::move(n);
    }
    ++count_;
  }
  uint64_t Count() const { return count_; }
  // The kept nodes, oldest first.
  std::vector<protocol::Node> Take() && {
    if (count_ > capacity_) {
      // After wrapping, the oldest node sits at count modulo capacity. With capacity 3 and nodes 1
      // to 5 pushed, the ring holds 4, 5, 3 and is rotated by 2 into 3, 4, 5.
      std::rotate(ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(count_ % capacity_),
                  ring_.end());
    }
    return std::move(ring_);
  }

 private:
  const size_t capacity_;
  std::vector<protocol::Node> ring_;
  uint64_t count_ = 0;
};

}  // namespace

int64_t effectiveHistoryLimit(int64_t requested, int64_t configured) {
  // Only the upper end is bounded: a request for 5000 gives 1000, and 0 gives the configured
  // value, even if that is below 1.
  return std::min(requested > 0 ? requested : configured, kMaxHistoryLimit);
}

protocol::Node nodeFromChainNode(pluginsdk::ChainNode n) {
  protocol::Node out;
  out.ID = std::move(n.ID);
  out.ChainID = std::move(n.ChainID);
  out.Sequence = n.Sequence;
  out.NodeType = std::move(n.NodeType);
  out.Role = std::move(n.Role);
  out.Content = std::move(n.Content);
  out.Metadata = std::move(n.Metadata);
  out.ImportanceScore = n.ImportanceScore;
  out.IsCompressed = n.IsCompressed;
  out.CreatedAt = std::move(n.CreatedAt);
  return out;
}

std::vector<protocol::Node> olderPage(std::vector<protocol::Node> nodes, size_t limit) {
  if (nodes.size() > limit) {
    nodes.erase(nodes.begin(), nodes.end() - static_cast<ptrdiff_t>(limit));
  }
  return nodes;
}

Result<protocol::NodesPageResult> pageOlderNodes(const PageFetch& fetch, int64_t before,
                                                 int64_t limit) {
  if (limit < 1) limit = kDefaultPageLimit;
  if (before < 2) return protocol::NodesPageResult{std::vector<protocol::Node>{}, true};

  nodeRing run(static_cast<size_t>(limit));
  int64_t cursor = 0;
  for (int scan = 0; scan < kMaxPageScans; ++scan) {
    // With before 120 and limit 50, the fetches start at 0, 50 and 100 when pages are full and the
    // start is exclusive. The scan pushes nodes 1 to 119, and the ring keeps 70 to 119.
    auto page = fetch(cursor, limit);
    if (!page) return Fail(page.error());
    if (page->empty()) break;
    bool moved = false;
    bool reached_before = false;
    for (auto& n : *page) {
      // Skipping what is not past the cursor makes an inclusive start, and a
      // host that ignores the start, harmless.
      if (n.Sequence <= cursor) continue;
      if (n.Sequence >= before) {
        reached_before = true;
        // Pages are taken to be in ascending sequence, so nothing after this node is looked at.
        break;
      }
      cursor = n.Sequence;
      moved = true;
      run.Push(nodeFromChainNode(std::move(n)));
    }
    // The scan ends when it has reached the target, when a page brought nothing new, or when a
    // short page shows that the chain has no more nodes.
    if (reached_before || !moved || static_cast<int64_t>(page->size()) < limit) break;
  }

  protocol::NodesPageResult out;
  // If no more than limit nodes were pushed, the ring dropped none, so nothing older is left to
  // page to.
  out.ReachedStart = run.Count() <= static_cast<uint64_t>(limit);
  if (run.Count() > 0) out.Nodes = std::move(run).Take();
  return out;
}

Result<protocol::NodesPageResult> olderNodesPage(const Services& services, const Context& ctx,
                                                 const std::string& chain_id, int64_t before_seq,
                                                 int64_t limit) {
  const int64_t effective = effectiveHistoryLimit(limit, services.config().HistoryLimit);
  const auto& sdk = services.sdk();
  return pageOlderNodes(
      [&](int64_t from_seq, int64_t count) {
        // PageFetch gives the start first, but the SDK call takes the count first.
        return sdk->ListChainNodes(ctx, chain_id, count, from_seq, true);
      },
      before_seq, effective);
}

Result<json::Any> recentNodes(const Services& services, const Context& ctx,
                              const protocol::NodesParams& params) {
  const int64_t limit = effectiveHistoryLimit(params.Limit, services.config().HistoryLimit);
  auto fromBus = [&](int64_t from_seq) -> Result<json::Any> {
    auto nodes = services.sdk()->ListChainNodes(ctx, params.ChainID, limit, from_seq, true);
    if (!nodes) return Fail(nodes.error());
    return json::Any::Of(*nodes);
  };
  if (params.FromSeq > 0) return fromBus(params.FromSeq);
  // The API's LatestChainNodes takes an int; the limit is at most 1000 here.
  auto latest = services.api().LatestChainNodes(ctx, params.ChainID, static_cast<int>(limit), true);
  if (latest) return json::Any::Of(*latest);
  // When both reads fail, the caller gets the bus error, not the API's.
  return fromBus(0);
}

std::optional<protocol::Node> nodeFromAgentEvent(const json::Object& data) {
  protocol::Node node;
  if (!json::DecodeObject(data, node)) return std::nullopt;
  if (node.ChainID.empty()) return std::nullopt;
  if (node.ID.empty()) node.ID = stringValue(data.if_contains("node_id"));
  if (!node.Content.contains("call_id")) {
    if (auto call = stringValue(data.if_contains("call_id")); !call.empty()) {
      node.Content["call_id"] = call;
    }
  }
  return node;
}

}  // namespace dovrin::bridge
