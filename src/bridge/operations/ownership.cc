/*
 * Finds the session a chain belongs to by climbing parent links, and uses that to label chains and
 * to stop a chain with its descendants. annotateChains builds the two lookup tables once for the
 * whole list, while owningSession builds them for a single question. stopChain takes a fresh
 * snapshot and passes it to closeOwnedChains, which requires an owner, gets a children-first order
 * from stoppableChains and closes the active chains in it. Parent links come from the host and may
 * form cycles, so each walk remembers the ids it has met.
 */
#include "bridge/operations/ownership.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bridge/operations/hello.h"
#include "bridge/operations/services.h"
#include "protocol/protocol.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::bridge {

namespace {

using protocol::Chain;
using protocol::Session;

// resume in hello.cc answers with the same words; keep the two alike.
constexpr const char* kNoOwner = "no Dovrin Code session owns the selected chain";

// Chain id to parent id, for every chain that names a parent (possibly empty);
// a later chain with the same id replaces an earlier one.
std::unordered_map<std::string, std::string> parentIndex(const std::vector<Chain>& chains) {
  std::unordered_map<std::string, std::string> parents;
  for (const auto& c : chains) {
    // A chain without a parent value adds no entry, and it does not remove one left by an earlier
    // chain with the same id.
    if (c.ParentChainID) parents[c.ID] = *c.ParentChainID;
  }
  return parents;
}

// Chain id to the index of the session bound to it; the last one wins.
std::unordered_map<std::string, size_t> sessionIndexByChain(const std::vector<Session>& sessions) {
  std::unordered_map<std::string, size_t> bound;
  // Sessions without a chain all land under the empty id, which owner never looks up.
  for (size_t i = 0; i < sessions.size(); ++i) bound[sessions[i].ChainID] = i;
  return bound;
}

// The parent of id, or nullptr when the walk ends there.
const std::string* parentOf(const std::unordered_map<std::string, std::string>& parents,
                            const std::string& id) {
  auto it = parents.find(id);
  if (it == parents.end() || it->second.empty()) return nullptr;
  return &it->second;
}

const Session* owner(const std::string& chain_id,
                     const std::unordered_map<std::string, std::string>& parents,
                     const std::unordered_map<std::string, size_t>& bound,
                     const std::vector<Session>& sessions) {
  if (chain_id.empty()) return nullptr;
  std::unordered_set<std::string> visited;
  std::string current = chain_id;
  for (;;) {
    // The chain itself is tried before its ancestors, so the nearest bound session wins. If a is
    // the parent of b and b of c, with sessions on a and c, then b belongs to a's session and c to
    // its own. The result points into sessions, which must outlive it.
    if (auto it = bound.find(current); it != bound.end()) return &sessions[it->second];
    if (!visited.insert(current).second) return nullptr;  // a cycle of parent links
    const std::string* parent = parentOf(parents, current);
    if (parent == nullptr) return nullptr;
    current = *parent;
  }
}

// Links followed upwards; a link back to an id this walk already reached is
// not counted and ends the walk.
int depthOf(const std::string& chain_id,
            const std::unordered_map<std::string, std::string>& parents) {
  std::unordered_set<std::string> reached;
  int depth = 0;
  const std::string* parent = parentOf(parents, chain_id);
  // With c under b under a, c has depth 2. The starting id is not in the set at first, so two
  // chains that name each other as parent both get 2. A parent that is named but not listed still
  // counts as one link.
  while (parent != nullptr && reached.insert(*parent).second) {
    ++depth;
    parent = parentOf(parents, *parent);
  }
  return depth;
}

bool displayBefore(const Chain& a, const Chain& b) {
  if (a.IsMain != b.IsMain) return a.IsMain;
  if (a.InCurrentCWD != b.InCurrentCWD) return a.InCurrentCWD;
  if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
  if (a.CreatedAt && b.CreatedAt) return *a.CreatedAt < *b.CreatedAt;
  return false;
}

}  // namespace

