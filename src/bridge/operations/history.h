// Timeline history: the nodes of a chain behind the live "node.appended"
// events.
//
// "chain.nodes" answers the latest nodes (over the control API, falling back
// to the bus) or the nodes from a sequence number on; "chain.nodes.page"
// answers the page just before a sequence number, for scrolling back:
//
//   auto page = olderNodesPage(services, ctx, "chain-1", /*before_seq=*/120, /*limit=*/50);
//   // page->Nodes: up to 50 nodes below 120, oldest first
//
// Every read asks the host to include compressed nodes. Nothing here keeps
// state or logs; calls may run concurrently. `services` must outlive each call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pluginsdk/records.h"
#include "protocol/chain.h"
#include "protocol/view_records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

class Services;

// Most nodes one history request answers.
inline constexpr int64_t kMaxHistoryLimit = 1000;
// Limit of a page request that asks for less than one node.
inline constexpr int64_t kDefaultPageLimit = 50;
// Most host pages one backwards page request reads.
inline constexpr int kMaxPageScans = 500;

// The request's limit when positive, else configured; at most 1000.
int64_t effectiveHistoryLimit(int64_t requested, int64_t configured);

// A host node as a client node: seq, compressed_by and the parent node id are
// dropped.
protocol::Node nodeFromChainNode(pluginsdk::ChainNode n);

// The node a "chain.node.appended" agent event describes, if it describes one
// (a chain id is required; the node id and a tool call id may come from the
// event's own "node_id" and "call_id").
std::optional<protocol::Node> nodeFromAgentEvent(const json::Object& data);

// Reads host nodes with sequence above (or from) `from_seq`, at most `count`.
using PageFetch =
    std::function<Result<std::vector<pluginsdk::ChainNode>>(int64_t from_seq, int64_t count)>;

// The `limit` (below 1: 50) nodes just before sequence `before`, found by a
// forward scan from the chain's start of at most 500 fetches. Indifferent to
// whether the host's start is inclusive; stops on a host that ignores it. A
// fetch failure is returned and nothing partial. `before` < 2 answers [] at the
// start without fetching; a scan that finds nothing answers null at the start.
Result<protocol::NodesPageResult> pageOlderNodes(const PageFetch& fetch, int64_t before,
                                                 int64_t limit);

// The newest `limit` nodes of a run, oldest first.
std::vector<protocol::Node> olderPage(std::vector<protocol::Node> nodes, size_t limit);

// "chain.nodes.page" over the bus's chain-node listing.
Result<protocol::NodesPageResult> olderNodesPage(const Services& services, const Context& ctx,
                                                 const std::string& chain_id, int64_t before_seq,
                                                 int64_t limit);

// "chain.nodes": with from_seq > 0, the bus listing from there (host records
// as they are); otherwise the control API's latest nodes, or, when that
// fails for any reason, the bus listing from the start.
Result<json::Any> recentNodes(const Services& services, const Context& ctx,
                              const protocol::NodesParams& params);

}  // namespace dovrin::bridge
