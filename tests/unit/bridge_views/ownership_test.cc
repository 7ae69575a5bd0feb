// Chain ownership, the annotated chain list and the stop order.
#include "bridge/operations/ownership.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/view_records.h"

namespace dovrin::bridge {
namespace {

using protocol::Chain;
using protocol::Session;
using protocol::StopChainResult;

Chain chain(std::string id, std::optional<std::string> parent = std::nullopt,
            std::string status = "active", bool main = false) {
  Chain c;
  c.ID = std::move(id);
  c.ParentChainID = std::move(parent);
  c.Status = std::move(status);
  c.IsMain = main;
  return c;
}

Session session(std::string id, std::string chain_id, std::string cwd = "/srv/other") {
  Session s;
  s.ID = std::move(id);
  s.ChainID = std::move(chain_id);
  s.CWD = std::move(cwd);
  return s;
}

Time at(int64_t unix_sec) { return Time{unix_sec, 0, 0}; }

std::string ids(const std::vector<Chain>& chains) {
  std::string out;
  for (const auto& c : chains) out += (out.empty() ? "" : ",") + c.ID;
  return out;
}

TEST(OwningSession, Table) {
  // s1 owns A; B under A, C under B; X and Y name each other; E has an empty
  // parent; "ghost" is bound directly but not listed; U's parent is not listed.
  const std::vector<Chain> chains = {
      chain("A"),      chain("B", "A"), chain("C", "B"),       chain("X", "Y"),
      chain("Y", "X"), chain("E", ""),  chain("U", "missing"), chain("Z", "Z"),
  };
  const std::vector<Session> sessions = {session("s1", "A"), session("s2", "ghost"),
                                         session("s3", "B"), session("s4", "A")};
  struct Case {
    std::string chain_id;
    std::string owner;  // "" for none
  };
  const Case cases[] = {
      {"A", "s4"},      // the later of two sessions bound to one chain
      {"B", "s3"},      // its own session wins over the ancestor's
      {"C", "s3"},      // nearest owned ancestor
      {"X", ""},        // cycle without any bound session
      {"Z", ""},        // its own parent
      {"E", ""},        // empty parent id ends the walk
      {"U", ""},        // parent not listed and not bound
      {"ghost", "s2"},  // bound, though not listed
      {"", ""},
  };
  for (const auto& c : cases) {
    auto s = owningSession(c.chain_id, chains, sessions);
    EXPECT_EQ(s.has_value(), !c.owner.empty()) << c.chain_id;
    EXPECT_EQ(s ? s->ID : "", c.owner) << c.chain_id;
  }
}

TEST(OwningSession, CycleThroughABoundChainFindsIt) {
  // P and Q name each other; the walk from Q reaches P, which is bound.
  const std::vector<Chain> chains = {chain("P", "Q"), chain("Q", "P")};
  auto s = owningSession("Q", chains, {session("s", "P")});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "s");
}

TEST(AnnotateChains, DepthOwnerAndDirectory) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  std::vector<Chain> chains = {chain("A"),      chain("B", "A"), chain("C", "B"),
                               chain("X", "Y"), chain("Y", "X"), chain("O", "not-listed"),
                               chain("Z", "Z")};
  chains[0].SessionID = "stale";  // overwritten: A has an owner
  chains[3].SessionID = "kept";   // left: X has none
  auto out = annotateChains(chains, {session("s1", "A", dir + "/.")}, dir + "//");
  std::map<std::string, const Chain*> by;
  for (const auto& c : out) by[c.ID] = &c;
  struct Want {
    std::string id;
    int depth;
    std::string session;
    bool in_cwd;
  };
  for (const auto& w :
       {Want{"A", 0, "s1", true}, Want{"B", 1, "s1", true}, Want{"C", 2, "s1", true},
        Want{"X", 2, "kept", false}, Want{"Y", 2, "", false}, Want{"O", 1, "", false},
        Want{"Z", 1, "", false}}) {
    ASSERT_TRUE(by.count(w.id)) << w.id;
    EXPECT_EQ(by[w.id]->Depth, w.depth) << w.id;
    EXPECT_EQ(by[w.id]->SessionID, w.session) << w.id;
    EXPECT_EQ(by[w.id]->InCurrentCWD, w.in_cwd) << w.id;
  }
}

TEST(AnnotateChains, EmptyDirectoryMarksNothing) {
  auto out = annotateChains({chain("A")}, {session("s1", "A", "")}, "");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].SessionID, "s1");
  EXPECT_FALSE(out[0].InCurrentCWD);
  EXPECT_EQ(json::Encode(out[0]),
            R"({"id":"A","is_main":false,"status":"active","session_id":"s1"})");
}