std::optional<Session> owningSession(std::string_view chain_id, const std::vector<Chain>& chains,
                                     const std::vector<Session>& sessions) {
  if (chain_id.empty()) return std::nullopt;
  const Session* s =
      owner(std::string(chain_id), parentIndex(chains), sessionIndexByChain(sessions), sessions);
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::vector<Chain> annotateChains(std::vector<Chain> chains, const std::vector<Session>& sessions,
                                  std::string_view cwd) {
  const auto parents = parentIndex(chains);
  const auto bound = sessionIndexByChain(sessions);
  const std::string dir = normalizeCWD(cwd);
  // Owners repeat across a session's subtree; normalise each owner's cwd once.
  std::map<const Session*, bool> in_dir;
  for (auto& c : chains) {
    c.Depth = depthOf(c.ID, parents);
    const Session* s = owner(c.ID, parents, bound, sessions);
    // A chain without an owner gets only its depth; its session id and directory flag stay as they
    // came in.
    if (s == nullptr) continue;
    c.SessionID = s->ID;
    auto [it, fresh] = in_dir.try_emplace(s, false);
    // An empty directory matches no session, so without one no owned chain is marked as current.
    if (fresh) it->second = !dir.empty() && normalizeCWD(s->CWD) == dir;
    c.InCurrentCWD = it->second;
  }
  std::stable_sort(chains.begin(), chains.end(), displayBefore);
  return chains;
}

Result<std::vector<Chain>> stoppableChains(std::string_view chain_id,
                                           const std::vector<Chain>& chains) {
  std::unordered_map<std::string, const Chain*> byID;
  std::unordered_map<std::string, std::vector<const Chain*>> children;
  for (const auto& c : chains) {
    byID[c.ID] = &c;
    if (c.ParentChainID && !c.ParentChainID->empty()) children[*c.ParentChainID].push_back(&c);
  }
  auto selected = byID.find(std::string(chain_id));
  // An id that is not listed is refused just like a main chain. Main chains further down are not
  // refused here; closeOwnedChains skips them.
  if (selected == byID.end() || selected->second->IsMain) {
    return Failf("selected chain cannot be stopped");
  }

  // Depth-first, children before their parent. An explicit stack: agent-made
  // chains can nest deeper than the call stack should.
  static const std::vector<const Chain*> kNone;
  struct Frame {
    std::string id;
    const std::vector<const Chain*>* kids;
    size_t next = 0;
  };
  // The frames keep pointers to these lists, so children must not change once the walk has begun.
  auto kidsOf = [&](const std::string& id) {
    auto it = children.find(id);
    return it == children.end() ? &kNone : &it->second;
  };
  std::vector<Chain> out;
  // The selected chain counts as seen from the start, so a child link leading back to it cannot
  // push it again.
  std::unordered_set<std::string> seen{std::string(chain_id)};
  std::vector<Frame> stack{{std::string(chain_id), kidsOf(std::string(chain_id))}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.kids->size()) {
      const std::string& kid = (*top.kids)[top.next++]->ID;
      // push_back may move the frames, so top is not used after this line and its next index was
      // advanced before. kid refers to the chain's own id, not to a frame, and stays valid.
      if (seen.insert(kid).second) stack.push_back({kid, kidsOf(kid)});
      continue;
    }
    // A chain is added only when its children are used up. If s has children a and b, and a has
    // child a1, the order is a1, a, b, s.
    if (auto it = byID.find(top.id); it != byID.end()) out.push_back(*it->second);
    stack.pop_back();
  }
  return out;
}

Status closeOwnedChains(std::string_view chain_id, const std::vector<Chain>& chains,
                        const std::vector<Session>& sessions, const CloseChainFunc& close,
                        std::vector<std::string>& closed) {
  if (!owningSession(chain_id, chains, sessions)) return Fail(Error(kNoOwner));
  auto order = stoppableChains(chain_id, chains);
  if (!order) return Fail(order.error());
  for (const auto& c : *order) {
    // The selected chain is known not to be main, but a descendant may be. Skipping a chain does
    // not skip its children, which came earlier in the order.
    if (c.IsMain || c.Status != "active") continue;
    // The first failure ends the run. Because children come first, the ancestors of the failed
    // chain have not been closed, and closed lists exactly the chains that were.
    if (auto st = close(c.ID); !st) return st;
    closed.push_back(c.ID);
  }
  return Ok();
}

Result<std::vector<std::string>> stopChain(const Services& services, const Context& ctx,
                                           std::string_view chain_id, std::string_view cwd) {
  const std::string id(TrimSpace(chain_id));
  if (id.empty()) return Failf("chain id is required");
  auto snap = snapshot(services, ctx, cwd);
  if (!snap) return Fail(snap.error());
  std::vector<std::string> closed;
  auto st = closeOwnedChains(
      id, snap->chains.value_or(std::vector<Chain>{}), snap->sessions,
      [&](const std::string& c) { return services.api().CloseChain(ctx, c); }, closed);
  if (!st) return Fail(st.error());
  return closed;
}

}  // namespace dovrin::bridge
