// Following chains across a lost connection: when the bridge goes away (it
// restarted, a configuration update closed every connection, it dropped a
// reader with an unread backlog) a client reconnects with Backoff and catches
// each chain up with "chain.nodes" from the last sequence it showed. Follow
// decides which nodes are new, so that none is lost and none is shown twice,
// whether the host's from_seq includes the node it names or starts after it:
//
//   Follow follow;
//   for (auto& n : follow.Live(node)) show(n);          // every node.appended
//   int64_t from = follow.BeginCatchUp(chain);          // after reconnecting
//   auto page = follow.CatchUpPage(chain, nodes, limit); // each answer; show page.show
//   if (page.done) for (auto& n : follow.EndCatchUp(chain)) show(n);
//
// Pure bookkeeping: no I/O, not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/chain.h"

namespace dovrin::cli {

// Delays before the next reconnection attempt: doubling from `first` up to
// `most`; Reset after a success.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds first = std::chrono::milliseconds(100),
                   std::chrono::milliseconds most = std::chrono::seconds(5))
      : first_(first), most_(most), next_(first) {}
  std::chrono::milliseconds Next();
  void Reset() { next_ = first_; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds most_;
  std::chrono::milliseconds next_;
};

class Follow {
 public:
  // A node that arrived live: the nodes to show now. Held back while its
  // chain catches up (EndCatchUp returns it); after a catch-up, dropped when
  // the catch-up showed it, until a newer one comes.
  std::vector<protocol::Node> Live(protocol::Node node);
  // Starts catching chain up: its live nodes are held until EndCatchUp.
  // Returns the from_seq of the first "chain.nodes" request: the last
  // sequence shown, 0 (the latest nodes) when none was.
  int64_t BeginCatchUp(const std::string& chain);
  struct Page {
    std::vector<protocol::Node> show;  // the new nodes, in sequence order
    bool done = true;                  // false: ask again from next_from_seq
    int64_t next_from_seq = 0;
  };
  // One answer of "chain.nodes" asked with `limit`.
  Page CatchUpPage(const std::string& chain, std::vector<protocol::Node> nodes, size_t limit);
  // Ends catching chain up: the held live nodes that are still new.
  std::vector<protocol::Node> EndCatchUp(const std::string& chain);
  // Records a node shown by other means (a replayed history).
  void Seen(const std::string& chain, int64_t sequence);
  // The highest sequence shown of chain; 0 when none.
  int64_t LastShown(const std::string& chain) const;
  bool CatchingUp(const std::string& chain) const { return held_.count(chain) > 0; }

 private:
  // Whether the node is new; records it as shown.
  bool take(const protocol::Node& node);

  std::map<std::string, int64_t> last_;                      // chain -> highest sequence shown
  std::map<std::string, std::vector<protocol::Node>> held_;  // chains catching up
  std::set<std::string> guarded_;                            // caught up, no newer live node yet
};

}  // namespace dovrin::cli
