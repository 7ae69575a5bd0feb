// SessionStore::List over an index, with the host's storage played by the
// test: the records are read several at a time, yet the listing is the one a
// read-one-after-another would give.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../pluginsdk/served.h"
#include "bridge/operations/sessions.h"

namespace dovrin::bridge {
namespace {

using pluginbus::Envelope;
using pluginsdk::testing::Async;
using pluginsdk::testing::Background;
using pluginsdk::testing::J;
using pluginsdk::testing::Served;
using protocol::Session;

// How the host answers the read of one session record.
enum class Stored { kFound, kMissing, kHostError, kUndecodable };

// Plays the host for a List call that runs in the background. A test calls List, then Reads, then
// Answer, because the store asks for session records only once it has the ids from the index.
struct Store {
  Served served{std::make_shared<pluginsdk::BasePlugin>("dovrin-code"),
                std::vector<std::string>{"plugin.storage.get"},
                std::vector<std::string>{"plugin.storage.get"}};
  // Built from served.sdk, so it must stay declared after served.
  SessionStore store{served.sdk};

  // Starts List and answers the index read with ids.
  std::future<Result<std::vector<Session>>> List(const std::vector<std::string>& ids,
                                                 const Context& ctx = Background()) {
    // The context is copied into the task, since the argument may be a temporary that is gone
    // before the task ends. The task also uses this object, so the Store has to outlive the
    // returned future.
    auto listed = Async([this, ctx] { return store.List(ctx, ""); });
    // Taking the index read here leaves just the session reads in the queue for Reads to collect.
    Envelope idx = served.host.Next();
    EXPECT_EQ(Param(idx, "namespace"), "session-index");
    json::Array arr;
    for (const auto& id : ids) arr.emplace_back(id);
    served.host.Respond(
        idx, json::Object{{"found", true},
                          {"entry", json::Object{{"value", json::Object{{"ids", arr}}}}}});
    return listed;
  }

  // The next n session reads, keyed by the id they ask for.
  std::map<std::string, Envelope> Reads(size_t n) {
    // Concurrent reads can arrive in any order, so they are looked up by id rather than by
    // position.
    std::map<std::string, Envelope> reads;
    for (size_t i = 0; i < n; ++i) {
      Envelope e = served.host.Next();
      EXPECT_EQ(Param(e, "namespace"), "sessions");
      reads[Param(e, "key")] = e;
    }
    // A record asked for twice would share one map entry and make the size fall short of n.
    EXPECT_EQ(reads.size(), n);
    return reads;
  }

  // Sends one of the four outcomes for a read that is still waiting. The found record carries the
  // given id, so the listing can be checked by id alone.
  void Answer(const Envelope& read, const std::string& id, Stored how) {
    switch (how) {
      case Stored::kFound: {
        Session s;
        s.ID = id;
        s.ChainID = "chain-" + id;
        served.host.Respond(
            read,
            json::Object{{"found", true}, {"entry", json::Object{{"value", J(json::Encode(s))}}}});
        return;
      }
      case Stored::kMissing:
        served.host.Respond(read, json::Object{{"found", false}});
        return;
      case Stored::kHostError:
        served.host.RespondError(read, "E", id + " failed");
        return;
      case Stored::kUndecodable:
        // The reply is well formed and says found, but its value is a number where a session
        // object is expected, so the failure arises in decoding and not in the host's answer.
        served.host.Respond(read,
                            json::Object{{"found", true}, {"entry", json::Object{{"value", 7}}}});
        return;
    }
  }

  // Params that are not an object give an empty string, which then fails the caller's comparison
  // instead of throwing.
  static std::string Param(const Envelope& e, const char* key) {
    json::Value p = e.Params.ToValue();
    return p.is_object() ? std::string(json::StringAt(p.get_object(), key)) : "";
  }
};

std::string IDs(const std::vector<Session>& sessions) {
  std::string out;
  for (const auto& s : sessions) out += (out.empty() ? "" : ",") + s.ID;
  return out;
}

// Each case lists its records in index order together with the host's answer for each. The
// expected text is what reading them one by one would give, up to the first failure.
TEST(SessionStoreList, ReadsConcurrentlyButAnswersAsReadInIndexOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Stored>> index;  // answered last to first
    std::string want;                                   // ids, or "error: <message>"
  } cases[] = {
      {"all found", {{"a", Stored::kFound}, {"b", Stored::kFound}, {"c", Stored::kFound}}, "a,b,c"},
      {"missing records are skipped",
       {{"a", Stored::kMissing},
        {"b", Stored::kFound},
        {"c", Stored::kMissing},
        {"d", Stored::kFound}},
       "b,d"},
      {"the first failure in index order wins",
       {{"a", Stored::kFound},
        {"b", Stored::kHostError},
        {"c", Stored::kMissing},
        {"d", Stored::kHostError}},
       "error: E: b failed"},
      {"an undecodable record fails like a host error",
       {{"a", Stored::kMissing}, {"b", Stored::kUndecodable}, {"c", Stored::kHostError}},
       "error: json: cannot unmarshal number into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store st;
    std::vector<std::string> ids;
    for (const auto& [id, how] : c.index) ids.push_back(id);
    auto listed = st.List(ids);
    // Every read is under way before any is answered.
    auto reads = st.Reads(ids.size());
    // Answering from last to first makes arrival order the reverse of index order. In the third
    // case d's error arrives before b's, yet the result must be "E: b failed".
    for (auto it = c.index.rbegin(); it != c.index.rend(); ++it) {
      st.Answer(reads.at(it->first), it->first, it->second);
    }
    auto got = listed.get();
    EXPECT_EQ(got ? IDs(*got) : "error: " + got.error().message(), c.want);
  }
}

TEST(SessionStoreList, ReadsSixteenAtATimeAndKeepsIndexOrder) {
  Store st;
  std::vector<std::string> ids;
  // The ids run from s100 to s139 and have equal width, so the sorted order of the map in Reads is
  // also index order and can be compared with a slice of ids.
  for (int i = 0; i < 40; ++i) ids.push_back("s" + std::to_string(100 + i));
  auto listed = st.List(ids);
  // Each answer lets one more read start: batches of 16, 16 and 8, each
  // answered newest first.
  size_t next = 0;
  // The slices start at 0, 16 and 32, so the last one holds s132 to s139.
  for (size_t batch : {16u, 16u, 8u}) {
    auto reads = st.Reads(batch);
    std::vector<std::string> want(ids.begin() + static_cast<ptrdiff_t>(next),
                                  ids.begin() + static_cast<ptrdiff_t>(next + batch));
    std::vector<std::string> got;
    for (const auto& [id, e] : reads) got.push_back(id);
    EXPECT_EQ(got, want);
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
      st.Answer(it->second, it->first, Stored::kFound);
    }
    next += batch;
  }
  auto got = listed.get();
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> order;
  for (const auto& s : *got) order.push_back(s.ID);
  EXPECT_EQ(order, ids);
}

// The read of a is never answered, so List can end only through the cancel. The record already
// received for b must not come back as a partial list.
TEST(SessionStoreList, EndsWithTheRequestContext) {
  Store st;
  auto [ctx, cancel] = WithCancel(Background());
  auto listed = st.List({"a", "b"}, ctx);
  auto reads = st.Reads(2);
  st.Answer(reads.at("b"), "b", Stored::kFound);
  cancel();
  auto got = listed.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().message();
}

}  // namespace
}  // namespace dovrin::bridge
