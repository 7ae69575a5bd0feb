/*
 * Checks the host's persistent state through the Store interface alone, mostly on an in-memory
 * database and at the end on a file that is closed and opened again. Results have two layers: the
 * outer one says whether the operation worked, and an inner optional or bool whether the thing
 * asked for was there. Tests therefore assert the outer layer before they look at the inner one.
 * Opening an empty state seeds it with a main chain, channels, models and routes, so counts in
 * these tests start from the seed and not from zero.
 */
#include "devhost/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "kit/temp_dir.h"
#include "protocol/purposes.h"
#include "support/time.h"

namespace dovrin::devhost {
namespace {

// Each test opens a state of its own, so it starts from the seed and nothing it writes reaches
// another test.
std::unique_ptr<Store> openMemory() {
  auto s = Store::Open(":memory:");
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

std::vector<std::string> keys(const StoragePage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.Entries) out.push_back(e.Key);
  return out;
}

// ID, Sequence and CreatedAt stay unset because AppendNode fills them in and returns them with the
// stored node.
ChainNode draft(const std::string& chain, const std::string& type) {
  ChainNode n;
  n.ChainID = chain;
  n.NodeType = type;
  n.Role = "assistant";
  n.Content = json::Object{{"text", type}};
  return n;
}

std::vector<int64_t> sequences(const std::vector<ChainNode>& nodes) {
  std::vector<int64_t> out;
  for (const auto& n : nodes) out.push_back(n.Sequence);
  return out;
}

// The JSON text doubles as the key, which gives each value its own entry. Scalars and null are
// included because a stored value need not be an object. A stored null still comes back as a
// present entry, unlike a key that was never written.
TEST(Store, StorageValuesRoundTrip) {
  auto store = openMemory();
  const char* values[] = {R"({"id":"s1","nested":{"list":[1,"two",null,true]}})",
                          R"("text <&>")",
                          "42",
                          "2.5",
                          "[]",
                          "false",
                          "null"};
  for (const char* text : values) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v);
    ASSERT_TRUE(store->PutEntry("ns", text, *v));
    auto got = store->GetEntry("ns", text);
    ASSERT_TRUE(got && got->has_value()) << text;
    EXPECT_EQ(json::Encode((*got)->Value), json::Encode(*v)) << text;
    EXPECT_EQ((*got)->Namespace, "ns");
    EXPECT_EQ((*got)->Key, text);
  }
  auto missing = store->GetEntry("ns", "absent");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // Key "42" was written in "ns" above, so finding nothing here shows that the namespace is part
  // of the lookup.
  auto other_ns = store->GetEntry("other", "42");
  ASSERT_TRUE(other_ns);
  EXPECT_FALSE(other_ns->has_value());
}

