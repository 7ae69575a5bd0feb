#include "cli/id_prefix.h"

#include <gtest/gtest.h>

namespace dovrin::cli {
namespace {

const std::vector<std::string> kSessions = {
    "a8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a10",
    "a8f0d13b-77aa-4c1e-8e0d-9b6c5a4f3e21",
    "a8f0d19c-1111-4c1e-8e0d-9b6c5a4f3e22",
    "c4bd0e2a-5e9f-4b8c-a1d2-7f3e6c5b4a39",
    "short",
    "shorter",
};

TEST(IdPrefixTest, MatchIdPrefix) {
  struct Case {
    std::string typed;
    std::string want;  // the id chosen; empty: an error
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"a889", kSessions[0], ""},
           {"c", kSessions[3], ""},
           {kSessions[1], kSessions[1], ""},
           // An id equal to what is typed wins over the longer ones it starts.
           {"short", "short", ""},
           {"shorte", "shorter", ""},
           {"a8", "",
            "session \"a8\" is ambiguous: it starts 3 sessions (a8891c2e, a8f0d13b, a8f0d19c); "
            "type more of it"},
           // Candidates are shown as far as it takes to tell them apart.
           {"a8f0d1", "",
            "session \"a8f0d1\" is ambiguous: it starts 2 sessions (a8f0d13b, a8f0d19c); "
            "type more of it"},
           {"zz", "", "unknown session \"zz\""},
           {"A889", "", "unknown session \"A889\""},
           {"", "", "unknown session \"\""},
           {kSessions[0] + "x", "", "unknown session \"" + kSessions[0] + "x\""},
       }) {
    auto got = MatchIdPrefix(c.typed, kSessions, "session");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().message(), c.error) << c.typed;
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.typed;
    }
  }
  // Ids that share a long start are shown long enough to differ.
  auto close = MatchIdPrefix("a", {"aaaaaaaaaaaa1", "aaaaaaaaaaaa2"}, "chain");
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(),
            "chain \"a\" is ambiguous: it starts 2 chains (aaaaaaaaaaaa1, aaaaaaaaaaaa2); "
            "type more of it");
}

TEST(IdPrefixTest, IsFullIdAndShortId) {
  EXPECT_TRUE(IsFullId(kSessions[0]));
  EXPECT_TRUE(IsFullId("A8891C2E-0B7E-4F0A-9D51-3C2B8E1F4A10"));
  for (const std::string s :
       {"a8891c2e", "a8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a1", "a8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a100",
        "a8891c2e00b7e-4f0a-9d51-3c2b8e1f4a10", "g8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a10", ""}) {
    EXPECT_FALSE(IsFullId(s)) << s;
  }
  EXPECT_EQ(ShortId(kSessions[0]), "a8891c2e");
  EXPECT_EQ(ShortId("c1"), "c1");
}

}  // namespace
}  // namespace dovrin::cli
