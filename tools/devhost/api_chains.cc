// Chains and their nodes over the control API.
#include <charconv>

#include "devhost/api_routes.h"
#include "support/error.h"

namespace dovrin::devhost {

namespace {

constexpr int64_t kDefaultNodesLimit = 200;

// Parses a decimal integer query value; none when it is not one.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // "12x". Empty text and values beyond int64_t set ec. "-5" parses; "+5" and " 5" do not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Exact and case-sensitive: "TRUE" or "on" counts as false, without an error.
bool truthy(std::string_view v) { return v == "1" || v == "true" || v == "yes"; }

// Store lookups have two layers: a failed result means the store broke and gives 500, while an
// empty value inside a good result means no such chain and gives 404.
ApiReply setStatus(Store* store, const std::string& id, const char* status) {
  auto chain = store->GetChain(id);
  if (!chain) return StoreFailure(chain.error());
  if (!*chain) return ErrorReply(404, "chain " + Quote(id) + " not found");
  // status is a bare pointer; wrapping it in string_view makes the comparison one of characters.
  // Resuming the main chain stays allowed.
  if ((*chain)->IsMain && std::string_view(status) == kChainClosed) {
    return ErrorReply(409, "the main chain cannot be closed");
  }
  if (auto st = store->SetChainStatus(id, status); !st) return StoreFailure(st.error());
  // Read again so that the reply shows the record as stored after the change. The second 404
  // covers a chain that vanished in between.
  auto after = store->GetChain(id);
  if (!after) return StoreFailure(after.error());
  if (!*after) return ErrorReply(404, "chain " + Quote(id) + " not found");
  return JSONReply(**after);
}

}  // namespace

ApiReply StoreFailure(const Error& err) { return ErrorReply(500, err.message()); }

void AddChainRoutes(Router& r, Store* store) {
  r.Add("GET", "/api/chains", [store](const RouteMatch&, const ApiRequest&) {
    auto chains = store->ListChains();
    if (!chains) return StoreFailure(chains.error());
    return JSONReply(*chains);
  });
  r.Add("POST", "/api/chains/{}/resume", [store](const RouteMatch& m, const ApiRequest&) {
    return setStatus(store, m.segments[0], kChainActive);
  });
  r.Add("POST", "/api/chains/{}/close", [store](const RouteMatch& m, const ApiRequest&) {
    return setStatus(store, m.segments[0], kChainClosed);
  });
  r.Add("GET", "/api/chains/{}/nodes", [store](const RouteMatch& m, const ApiRequest&) {
    const std::string& id = m.segments[0];
    int64_t limit = kDefaultNodesLimit;
    if (auto it = m.query.find("limit"); it != m.query.end()) {
      auto v = parseInt(it->second);
      if (!v) return ErrorReply(400, "limit must be an integer");
      limit = *v;
    }
    bool compressed = false;
    if (auto it = m.query.find("include_compressed"); it != m.query.end()) {
      compressed = truthy(it->second);
    }
    // Looked up first so that an unknown chain gets a 404 of its own, apart from a chain that has
    // no nodes.
    auto chain = store->GetChain(id);
    if (!chain) return StoreFailure(chain.error());
    if (!*chain) return ErrorReply(404, "chain " + Quote(id) + " not found");
    auto nodes = store->LatestNodes(id, limit, compressed);
    if (!nodes) return StoreFailure(nodes.error());
    return JSONReply(*nodes);
  });
}

}  // namespace dovrin::devhost