TEST(Store, OverwriteKeepsCreationTimeAndDeleteRemoves) {
  auto store = openMemory();
  auto first = store->PutEntry("ns", "k", json::Value(1));
  ASSERT_TRUE(first);
  auto second = store->PutEntry("ns", "k", json::Value(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  auto t1 = ParseRFC3339(first->UpdatedAt), t2 = ParseRFC3339(second->UpdatedAt);
  ASSERT_TRUE(t1 && t2);
  // Not strictly later, since both writes may fall within one tick of the clock. The times are
  // parsed first so that they are compared as times and not as text.
  EXPECT_GE(*t2, *t1);
  EXPECT_EQ(json::Encode(second->Value), "2");

  // The bool tells whether an entry was removed. Deleting a missing key is no error, so the second
  // call succeeds with false.
  auto gone = store->DeleteEntry("ns", "k");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  auto again = store->DeleteEntry("ns", "k");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto got = store->GetEntry("ns", "k");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(Store, ListPagesByKeyWithCursor) {
  auto store = openMemory();
  // Written out of order on purpose: the pages below must come sorted by key, not by insertion.
  for (const char* k : {"k3", "k1", "k5", "k2", "k4"}) {
    ASSERT_TRUE(store->PutEntry("ns", k, json::Value(k)));
  }
  // "k0" sorts before every key in "ns", so a listing that ignored the namespace would show it on
  // the first page.
  ASSERT_TRUE(store->PutEntry("elsewhere", "k0", json::Value(0)));

  // With a limit of 2 the walk reads k1 and k2 with cursor "k2", then k3 and k4 with cursor "k4",
  // then k5 with an empty cursor. The limit of 5 is the edge case: a full page alone must not
  // promise another one.
  struct {
    int64_t limit;
    std::vector<std::vector<std::string>> pages;
  } cases[] = {
      {2, {{"k1", "k2"}, {"k3", "k4"}, {"k5"}}},
      {1, {{"k1"}, {"k2"}, {"k3"}, {"k4"}, {"k5"}}},
      {5, {{"k1", "k2", "k3", "k4", "k5"}}},  // exactly full: no further page
      {10, {{"k1", "k2", "k3", "k4", "k5"}}},
      {0, {{"k1", "k2", "k3", "k4", "k5"}}},  // the default page size
  };
  for (const auto& c : cases) {
    std::string cursor;
    std::vector<std::vector<std::string>> got;
    // Ten rounds are more than any case needs, and they stop the loop if a cursor never becomes
    // empty.
    for (int i = 0; i < 10; ++i) {
      auto page = store->ListEntries("ns", cursor, c.limit);
      ASSERT_TRUE(page);
      got.push_back(keys(*page));
      cursor = page->NextCursor;
      if (cursor.empty()) break;
      // A cursor is the last key already returned, and the next page starts after it.
      EXPECT_EQ(cursor, got.back().back());
    }
    EXPECT_EQ(got, c.pages) << "limit " << c.limit;
  }
  auto empty = store->ListEntries("nothing-here", "", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(empty->NextCursor, "");
}

TEST(Store, FreshStateIsSeeded) {
  auto store = openMemory();
  auto chains = store->ListChains();
  ASSERT_TRUE(chains);
  ASSERT_EQ(chains->size(), 1u);
  EXPECT_TRUE(chains->front().IsMain);
  EXPECT_EQ(chains->front().Status, kChainActive);
  EXPECT_FALSE(chains->front().ParentChainID.has_value());

  auto channels = store->ListChannels();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->size(), 2u);
  auto models = store->ListModels(std::nullopt);
  ASSERT_TRUE(models);
  EXPECT_GE(models->size(), 2u);

  // Every purpose has a route whose first candidate is a known model, and
  // the one that needs vision gets a vision model.
  auto routes = store->ListRoutes();
  ASSERT_TRUE(routes);
  std::set<std::string> purposes;
  for (const auto& r : *routes) {
    purposes.insert(r.Purpose);
    // Fatal checks here and on the next line, because the model lookup dereferences the first
    // candidate and its id.
    ASSERT_FALSE(r.Candidates.empty()) << r.Purpose;
    ASSERT_TRUE(r.Candidates.front().ChannelModelID.has_value());
    auto m = store->GetModel(*r.Candidates.front().ChannelModelID);
    ASSERT_TRUE(m && m->has_value()) << r.Purpose;
    if (r.Purpose == protocol::kPurposeToolMultimodal) {
      EXPECT_TRUE((*m)->SupportsVision);
    }
    // Streaming is expected for the brain thinking purpose and for no other seeded route.
    EXPECT_EQ(r.UseStreaming, r.Purpose == protocol::kPurposeBrainThinking) << r.Purpose;
  }
  // The loop above sees only routes that exist. This one goes the other way, from the supported
  // purposes to the routes, and so catches a purpose that was never seeded.
  for (const auto& p : protocol::SupportedModelPurposes()) {
    EXPECT_TRUE(purposes.count(p.Purpose)) << p.Purpose;
  }
}

TEST(Store, ChildChainsHangBelowTheMainChain) {
  auto store = openMemory();
  auto main = store->MainChain();
  ASSERT_TRUE(main);
  auto child = store->CreateChildChain("purpose text", "rk-1");
  ASSERT_TRUE(child);
  // Without a parent argument the new chain hangs below the main chain; the grandchild passes one
  // explicitly.
  EXPECT_EQ(child->ParentChainID, main->ID);
  EXPECT_EQ(child->Status, kChainActive);
  EXPECT_EQ(child->Purpose, "purpose text");
  EXPECT_EQ(child->RoutingKey, "rk-1");
  EXPECT_EQ(child->ID.size(), 36u);

  auto grandchild = store->CreateChildChain("sub task", "rk-2", child->ID);
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(grandchild->ParentChainID, child->ID);
  // An unknown parent is an error with a message, whereas SetChainStatus further down reports an
  // unknown chain as a plain false.
  auto orphan = store->CreateChildChain("p", "rk", "no-such-chain");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "chain \"no-such-chain\" not found");

  auto closed = store->SetChainStatus(child->ID, kChainClosed);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  auto got = store->GetChain(child->ID);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Status, kChainClosed);
  auto unknown = store->SetChainStatus("no-such-chain", kChainActive);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(Store, NodesAreNumberedAndListedFromASequence) {
  auto store = openMemory();
  auto chain = store->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  auto other = store->CreateChildChain("p", "rk2");
  ASSERT_TRUE(other);
  for (int i = 1; i <= 6; ++i) {
    ChainNode n = draft(chain->ID, "message");
    // Only node 2 is compressed, which lets the lists below show whether compressed nodes were
    // filtered.
    n.IsCompressed = (i == 2);
    // The second argument asks for closed chains to be refused; this chain is active, so it has no
    // effect here.
    auto got = store->AppendNode(n, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Sequence, i);
    EXPECT_FALSE(got->ID.empty());
    EXPECT_FALSE(got->CreatedAt.empty());
  }
  auto first_other = store->AppendNode(draft(other->ID, "message"), true);
  ASSERT_TRUE(first_other);
  EXPECT_EQ(first_other->Sequence, 1);  // numbering is per chain

  // Compressed nodes are dropped before the limit is counted: from 1 with a limit of 2 gives 2 and
  // 3 when they are included, but 3 and 4 when they are not. A negative start behaves like 0, and
  // a start at the last sequence gives an empty list, not an error.
  struct {
    int64_t from;
    int64_t limit;
    bool compressed;
    std::vector<int64_t> want;
  } list_cases[] = {
      {0, 10, true, {1, 2, 3, 4, 5, 6}},
      {0, 10, false, {1, 3, 4, 5, 6}},
      {2, 10, true, {3, 4, 5, 6}},  // the starting sequence itself is left out
      {1, 2, true, {2, 3}},
      {1, 2, false, {3, 4}},
      {6, 10, true, {}},
      {-5, 0, true, {1, 2, 3, 4, 5, 6}},  // no limit: the default page
  };
  for (const auto& c : list_cases) {
    auto nodes = store->ListNodes(chain->ID, c.from, c.limit, c.compressed);
    ASSERT_TRUE(nodes);
    EXPECT_EQ(sequences(*nodes), c.want) << "from " << c.from << " limit " << c.limit;
  }

  // The newest nodes are chosen but returned in ascending order, so a limit of 3 on six nodes
  // gives 4, 5, 6. The limit of 5 without compressed nodes reaches back to 1, because 2 does not
  // count towards it.
  struct {
    int64_t limit;
    bool compressed;
    std::vector<int64_t> want;
  } latest_cases[] = {
      {3, true, {4, 5, 6}},
      {5, false, {1, 3, 4, 5, 6}},
      {100, true, {1, 2, 3, 4, 5, 6}},
      {1, true, {6}},
  };
  for (const auto& c : latest_cases) {
    auto nodes = store->LatestNodes(chain->ID, c.limit, c.compressed);
    ASSERT_TRUE(nodes);
    EXPECT_EQ(sequences(*nodes), c.want) << "limit " << c.limit;
  }
}

TEST(Store, AppendRefusesUnknownAndClosedChains) {
  auto store = openMemory();
  auto chain = store->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  ASSERT_TRUE(store->SetChainStatus(chain->ID, kChainClosed));

  auto refused = store->AppendNode(draft(chain->ID, "perception"), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "chain " + Quote(chain->ID) + " is closed");
  // Passing false lifts only the check for closed chains; the chain must still exist.
  auto unknown = store->AppendNode(draft("nope", "perception"), false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "chain \"nope\" not found");
  auto nodes = store->ListNodes(chain->ID, 0, 10, true);
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());

  // Without the check the host itself may still record on a closed chain.
  auto forced = store->AppendNode(draft(chain->ID, "note"), false);
  ASSERT_TRUE(forced);
  // Sequence 1 also shows that the refused append above used up no number.
  EXPECT_EQ(forced->Sequence, 1);
}

TEST(Store, ChannelsKeepTheirCredentialAndTakeTheirModelsAlong) {
  auto store = openMemory();
  ChannelInput in{"mine", "mine", "openai", "http://x", "key-1", true, true};
  auto created = store->CreateChannel(in);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->CredentialConfigured);
  EXPECT_EQ(created->ModelCount, 0);

  in.Name = "renamed";
  in.APIKey = "";  // clients never see the key; an empty one keeps it
  auto updated = store->UpdateChannel(created->ID, in);
  ASSERT_TRUE(updated && updated->has_value());
  EXPECT_EQ((*updated)->Name, "renamed");
  EXPECT_TRUE((*updated)->CredentialConfigured);

  // One string serves as all three names, as this test only follows the model's tie to its
  // channel.
  ModelInput m;
  m.UpstreamModelID = m.ModelKey = m.DisplayName = "up-1";
  auto model = store->CreateModel(created->ID, m);
  ASSERT_TRUE(model && model->has_value());
  EXPECT_EQ((*model)->ChannelName, "renamed");
  EXPECT_EQ((*model)->ChannelID, created->ID);
  // No channel has this id, so the call succeeds with an empty optional instead of failing.
  auto no_channel = store->CreateModel(9999, m);
  ASSERT_TRUE(no_channel);
  EXPECT_FALSE(no_channel->has_value());

  auto deleted = store->DeleteChannel(created->ID);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  // The model was never deleted itself; it is gone because its channel is.
  auto left = store->GetModel((*model)->ID);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
  auto again = store->DeleteChannel(created->ID);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Store, PutRouteReplacesTheRouteOfAPurpose) {
  auto store = openMemory();
  auto before = store->ListRoutes();
  ASSERT_TRUE(before);
  // A copy of a stored route, so it carries that route's ID and purpose into PutRoute; only the
  // attempts and candidates differ.
  routeView r = before->front();
  r.MaxAttempts = 7;
  r.Candidates = {routeCandidate{0, "channel", 2, 3, "devhost-reasoner"}};
  auto stored = store->PutRoute(r);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, before->front().ID);
  auto after = store->ListRoutes();
  ASSERT_TRUE(after);
  // An equal count shows that the route was replaced and not added beside the old one. The encoded
  // comparison then covers the remaining fields at once, and needs the route to keep its place at
  // the front.
  EXPECT_EQ(after->size(), before->size());
  EXPECT_EQ(json::Encode(after->front()), json::Encode(r));
}

