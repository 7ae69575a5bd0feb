#include "cli/follow.h"

#include <algorithm>

namespace dovrin::cli {

std::chrono::milliseconds Backoff::Next() {
  auto now = next_;
  next_ = std::min(most_, next_ * 2);
  return now;
}

bool Follow::take(const protocol::Node& node) {
  if (node.Sequence <= 0) return true;  // nothing to order it by: shown as it comes
  int64_t& last = last_[node.ChainID];
  if (node.Sequence <= last) return false;
  last = node.Sequence;
  return true;
}

std::vector<protocol::Node> Follow::Live(protocol::Node node) {
  if (auto it = held_.find(node.ChainID); it != held_.end()) {
    it->second.push_back(std::move(node));
    return {};
  }
  if (guarded_.count(node.ChainID) > 0) {
    // Right after a catch-up a node may come live that the catch-up showed.
    if (!take(node)) return {};
    guarded_.erase(node.ChainID);
  } else if (node.Sequence > 0) {
    Seen(node.ChainID, node.Sequence);
  }
  std::vector<protocol::Node> out;
  out.push_back(std::move(node));
  return out;
}

int64_t Follow::BeginCatchUp(const std::string& chain) {
  held_[chain];
  // Of a chain nothing was shown of, the latest nodes (from_seq 0): a host
  // that starts after from_seq would skip node 1 of a from_seq of 1.
  return LastShown(chain);
}

Follow::Page Follow::CatchUpPage(const std::string& chain, std::vector<protocol::Node> nodes,
                                 size_t limit) {
  Page page;
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const auto& a, const auto& b) { return a.Sequence < b.Sequence; });
  int64_t before = LastShown(chain);
  for (auto& n : nodes) {
    if (n.ChainID.empty()) n.ChainID = chain;
    if (n.ChainID != chain || n.Sequence <= 0) continue;
    if (take(n)) page.show.push_back(std::move(n));
  }
  // A full page that moved on may have more behind it; one that moved
  // nothing (a host that ignores from_seq) ends the catch-up.
  page.done = nodes.size() < limit || LastShown(chain) == before;
  page.next_from_seq = LastShown(chain);
  return page;
}

std::vector<protocol::Node> Follow::EndCatchUp(const std::string& chain) {
  auto it = held_.find(chain);
  if (it == held_.end()) return {};
  std::vector<protocol::Node> held = std::move(it->second);
  held_.erase(it);
  guarded_.insert(chain);
  std::vector<protocol::Node> out;
  for (auto& n : held) {
    if (take(n)) out.push_back(std::move(n));
  }
  return out;
}

void Follow::Seen(const std::string& chain, int64_t sequence) {
  int64_t& last = last_[chain];
  last = std::max(last, sequence);
}

int64_t Follow::LastShown(const std::string& chain) const {
  auto it = last_.find(chain);
  return it == last_.end() ? 0 : it->second;
}

}  // namespace dovrin::cli
