/*
 * Checks how chain and node records are read from the host's JSON and written again for a client.
 * CheckPassThrough decodes a case's host text into a fresh record and compares the re-encoded text
 * exactly, so key order, dropped keys and escaping all count. The table tests run it for Chain and
 * Node; the others fill a Chain by hand or feed input that decoding must refuse.
 */
#include "protocol/chain.h"

#include <gtest/gtest.h>

namespace dovrin::protocol {
namespace {

// What the host sends, and what a client then receives.
struct Case {
  const char* name;
  std::string host;
  std::string client;
};

template <class T>
void CheckPassThrough(const Case& c) {
  SCOPED_TRACE(c.name);
  T rec;
  Status st = json::DecodeText(c.host, rec);
  // A failed assert returns from this helper only, so the caller's loop still runs the remaining
  // cases.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(json::Encode(rec), c.client);
}

TEST(ChainRecord, FromHostToClient) {
  const Case cases[] = {
      {"optional keys missing", R"({"id":"c1","status":"active"})",
       R"({"id":"c1","is_main":false,"status":"active"})"},
      {"optional keys null",
       R"({"id":"c1","parent_chain_id":null,"is_main":true,"status":"active","purpose":null,)"
       R"("created_at":null,"updated_at":null})",
       R"({"id":"c1","is_main":true,"status":"active"})"},
      {"everything, any key case, unknown keys ignored",
       R"({"ID":"c2","Parent_Chain_ID":"c1","is_main":false,"STATUS":"closed","owner":"x",)"
       R"("purpose":"fix <tests> & more","created_at":"2026-01-02T03:04:05.123456789Z",)"
       R"("updated_at":"2026-01-02T03:04:06.500Z"})",
       R"({"id":"c2","parent_chain_id":"c1","is_main":false,"status":"closed",)"
       R"("purpose":"fix \u003ctests\u003e \u0026 more","created_at":"2026-01-02T03:04:05.123456789Z",)"
       R"("updated_at":"2026-01-02T03:04:06.5Z"})"},
      {"present but empty parent is kept", R"({"id":"c3","parent_chain_id":"","status":""})",
       R"({"id":"c3","parent_chain_id":"","is_main":false,"status":""})"},
  };
  for (const auto& c : cases) CheckPassThrough<Chain>(c);
}

// These three keys are absent from the pass-through results above, where their fields keep their
// defaults.
TEST(ChainRecord, AnnotationsWrittenOnlyWhenSet) {
  Chain c;
  c.ID = "c1";
  c.Status = "active";
  c.Depth = 2;
  c.SessionID = "s1";
  c.InCurrentCWD = true;
  EXPECT_EQ(json::Encode(c),
            R"({"id":"c1","is_main":false,"status":"active","depth":2,"session_id":"s1",)"
            R"("in_current_cwd":true})");
}

TEST(ChainRecord, BadTimestampIsAnError) {
  Chain c;
  EXPECT_FALSE(json::DecodeText(R"({"id":"c1","created_at":"yesterday"})", c));
}

// The sequence 9007199254740993 is 2^53 + 1, which a double cannot hold, so it survives only if
// integers are never read through one. Keys inside content and metadata come back sorted.
TEST(NodeRecord, FromHostToClient) {
  const Case cases[] = {
      {"empty node keeps its required keys", "{}",
       R"({"id":"","chain_id":"","sequence":0,"node_type":"","role":""})"},
      {"zero values left out, parent node id dropped",
       R"({"id":"n1","chain_id":"c1","sequence":3,"seq":0,"node_type":"message","role":"user",)"
       R"("content":{},"metadata":null,"importance_score":0,"is_compressed":false,)"
       R"("compressed_by":"","created_at":"","parent_node_id":"n0"})",
       R"({"id":"n1","chain_id":"c1","sequence":3,"node_type":"message","role":"user"})"},
      {"everything",
       R"({"id":"n2","chain_id":"c1","sequence":9007199254740993,"seq":4,"node_type":"tool",)"
       R"("role":"assistant","content":{"text":"a<b","n":1,"b":[true]},"metadata":{"z":0.5,"a":{}},)"
       R"("importance_score":0.75,"is_compressed":true,"compressed_by":"n9",)"
       R"("created_at":"2026-01-02T03:04:05.1+02:00"})",
       R"({"id":"n2","chain_id":"c1","sequence":9007199254740993,"seq":4,"node_type":"tool",)"
       R"("role":"assistant","content":{"b":[true],"n":1,"text":"a\u003cb"},)"
       R"("metadata":{"a":{},"z":0.5},"importance_score":0.75,"is_compressed":true,)"
       R"("compressed_by":"n9","created_at":"2026-01-02T03:04:05.1+02:00"})"},
  };
  for (const auto& c : cases) CheckPassThrough<Node>(c);
}

TEST(NodeRecord, ContentMustBeAnObject) {
  Node n;
  EXPECT_FALSE(json::DecodeText(R"({"content":"text"})", n));
}

}  // namespace
}  // namespace dovrin::protocol