TEST(Store, SkillsAreActivePerRoutingKey) {
  auto store = openMemory();
  auto active = store->SetSkillActive("code-review", "chat-1", true);
  ASSERT_TRUE(active && active->has_value());
  EXPECT_TRUE((*active)->IsActive);
  // A skill missing from the list would look the same as an inactive one, since both give false,
  // so that case is reported as a failure of its own.
  auto is_active = [&](const std::string& key) {
    auto skills = store->ListSkills(key);
    EXPECT_TRUE(skills);
    for (const auto& s : *skills) {
      if (s.Name == "code-review") return s.IsActive;
    }
    ADD_FAILURE() << "code-review not listed";
    return false;
  };
  EXPECT_TRUE(is_active("chat-1"));
  EXPECT_FALSE(is_active("chat-2"));
  // The empty key is a key like the others here: activation for "chat-1" does not spread to it.
  EXPECT_FALSE(is_active(""));
  auto off = store->SetSkillActive("code-review", "chat-1", false);
  ASSERT_TRUE(off && off->has_value());
  EXPECT_FALSE((*off)->IsActive);
  auto unknown = store->SetSkillActive("no-such-skill", "", true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST(Store, ApplicationInstancesOpenAndClose) {
  auto store = openMemory();
  auto first = store->OpenInstance("scratchpad", "c1");
  auto second = store->OpenInstance("scratchpad", "c2");
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  // Instances are numbered within the application, not per second argument: "c2" gets number 2
  // although it has no earlier instance.
  EXPECT_EQ((*first)->Instance, 1);
  EXPECT_EQ((*second)->Instance, 2);
  EXPECT_NE((*first)->InstanceID, (*second)->InstanceID);

  auto closed = store->CloseInstance((*first)->InstanceID);
  ASSERT_TRUE(closed && closed->has_value());
  EXPECT_EQ((*closed)->Status, kInstanceClosed);
  auto app = store->GetApplication("scratchpad");
  ASSERT_TRUE(app && app->has_value());
  // Closing takes the first instance out of the open list, so the one left must be the second.
  ASSERT_EQ((*app)->OpenInstances.size(), 1u);
  EXPECT_EQ((*app)->OpenInstances.front().InstanceID, (*second)->InstanceID);
  // Timestamps come back from the stored text to the nanosecond.
  EXPECT_FALSE((*second)->StartedAt.IsZero());
  EXPECT_EQ((*app)->OpenInstances.front().StartedAt, (*second)->StartedAt);
  EXPECT_LE((*closed)->StartedAt, (*closed)->LastUsedAt);

  auto no_app = store->OpenInstance("nope", "c1");
  ASSERT_TRUE(no_app);
  EXPECT_FALSE(no_app->has_value());
  // An unknown instance gives an empty optional, just as an unknown application does above.
  auto no_instance = store->CloseInstance("nope-1");
  ASSERT_TRUE(no_instance);
  EXPECT_FALSE(no_instance->has_value());
}

TEST(Store, StateSurvivesReopeningTheFile) {
  // Declared before both stores, so the directory is removed only after they have been closed.
  testkit::TempDir tmp("devhost-store-");
  const std::string path = tmp.str() + "/state.db";
  // Kept outside the inner block, since the ids have to outlive the first store to be compared
  // with what the second one reads.
  std::string main_id, chain_id, node_id;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
    auto main = (*store)->MainChain();
    ASSERT_TRUE(main);
    main_id = main->ID;
    ASSERT_TRUE((*store)->PutEntry("sessions", "s1", json::Value(json::Object{{"id", "s1"}})));
    auto chain = (*store)->CreateChildChain("p", "rk");
    ASSERT_TRUE(chain);
    chain_id = chain->ID;
    auto node = (*store)->AppendNode(draft(chain_id, "message"), true);
    ASSERT_TRUE(node);
    node_id = node->ID;
    ASSERT_TRUE((*store)->SetConfig("dovrin-code", "history_limit", json::Value(42)));
    ASSERT_TRUE(
        (*store)->CreateChannel(ChannelInput{"third", "third", "openai", "", "", true, true}));
  }
  // The first store was destroyed at the end of the block, so everything read from here on comes
  // from the file.
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  auto main = (*store)->MainChain();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->ID, main_id);
  auto chains = (*store)->ListChains();
  ASSERT_TRUE(chains);
  EXPECT_EQ(chains->size(), 2u);  // the seed ran once
  auto entry = (*store)->GetEntry("sessions", "s1");
  ASSERT_TRUE(entry && entry->has_value());
  EXPECT_EQ(json::Encode((*entry)->Value), R"({"id":"s1"})");
  auto nodes = (*store)->ListNodes(chain_id, 0, 10, true);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->front().ID, node_id);
  auto limit = (*store)->GetConfig("dovrin-code", "history_limit");
  ASSERT_TRUE(limit && limit->has_value());
  EXPECT_EQ(json::Encode(**limit), "42");
  auto channels = (*store)->ListChannels();
  ASSERT_TRUE(channels);
  // Two channels come from the seed and one was created above.
  EXPECT_EQ(channels->size(), 3u);
  store->reset();
}

// The kernel's /proc does not let directories or files be created, not even by root, so the
// failure does not depend on who runs the test. Only the start of the message is compared, as the
// rest is the reason given for the failure.
TEST(Store, OpenFailsOnAnUnusablePath) {
  auto store = Store::Open("/proc/no-such-dir/state.db");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("open state /proc/no-such-dir/state.db"),
            std::string::npos)
      << store.error().message();
}

}  // namespace
}  // namespace dovrin::devhost
