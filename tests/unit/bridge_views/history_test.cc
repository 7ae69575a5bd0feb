// Backwards paging of a chain's timeline, and the history methods against an
// in-process host.
#include "bridge/operations/history.h"

#include <gtest/gtest.h>

#include "bus_host.h"

namespace dovrin::bridge {
namespace {

using pluginsdk::ChainNode;
using viewtest::ViewHost;

ChainNode hostNode(int64_t seq) {
  ChainNode n;
  n.ID = "n" + std::to_string(seq);
  n.ChainID = "c";
  n.Sequence = seq;
  // Seq is set apart from Sequence, so node 5 has Sequence 5 and Seq 1005. Code that paged by the
  // wrong one of the two would miss the expected numbers by a thousand.
  n.Seq = 1000 + seq;
  n.NodeType = "message";
  n.Role = "assistant";
  n.Content = json::Object{{"text", "t" + std::to_string(seq)}};
  // CompressedBy and ParentNodeID are filled in so that a paged node which let them through would
  // show them in its JSON; left empty, their absence there would prove nothing.
  n.CompressedBy = "summary";
  n.ParentNodeID = "parent";
  return n;
}

// A host holding nodes 1..size. An inclusive host's page starting at N
// begins with node N; an exclusive one's after it. A host that ignores the
// start always answers the first page.
struct FakeChain {
  int64_t size = 10;
  enum { kExclusive, kInclusive, kIgnoresStart } mode = kExclusive;
  // Recorded in call order, so tests can check where a scan began, how it moved on and how often
  // it asked.
  std::vector<std::pair<int64_t, int64_t>> calls;  // (from, count)