TEST(AnnotateChains, DisplayOrder) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  std::vector<Chain> chains = {
      chain("other-b-new"),
      chain("free-2"),
      chain("here-new"),
      chain("other-a"),
      chain("main", {}, "active", true),
      chain("free-1"),
      chain("here-old"),
      chain("other-b-old"),
      chain("free-untimed"),
  };
  auto stamp = [&](const std::string& id, int64_t t) {
    for (auto& c : chains) {
      if (c.ID == id) c.CreatedAt = at(t);
    }
  };
  stamp("other-b-new", 300);
  stamp("other-b-old", 100);
  stamp("here-new", 200);
  stamp("here-old", 50);
  stamp("free-2", 20);
  stamp("free-1", 10);
  stamp("main", 999);
  const std::vector<Session> sessions = {
      session("sb", "other-b-new"),
      session("sb", "other-b-old"),
      session("sa", "other-a"),
      session("zz-here", "here-new", dir),
      session("zz-here", "here-old", dir),
  };
  auto out = annotateChains(chains, sessions, dir);
  // Main first; then this directory; then unowned (empty session id sorts
  // first); then other sessions by id; older first where both are timed.
  EXPECT_EQ(ids(out),
            "main,here-old,here-new,free-1,free-2,free-untimed,other-a,other-b-old,other-b-new");
}

TEST(StoppableChains, DescendantsFirstSelectedLast) {
  const std::vector<Chain> chains = {
      chain("main", {}, "active", true),
      chain("A", "main"),
      chain("B", "A"),
      chain("C", "A", "closed"),
      chain("D", "B"),
      chain("E", "D"),
      chain("F", "C"),
  };
  auto order = stoppableChains("A", chains);
  ASSERT_TRUE(order);
  EXPECT_EQ(ids(*order), "E,D,B,F,C,A");

  for (const char* bad : {"main", "nope", ""}) {
    auto r = stoppableChains(bad, chains);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "selected chain cannot be stopped");
  }
}

TEST(StoppableChains, CyclesEndAndDuplicatesCollapse) {
  // A's parent is its own grandchild; "B" is listed twice (the later wins).
  const std::vector<Chain> chains = {chain("A", "C"), chain("B", "A", "closed"), chain("C", "B"),
                                     chain("B", "A", "active")};
  auto order = stoppableChains("A", chains);
  ASSERT_TRUE(order);
  EXPECT_EQ(ids(*order), "C,B,A");
  EXPECT_EQ((*order)[1].Status, "active");
}

// A close function that records its calls and fails for one id.
struct Closer {
  std::vector<std::string> calls;
  std::string fail_on;
  CloseChainFunc Func() {
    return [this](const std::string& id) -> Status {
      calls.push_back(id);
      if (id == fail_on) return Failf("dovrin API POST /api/chains/{}/close: 500", id);
      return Ok();
    };
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(CloseOwnedChains, Table) {
  // A (active) has children B (active) and C (closed); B has child D (active).
  const std::vector<Chain> tree = {
      chain("main", {}, "active", true), chain("A", "main"), chain("B", "A"),
      chain("C", "A", "closed"),         chain("D", "B"),    chain("idle", {}, "closed"),
      chain("idle-kid", "idle"),         chain("free"),
  };
  const std::vector<Session> owners = {session("s", "A"), session("m", "main"),
                                       session("i", "idle")};
  struct Case {
    std::string name;
    std::string chain_id;
    std::vector<Session> sessions;
    std::string fail_on;
    std::string closed;  // ids answered
    std::string calls;   // ids the host was asked to close
    std::string error;
  };
  const Case cases[] = {
      {"subtree, descendants first", "A", owners, "", "D,B,A", "D,B,A", ""},
      {"child of an owned chain", "D", owners, "", "D", "D", ""},
      {"inactive selected chain", "idle", owners, "", "idle-kid", "idle-kid", ""},
      {"owned main chain", "main", owners, "", "", "", "selected chain cannot be stopped"},
      {"unowned main chain",
       "main",
       {},
       "",
       "",
       "",
       "no Dovrin Code session owns the selected chain"},
      {"unowned active chain", "free", owners, "", "", "",
       "no Dovrin Code session owns the selected chain"},
      {"owned but not listed",
       "ghost",
       {session("g", "ghost")},
       "",
       "",
       "",
       "selected chain cannot be stopped"},
      {"failed close keeps earlier closes", "A", owners, "B", "D", "D,B",
       "dovrin API POST /api/chains/B/close: 500"},
  };
  for (const auto& c : cases) {
    Closer closer;
    closer.fail_on = c.fail_on;
    std::vector<std::string> closed;
    Status st = closeOwnedChains(c.chain_id, tree, c.sessions, closer.Func(), closed);
    EXPECT_EQ(joined(closed), c.closed) << c.name;
    EXPECT_EQ(joined(closer.calls), c.calls) << c.name;
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
}

TEST(CloseOwnedChains, NothingActiveIsAnEmptyList) {
  Closer closer;
  std::vector<std::string> closed;
  Status st =
      closeOwnedChains("A", {chain("A", {}, "closed")}, {session("s", "A")}, closer.Func(), closed);
  ASSERT_TRUE(st);
  EXPECT_TRUE(closer.calls.empty());
  EXPECT_EQ(json::Encode(StopChainResult{closed}), R"({"stopped_chain_ids":[]})");
}

}  // namespace
}  // namespace dovrin::bridge
