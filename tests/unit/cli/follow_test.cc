#include "cli/follow.h"

#include <gtest/gtest.h>

namespace dovrin::cli {
namespace {

using namespace std::chrono_literals;

protocol::Node N(int64_t seq, std::string chain = "c") {
  protocol::Node n;
  n.ChainID = std::move(chain);
  n.Sequence = seq;
  return n;
}

std::vector<int64_t> Seqs(const std::vector<protocol::Node>& nodes) {
  std::vector<int64_t> out;
  for (const auto& n : nodes) out.push_back(n.Sequence);
  return out;
}

// A host holding nodes 1..total that answers "chain.nodes" from from_seq,
// including the node from_seq names or starting after it.
std::vector<protocol::Node> HostPage(int64_t total, int64_t from, size_t limit, bool inclusive) {
  std::vector<protocol::Node> out;
  for (int64_t s = inclusive ? from : from + 1; s <= total && out.size() < limit; ++s) {
    out.push_back(N(s));
  }
  return out;
}

TEST(Follow, LiveNodesPassAndAfterACatchUpRepeatsAreDropped) {
  Follow f;
  EXPECT_EQ(Seqs(f.Live(N(1))), (std::vector<int64_t>{1}));
  EXPECT_EQ(Seqs(f.Live(N(2))), (std::vector<int64_t>{2}));
  EXPECT_EQ(f.Live(N(0)).size(), 1u);  // no sequence: shown as it comes
  EXPECT_EQ(f.LastShown("c"), 2);
  f.BeginCatchUp("c");
  f.CatchUpPage("c", {N(2), N(3), N(4)}, 500);
  EXPECT_TRUE(f.EndCatchUp("c").empty());
  // Node 4 also comes live after the page that held it; then the chain goes on.
  EXPECT_TRUE(f.Live(N(4)).empty());
  EXPECT_TRUE(f.Live(N(3)).empty());
  EXPECT_EQ(Seqs(f.Live(N(5))), (std::vector<int64_t>{5}));
  EXPECT_EQ(Seqs(f.Live(N(1, "other"))), (std::vector<int64_t>{1}));  // chains apart
}

// A catch-up after a lost connection: nodes 1..3 were shown, the host has 1..2500,
// and live nodes 2501, 2502 and a repeat of 2400 arrive while it pages.
TEST(Follow, CatchUpShowsEveryMissedNodeOnceWhicheverWayTheHostCounts) {
  for (bool inclusive : {true, false}) {
    SCOPED_TRACE(inclusive ? "from_seq included" : "from_seq excluded");
    Follow f;
    for (int64_t s = 1; s <= 3; ++s) f.Live(N(s));
    int64_t from = f.BeginCatchUp("c");
    EXPECT_EQ(from, 3);
    EXPECT_TRUE(f.CatchingUp("c"));
    EXPECT_TRUE(f.Live(N(2501)).empty());  // held while the chain catches up
    std::vector<int64_t> shown;
    int pages = 0;
    for (;;) {
      ASSERT_LT(++pages, 10);
      auto page = f.CatchUpPage("c", HostPage(2500, from, 1000, inclusive), 1000);
      for (auto s : Seqs(page.show)) shown.push_back(s);
      if (page.done) break;
      from = page.next_from_seq;
    }
    EXPECT_TRUE(f.Live(N(2400)).empty());
    for (auto s : Seqs(f.EndCatchUp("c"))) shown.push_back(s);
    for (auto s : Seqs(f.Live(N(2502)))) shown.push_back(s);
    ASSERT_EQ(shown.size(), 2499u);
    for (size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], static_cast<int64_t>(i) + 4);
    EXPECT_FALSE(f.CatchingUp("c"));
  }
}

TEST(Follow, CatchUpEndsOnAHostThatIgnoresFromSeq) {
  Follow f;
  f.Live(N(1));
  f.Live(N(2));
  f.BeginCatchUp("c");
  // Always the first two nodes, a full page each time.
  auto page = f.CatchUpPage("c", {N(1), N(2)}, 2);
  EXPECT_TRUE(page.show.empty());
  EXPECT_TRUE(page.done);
}

// Nothing shown of it yet: its latest nodes, all of them for a chain that fits one page.
TEST(Follow, ANewChainIsReadFromItsLatestNodes) {
  Follow f;
  EXPECT_EQ(f.BeginCatchUp("fresh"), 0);
  auto page = f.CatchUpPage("fresh", {N(2, "fresh"), N(1, "fresh")}, 500);
  EXPECT_EQ(Seqs(page.show), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(page.done);
  f.Seen("fresh", 10);
  EXPECT_EQ(f.LastShown("fresh"), 10);
}

TEST(Backoff, DoublesUpToTheCapAndResets) {
  Backoff b(100ms, 500ms);
  std::vector<int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(b.Next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{100, 200, 400, 500, 500}));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 100);
}

}  // namespace
}  // namespace dovrin::cli