  // The returned function holds a pointer to this object, so the FakeChain must outlive it and
  // must not be moved while it is in use. Changes to size or mode made after this call still take
  // effect.
  PageFetch Fetch() {
    return [this](int64_t from, int64_t count) -> Result<std::vector<ChainNode>> {
      calls.emplace_back(from, count);
      // From 0 both kinds of host start at node 1. From 3 an exclusive host starts at node 4 and
      // an inclusive one at node 3 again.
      int64_t first = mode == kExclusive ? from + 1 : std::max<int64_t>(from, 1);
      if (mode == kIgnoresStart) first = 1;
      std::vector<ChainNode> page;
      // A start past the last node leaves the page empty: with size 10, an exclusive fetch from 10
      // begins at 11 and the loop body never runs.
      for (int64_t s = first; s <= size && static_cast<int64_t>(page.size()) < count; ++s) {
        page.push_back(hostNode(s));
      }
      return page;
    };
  }
};

// A null list and an empty one both come out as an empty vector. Tests that care about the
// difference compare the encoded JSON instead.
std::vector<int64_t> sequences(const protocol::NodeList& nodes) {
  std::vector<int64_t> out;
  if (nodes) {
    for (const auto& n : *nodes) out.push_back(n.Sequence);
  }
  return out;
}

TEST(PageOlderNodes, TenNodeChainLimitThree) {
  struct Case {
    int64_t before;
    std::vector<int64_t> want;
    bool at_start;
  };
  // The bound is exclusive and the page is the newest part below it. Before 8 leaves nodes 1 to 7,
  // of which 5, 6, 7 fit, so the start is not reached; before 4 leaves exactly three, so it is. A
  // bound past the end, such as 20, pages back from node 10.
  const Case cases[] = {
      {8, {5, 6, 7}, false},   {4, {1, 2, 3}, true},    {3, {1, 2}, true},
      {20, {8, 9, 10}, false}, {11, {8, 9, 10}, false}, {2, {1}, true},
  };
  // Both kinds of host must give the same answers. After a first page of 1, 2, 3, an inclusive
  // host asked from 3 sends node 3 again, and that repeat must not take up a place in the result.
  for (auto mode : {FakeChain::kExclusive, FakeChain::kInclusive}) {
    for (const auto& c : cases) {
      FakeChain chain;
      chain.mode = mode;
      auto page = pageOlderNodes(chain.Fetch(), c.before, 3);
      SCOPED_TRACE("inclusive=" + std::to_string(mode == FakeChain::kInclusive) +
                   " before=" + std::to_string(c.before));
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(sequences(page->Nodes), c.want);
      EXPECT_EQ(page->ReachedStart, c.at_start);
      for (const auto& [from, count] : chain.calls) EXPECT_EQ(count, 3);
      ASSERT_FALSE(chain.calls.empty());
      // The scan runs forward from the beginning of the chain, even though the caller wants the
      // nodes just below the bound.
      EXPECT_EQ(chain.calls.front().first, 0);
    }
  }
}

TEST(PageOlderNodes, BeforeTheSecondNodeAnswersEmptyWithoutFetching) {
  for (int64_t before : {-5, 0, 1}) {
    FakeChain chain;
    auto page = pageOlderNodes(chain.Fetch(), before, 3);
    ASSERT_TRUE(page);
    EXPECT_TRUE(chain.calls.empty());
    // Here the list is an empty array, whereas an empty chain that was really asked for its nodes
    // answers null in the next test.
    EXPECT_EQ(json::Encode(*page), R"({"nodes":[],"reached_start":true})") << before;
  }
}

TEST(PageOlderNodes, EmptyChainAnswersNullAtStart) {
  FakeChain chain;
  chain.size = 0;
  auto page = pageOlderNodes(chain.Fetch(), 8, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(json::Encode(*page), R"({"nodes":null,"reached_start":true})");
  // One empty page is enough to end the scan; there is no second try.
  EXPECT_EQ(chain.calls.size(), 1u);
}

TEST(PageOlderNodes, HostIgnoringTheStartStopsAfterAPageThatAddsNothing) {
  FakeChain chain;
  chain.mode = FakeChain::kIgnoresStart;
  auto page = pageOlderNodes(chain.Fetch(), 8, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(sequences(page->Nodes), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(page->ReachedStart);
  // The second fetch starts from 3, the last sequence read, and gets 1, 2, 3 again. With nothing
  // newer in that page the scan stops, rather than repeating the same request up to its page cap.
  // No node was pushed out of the result, so the start counts as reached.
  EXPECT_EQ(chain.calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {3, 3}}));
}

TEST(PageOlderNodes, LimitBelowOneAsksForFifty) {
  FakeChain chain;
  chain.size = 120;
  // The bound lies one past the last node, so all 120 nodes qualify and the fallback limit of 50
  // keeps 71 to 120.
  auto page = pageOlderNodes(chain.Fetch(), 121, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Nodes->size(), 50u);
  EXPECT_EQ(page->Nodes->front().Sequence, 71);
  EXPECT_EQ(page->Nodes->back().Sequence, 120);
  EXPECT_FALSE(page->ReachedStart);
  EXPECT_EQ(chain.calls.front().second, 50);
}

TEST(PageOlderNodes, ScanEndsAfterFiveHundredPagesWithTheNewestRead) {
  FakeChain chain;
  chain.size = 1'000'000;
  auto page = pageOlderNodes(chain.Fetch(), 999'999, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(chain.calls.size(), 500u);
  // 500 pages of 3 nodes reach sequence 1500, far below the bound. The answer is then the newest
  // three read, not the three just below 999,999.
  EXPECT_EQ(sequences(page->Nodes), (std::vector<int64_t>{1498, 1499, 1500}));
  EXPECT_FALSE(page->ReachedStart);
}

TEST(PageOlderNodes, FetchFailureAnswersNothingPartial) {
  int calls = 0;
  auto page = pageOlderNodes(
      [&](int64_t from, int64_t) -> Result<std::vector<ChainNode>> {
        // The first fetch yields nodes 1 and 2, a full page for limit 2, so the scan has nodes in
        // hand when the second one fails. The error must come back with its message unchanged in
        // place of those nodes.
        if (++calls == 2) return Failf("host down");
        return std::vector<ChainNode>{hostNode(from + 1), hostNode(from + 2)};
      },
      10, 2);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "host down");
}

TEST(PageOlderNodes, PagedNodesCarryNeitherSeqNorCompressedBy) {
  FakeChain chain;
  auto page = pageOlderNodes(chain.Fetch(), 3, 3);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Nodes->size(), 2u);
  // Compares the whole encoding, so a field added to paged nodes also fails here. The parent id
  // set by hostNode is missing as well.
  EXPECT_EQ(json::Encode(page->Nodes->front()),
            R"({"id":"n1","chain_id":"c","sequence":1,"node_type":"message","role":"assistant",)"
            R"("content":{"text":"t1"}})");
}

TEST(OlderPage, KeepsTheNewestOldestFirst) {
  std::vector<protocol::Node> run;
  for (int64_t s = 1; s <= 5; ++s) run.push_back(nodeFromChainNode(hostNode(s)));
  EXPECT_EQ(sequences(olderPage(run, 2)), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(sequences(olderPage(run, 5)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // A limit above the length of the run returns the run whole, without padding or an error.
  EXPECT_EQ(sequences(olderPage(run, 9)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// The scan keeps only the newest nodes it read; that must answer what trimming
// the whole run would, at every fill level of the ring.
TEST(PageOlderNodes, AnswersWhatTrimmingTheWholeRunAnswers) {
  // Twelve nodes against bounds 2 to 14 cover a run shorter than the limit, one that just fills
  // it, one that wraps round several times, and bounds beyond the end of the chain.
  for (int64_t limit = 1; limit <= 4; ++limit) {
    for (int64_t before = 2; before <= 14; ++before) {
      FakeChain chain;
      chain.size = 12;
      auto page = pageOlderNodes(chain.Fetch(), before, limit);
      ASSERT_TRUE(page);
      std::vector<protocol::Node> run;
      for (int64_t s = 1; s < before && s <= chain.size; ++s) {
        run.push_back(nodeFromChainNode(hostNode(s)));
      }
      // The start is reached exactly when nothing had to be dropped. With limit 3, before 4 gives
      // a run of three and true, while before 5 gives four and false.
      const bool all = static_cast<int64_t>(run.size()) <= limit;
      EXPECT_EQ(sequences(page->Nodes), sequences(olderPage(run, static_cast<size_t>(limit))))
          << "limit " << limit << " before " << before;
      EXPECT_EQ(page->ReachedStart, all) << "limit " << limit << " before " << before;
    }
  }
}

TEST(EffectiveHistoryLimit, RequestElseConfiguredCappedAtAThousand) {
  struct Case {
    int64_t requested, configured, want;
  };
  // Zero and negative requests fall back to the configured limit. The cap applies to whichever
  // value was chosen, so a configured 2000 also becomes 1000.
  for (const auto& c : {Case{0, 500, 500}, Case{-3, 500, 500}, Case{20, 500, 20},
                        Case{5000, 500, 1000}, Case{0, 2000, 1000}}) {
    EXPECT_EQ(effectiveHistoryLimit(c.requested, c.configured), c.want)
        << c.requested << " " << c.configured;
  }
}

// ---- the methods, against an in-process host ----

class HistoryMethodsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so scripted answers, bus nodes and
  // recorded calls do not carry over from one test to the next.
  ViewHost h_;
};

TEST_F(HistoryMethodsTest, LatestNodesComeFromTheControlAPI) {
  // The chain id contains a space, which has to arrive percent-encoded in the path. The scripted
  // importance_score of 0 does not appear in the expected answer below.
  h_.api.Script("GET", "/api/chains/c%201/nodes",
                {200, R"([{"id":"x","chain_id":"c 1","sequence":4,"seq":9,"node_type":"t",)"
                      R"("role":"user","importance_score":0}])"});
  struct Case {
    std::string params;
    std::string query;
  };
  for (const auto& c :
       {Case{R"({"chain_id":"c 1"})", "limit=500&include_compressed=1"},
        Case{R"({"chain_id":"c 1","limit":5000})", "limit=1000&include_compressed=1"},
        Case{R"({"chain_id":"c 1","limit":7,"from_seq":-2})", "limit=7&include_compressed=1"}}) {
    // Without this, the count of one and the query at index 0 would also reflect the earlier
    // cases.
    h_.api.ClearRequests();
    EXPECT_EQ(
        h_.Call("chain.nodes", c.params),
        R"([{"id":"x","chain_id":"c 1","sequence":4,"seq":9,"node_type":"t","role":"user"}])");
    ASSERT_EQ(h_.api.RequestCount(), 1u);
    EXPECT_EQ(h_.api.Requests()[0].query, c.query) << c.params;
  }
  // A good answer from the API means that the bus is not asked at all. That includes the case with
  // from_seq -2, which counts as a request for the latest nodes.
  EXPECT_TRUE(h_.NodeCalls().empty());
}

TEST_F(HistoryMethodsTest, LatestNodesFallBackToTheBusAsHostRecords) {
  h_.api.Script("GET", "/api/chains/c1/nodes", {500, R"({"error":"boom"})"});
  h_.AddNodes("c1", 2);
  EXPECT_EQ(h_.Call("chain.nodes", R"({"chain_id":"c1","limit":2})"),
            R"([{"id":"n1","chain_id":"c1","sequence":1,"seq":101,"node_type":"message",)"
            R"("role":"assistant","importance_score":0,"is_compressed":false,)"
            R"("compressed_by":"summary-1","parent_node_id":"p"},)"
            R"({"id":"n2","chain_id":"c1","sequence":2,"seq":102,"node_type":"message",)"
            R"("role":"assistant","importance_score":0,"is_compressed":false,)"
            R"("compressed_by":"summary-1","parent_node_id":"p"}])");
  // The bus is asked from 0 with the caller's own limit, so the fallback covers the same request
  // that the API refused.
  EXPECT_EQ(h_.NodeCalls(),
            (std::vector<std::string>{
                R"({"chain_id":"c1","from_seq":0,"include_compressed":true,"limit":2})"}));
}

TEST_F(HistoryMethodsTest, FromSeqReadsTheBusOnly) {
  h_.AddNodes("c1", 6);
  std::string got = h_.Call("chain.nodes", R"({"chain_id":"c1","from_seq":4})");
  // The start is exclusive: from_seq 4 leaves out n4 itself.
  EXPECT_EQ(viewtest::IDsOf(got), "n5,n6");
  EXPECT_EQ(h_.api.RequestCount(), 0u);
  EXPECT_EQ(h_.NodeCalls(),
            (std::vector<std::string>{
                R"({"chain_id":"c1","from_seq":4,"include_compressed":true,"limit":500})"}));
}

TEST_F(HistoryMethodsTest, PageScansTheBus) {
  h_.AddNodes("c1", 10);
  std::string got = h_.Call("chain.nodes.page", R"({"chain_id":"c1","before_seq":8,"limit":3})");
  EXPECT_EQ(got,
            R"({"nodes":[)"
            R"({"id":"n5","chain_id":"c1","sequence":5,"node_type":"message","role":"assistant"},)"
            R"({"id":"n6","chain_id":"c1","sequence":6,"node_type":"message","role":"assistant"},)"
            R"({"id":"n7","chain_id":"c1","sequence":7,"node_type":"message","role":"assistant"}],)"
            R"("reached_start":false})");

  // The count is taken after the first page, so the check below shows that a bound of 1 is
  // answered without another bus call.
  const size_t calls = h_.NodeCalls().size();
  EXPECT_EQ(h_.Call("chain.nodes.page", R"({"chain_id":"c1","before_seq":1})"),
            R"({"nodes":[],"reached_start":true})");
  EXPECT_EQ(h_.NodeCalls().size(), calls);
}

}  // namespace
}  // namespace dovrin::bridge
