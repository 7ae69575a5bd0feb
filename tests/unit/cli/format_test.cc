/*
 * Checks the text the CLI prints for errors, nodes, events and method results, and how its tables
 * share out a limited width. Most tests write the host's JSON as a literal, parse it with J, pass
 * it to a formatter and compare the result with exact text. Listings whose full layout is not the
 * point are checked by substring or line by line. The later tests feed the same input at several
 * widths, first with no limit and then narrower, to show which cells give way and by how much. No
 * state passes from one test to the next.
 */
#include "cli/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/format_util.h"
#include "kit/json_text.h"
#include "support/text.h"

namespace dovrin::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testkit::J;

// A leading code is dropped when it is in capitals, as NOT_FOUND is; digits and underscores may be
// part of it. What follows its colon is then printed after the bridge's code.
TEST(FormatTest, RPCErrorIsCodeColonMessage) {
  EXPECT_EQ(FormatRPCError({"request_failed", "chain id is required"}),
            "request_failed: chain id is required");
  EXPECT_EQ(FormatRPCError({"method_not_found", "unknown method "}),
            "method_not_found: unknown method ");
  // With an empty code the message stands alone, without a leading colon.
  EXPECT_EQ(FormatRPCError({"", "no code"}), "no code");
  // One code: the host's own, when it leads the message, gives way to the bridge's.
  EXPECT_EQ(FormatRPCError({"request_failed", "NOT_FOUND: chain \"x\" not found"}),
            "request_failed: chain \"x\" not found");
  EXPECT_EQ(FormatRPCError({"request_failed", "INVALID_ARGUMENT2: bad"}), "request_failed: bad");
  // These must survive whole: mixed case, a lone capital letter and a code further into the text
  // do not count as a leading code. The control API route also stays here, since dropping it is
  // left to ExplainRPCError.
  for (const char* kept : {"dovrin API GET /api/x: 500", "json: cannot unmarshal", "A: b",
                           "Not_Found: x", "text: NOT_FOUND: y"}) {
    EXPECT_EQ(FormatRPCError({"request_failed", kept}), std::string("request_failed: ") + kept);
  }
}

// ExplainRPCError rewrites a failure using the request that caused it, so each case carries the
// method and its params as well as the host's message.
TEST(FormatTest, ExplainedFailuresSayWhatToDo) {
  const json::Value none;
  struct Case {
    std::string name, message, method, params;
    bool verbose;
    std::string want;
  };
  // A route is cut out up to its colon wherever it stands in the message, and a fixed reason fills
  // in when nothing is left after it. The last three cases share one host message: a session_id in
  // the params makes it an unknown session, while a chain_id makes it a chain without a session,
  // with an extra clause for chain.stop. Names in the advice, such as "thinkin" or "s9", come from
  // the params, as the host's message lacks them.
  for (const auto& c : std::vector<Case>{
           {"control API route dropped", "dovrin API PUT /api/config/x: value out of range",
            "config.update", "{}", false, "request_failed: value out of range"},
           {"and kept with --verbose", "dovrin API PUT /api/config/x: value out of range",
            "config.update", "{}", true,
            "request_failed: dovrin API PUT /api/config/x: value out of range"},
           {"inside a wrap", "resume chain: dovrin API POST /api/chains/c1/resume: gone",
            "chain.resume", "{}", false, "request_failed: resume chain: gone"},
           {"no reason left", "dovrin API GET /api/llm/models: ", "model.list", "{}", false,
            "request_failed: the host's control API refused it"},
           {"other wording kept", "chain id is required", "chain.nodes", "{}", false,
            "request_failed: chain id is required"},
           {"purposes listed", "unsupported model purpose", "model.select",
            R"({"purpose":"thinkin","model_id":3})", false,
            "request_failed: unsupported model purpose \"thinkin\"; the purposes are: "
            "brain_thinking, tool_multimodal, context_compression, importance_assessment, "
            "memory_narrative, memory_generator, memory_episode_extractor, "
            "memory_cognition_extractor, recall_memory_summary, auto_recall_query, "
            "auto_recall_refine, memory_cognition_dedup, memory_step_experience_extractor, "
            "memory_task_experience_summarizer, memory_operation_detail_learner, "
            "tool_param_validator, default"},
           {"unknown session named", "no Dovrin Code session owns the selected chain",
            "session.resume", R"({"session_id":"s9","cwd":"/w"})", false,
            "request_failed: unknown session \"s9\" (\"dovrin-code-cli sessions\" lists them)"},
           {"unowned chain stopped", "no Dovrin Code session owns the selected chain", "chain.stop",
            R"({"chain_id":"c7","cwd":"/w"})", false,
            "request_failed: chain \"c7\" belongs to no session; only a session's chains can be "
            "stopped from here (\"dovrin-code-cli chains\" shows each chain's session)"},
           {"unowned chain resumed", "no Dovrin Code session owns the selected chain",
            "session.resume", R"({"chain_id":"c7"})", false,
            "request_failed: chain \"c7\" belongs to no session (\"dovrin-code-cli chains\" "
            "shows each chain's session)"},
       }) {
    EXPECT_EQ(ExplainRPCError({"request_failed", c.message}, c.method, J(c.params), c.verbose),
              c.want)
        << c.name;
  }
  // Null params and a method with no special wording must still give the plain code and message.
  EXPECT_EQ(ExplainRPCError({"request_failed", "boom"}, "ping", none, false),
            "request_failed: boom");
}

TEST(FormatTest, NodeContentText) {
  // Longer than the limit for JSON content, so the cut shows. The opening {"data":" takes 9
  // characters, 190 x's follow and "…" makes 200; the closing quote and brace are lost.
  std::string long_text(300, 'x');
  struct Case {
    std::string name, node, want;
  };
  for (const auto& c : std::vector<Case>{
           {"text member", R"({"content":{"text":"hello","x":1}})", "hello"},
           {"no text: JSON in received order", R"({"content":{"tool":"grep","args":{"q":"a"}}})",
            R"({"tool":"grep","args":{"q":"a"}})"},
           {"text that is not a string", R"({"content":{"text":5}})", R"({"text":5})"},
           {"empty content", R"({"content":{}})", ""},
           {"no content", R"({"role":"user"})", ""},
           {"long JSON is cut", R"({"content":{"data":")" + long_text + R"("}})",
            R"({"data":")" + std::string(190, 'x') + "…"},
       }) {
    EXPECT_EQ(NodeContentText(J(c.node)), c.want) << c.name;
  }
}

// The role assistant prints as "agent", and a message leaves out its node type, while other nodes
// show it after "·".
TEST(FormatTest, NodeLineShowsSequenceRoleTypeAndIndentedText) {
  // The second line is indented by 11 spaces, the width of "#3 agent › ", so it starts under
  // "one". The indent counts characters: "›" is one column but three bytes.
  EXPECT_EQ(FormatNode(J(R"({"sequence":3,"role":"assistant","node_type":"message",)"
                         R"("content":{"text":"one\ntwo"}})")),
            "#3 agent › one\n           two\n");
  EXPECT_EQ(FormatNode(J(R"({"sequence":4,"role":"tool","node_type":"result"})")),
            "#4 tool · result\n");
  // An event puts its chain in brackets before the node line, because nodes of several chains can
  // arrive mixed together.
  EXPECT_EQ(FormatEvent("node.appended", J(R"({"chain_id":"c9","sequence":1,"role":"user",)"
                                           R"("node_type":"message","content":{"text":"hi"}})")),
            "[c9] #1 user › hi\n");
  // Tool calls read as in the chat; chain ids are cut to their first characters.
  EXPECT_EQ(
      FormatEvent(
          "node.appended",
          J(R"({"chain_id":"c4bd0e2a-5e9f-4b8c-a1d2-7f3e6c5b4a39","sequence":7,)"
            R"("role":"assistant","node_type":"tool_call",)"
            R"("content":{"tool":"delegate","chain_id":"d00d0000-1111-4000-8000-0000000000aa"}})")),
      "[c4bd0e2a] #7 tool · delegate → chain d00d0000…\n");
}

// A result must be printed even when its method is unknown or its shape is not the expected one.
// Keys keep their received order, so "b" stays ahead of "a".
TEST(FormatTest, UnexpectedShapesFallBackToJSON) {
  EXPECT_EQ(FormatResult("no.such.method", J(R"({"b":1,"a":2})")), "{\"b\":1,\"a\":2}\n");
  EXPECT_EQ(FormatResult("chain.list", J(R"("surprise")")), "\"surprise\"\n");
  EXPECT_EQ(FormatResult("hello", J("[1,2]")), "[1,2]\n");
  EXPECT_EQ(FormatEvent("custom.event", J(R"({"k":"v"})")), "custom.event {\"k\":\"v\"}\n");
}

TEST(FormatTest, ChainListShowsNestingOwnerAndCurrentDirectory) {
  std::string out = FormatResult(
      "chain.list",
      J(R"([{"id":"main","is_main":true,"status":"active"},)"
        R"({"id":"c1","status":"active","session_id":"s1","in_current_cwd":true,"purpose":"Dovrin Code session\nmore"},)"
        R"({"id":"c2","parent_chain_id":"c1","status":"closed","depth":1,"session_id":"s1"}])"));
  std::vector<std::string> lines;
  // Collects lines up to each newline. A last line without one would be left out, so the count
  // below also checks that the output ends in a newline.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  // One header and three chains. The count has to hold before lines are indexed, so a mismatch
  // ends the test here.
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_THAT(lines[0], HasSubstr("STATUS"));
  EXPECT_THAT(lines[1], HasSubstr("main"));
  EXPECT_THAT(lines[2], HasSubstr("*"));
  EXPECT_THAT(lines[2], HasSubstr("Dovrin Code session"));
  // A purpose may span lines, but a row shows just its first; otherwise one chain would break the
  // table into extra rows.
  EXPECT_THAT(lines[2], Not(HasSubstr("more")));
  // rfind with position 0 matches at the start alone, so this tests for a prefix: two spaces for
  // depth 1, then the id.
  EXPECT_EQ(lines[3].rfind("  c2", 0), 0u) << "a child chain is indented: " << lines[3];
  // A null list and an empty one read the same to the user.
  EXPECT_EQ(FormatResult("chain.list", J("null")), "no chains\n");
  EXPECT_EQ(FormatResult("chain.list", J("[]")), "no chains\n");
}

// The closing line depends on reached_start, not on how many nodes came. When older nodes remain
// it names the first sequence shown, here 5. Null nodes count as an empty page.
TEST(FormatTest, NodesPageSaysWhetherOlderNodesRemain) {
  EXPECT_EQ(FormatResult("chain.nodes.page",
                         J(R"({"nodes":[{"sequence":5,"role":"user","node_type":"message"}],)"
                           R"("reached_start":false})")),
            "#5 user ›\n(older nodes before #5)\n");
  EXPECT_EQ(FormatResult("chain.nodes.page", J(R"({"nodes":null,"reached_start":true})")),
            "no nodes\n(start of chain)\n");
}

// The secret flag hides the value behind "(secret)". The second field, with the flag false, proves
// that ordinary values are still printed.
TEST(FormatTest, SecretConfigValuesAreNotShown) {
  std::string out = FormatResult(
      "config.schema",
      J(R"({"modules":[{"module":"dovrin-code","title":"Bridge","fields":[)"
        R"({"key":"api_token","type":"string","secret":true,"value":"s3cret","default":null},)"
        R"({"key":"history_limit","type":"number","secret":false,"value":500,"default":500}]}]})"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_THAT(out, HasSubstr("(secret)"));
  EXPECT_THAT(out, HasSubstr("history_limit"));
  EXPECT_THAT(out, HasSubstr("500"));
}

// Cells of wide characters line up by the columns they take, and are cut
// to the column's width.
TEST(FormatTest, TablesMeasureWideCharactersInColumns) {
  // Each name is 6 bytes and 2 characters but 4 columns wide, so padding by bytes or by characters
  // would misalign the rows.
  const std::string name = "\xe5\x90\x8d\xe5\x89\x8d";  // 名前: 4 columns
  const std::string cjk = "\xe4\xb8\xad\xe6\x96\x87";   // 中文: 4 columns
  fmtutil::Table t({"NAME", "TITLE", "END"});
  t.Flexible(1);
  t.Add({name, cjk + cjk + cjk + cjk + cjk, "x"});
  t.Add({"ab", "plain", "y"});
  // Width 0 means no limit. The columns take 4, 20 and 3 with two gaps of 2, 31 in all; at 19 the
  // 12 columns too many all come out of the title, 20 to 8.
  EXPECT_EQ(t.Render(0, 0),
            "NAME  TITLE                 END\n" +
            name + "  " + cjk + cjk + cjk + cjk + cjk + "  x\n"
            "ab    plain                 y\n");
  // At 19 columns the title gives way to its floor of 8: three wide
  // characters and "…" take 7, and the column is padded to 8.
  EXPECT_EQ(t.Render(0, 19),
            "NAME  TITLE     END\n" +
            name + "  " + cjk + "\xe4\xb8\xad…   x\n"
            "ab    plain     y\n");
}

}  // namespace
}  // namespace dovrin::cli

namespace dovrin::cli {
namespace {

// Returns the lines of text without their newlines. Text after the last newline is dropped, so
// "a\nb" gives just "a", and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Runs both listings through the same widths. Their ids are full length, so that shortening them
// is tested along with cutting.
TEST(FormatTest, TablesFitTheWidthWithShortIds) {
  const json::Value sessions = J(
      R"([{"id":"a8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a10","chain_id":"c4bd0e2a-5e9f-4b8c-a1d2-7f3e6c5b4a39",)"
      R"("cwd":"/home/developer/projects/payments-service/backend/api","title":"payments · fix )"
      R"(the flaky retry test in the ledger","updated_at":"2027-01-02T10:11:12Z"},)"
      R"({"id":"5e551011-aaaa-4000-8000-000000000001","chain_id":"77777777-cccc-4000-8000-000000000003",)"
      R"("cwd":"/srv/x","title":"short","updated_at":"2027-01-02T09:00:00Z"}])");
  const json::Value chains = J(
      R"([{"id":"c4bd0e2a-5e9f-4b8c-a1d2-7f3e6c5b4a39","status":"active","session_id":)"
      R"("a8891c2e-0b7e-4f0a-9d51-3c2b8e1f4a10","in_current_cwd":true,"purpose":"Dovrin Code )"
      R"(session for /home/developer/projects/payments-service/backend/api"},)"
      R"({"id":"d00d0000-5e9f-4b8c-a1d2-7f3e6c5b4a39","status":"closed","depth":1,"purpose":"helper"}])");
  struct Case {
    size_t width;
    bool cut;  // whether anything must give way at this width
  };
  for (const auto& [method, result] :
       {std::pair{"session.list", sessions}, std::pair{"chain.list", chains}}) {
    // Rendered without a width, this is the reference: a table that fits must equal it exactly,
    // and a cut one must differ.
    const std::string natural = FormatResult(method, result);
    // At 120 the session list is still too wide: two short ids of 8, a path of 53 and a title of
    // 49 make 118 before any gaps. The chain list has one long column and fits.
    for (const Case c :
         {Case{60, true}, Case{120, std::string(method) == "session.list"}, Case{220, false}}) {
      const std::string out = FormatResult(method, result, c.width);
      SCOPED_TRACE(std::string(method) + " at " + std::to_string(c.width) + ":\n" + out);
      const auto lines = SplitLines(out);
      ASSERT_EQ(lines.size(), 3u);
      // Counted in characters, since "…" and "·" take several bytes each and a byte count would
      // make a fitting line look too long.
      for (const auto& l : lines) EXPECT_LE(RuneCount(l), c.width) << l;
      if (c.cut) {
        EXPECT_NE(out, natural);
        EXPECT_THAT(out, HasSubstr("…"));
      } else {
        EXPECT_EQ(out, natural);
      }
      // Ids appear by their first 8 characters, never whole.
      EXPECT_THAT(out, Not(HasSubstr("a8891c2e-")));
      EXPECT_THAT(out, Not(HasSubstr("c4bd0e2a-")));
      EXPECT_THAT(out, HasSubstr("c4bd0e2a"));
    }
  }
  // A path gives way at its start, where it says least; a title at its end.
  const auto narrow = SplitLines(FormatResult("session.list", sessions, 60));
  EXPECT_THAT(narrow[1], HasSubstr("…kend/api")) << narrow[1];
  // The path also holds "payments", but its cut above has removed that part, so this match comes
  // from the start of the title.
  EXPECT_THAT(narrow[1], HasSubstr("paymen")) << narrow[1];
  EXPECT_EQ(narrow[1].rfind("a8891c2e  ", 0), 0u) << narrow[1];
  // The child chain stays indented under its parent.
  EXPECT_EQ(SplitLines(FormatResult("chain.list", chains, 60))[2].rfind("  d00d0000", 0), 0u);
}

// The natural width is 10 + 30 + 18 and two gaps of 2, 62 in all. The first column is not flexible
// and keeps its 10 at every width.
TEST(FormatTest, TableColumnsGiveWayWidestFirstDownToTheirFloor) {
  fmtutil::Table t({"A", "LONGHEADER", "C"});
  t.Flexible(1);
  t.Flexible(2, fmtutil::Table::Cut::kFront);
  t.Add({"fixed-cell", std::string(30, 'x'), "/a/b/c/d/e/f/g/h/i"});
  struct Case {
    size_t width;
    std::string row;
  };
  // At 50, the 12 columns too many come from the widest, 30 to 18. At 40, both flexible columns
  // stand at 18 after that and share the other 10, ending at 13 each. At 10, they stop at 10, the
  // length of LONGHEADER, and at 8, which leaves a line of 32.
  for (const auto& c : std::vector<Case>{
           {0, "fixed-cell  " + std::string(30, 'x') + "  /a/b/c/d/e/f/g/h/i"},
           {62, "fixed-cell  " + std::string(30, 'x') + "  /a/b/c/d/e/f/g/h/i"},
           {50, "fixed-cell  " + std::string(17, 'x') + "…  /a/b/c/d/e/f/g/h/i"},
           {40, "fixed-cell  " + std::string(12, 'x') + "…  …/d/e/f/g/h/i"},
           // Down to the floors (the header, at least 8): the line stays longer.
           {10, "fixed-cell  " + std::string(9, 'x') + "…  …f/g/h/i"},
       }) {
    const auto lines = SplitLines(t.Render(0, c.width));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.row) << c.width;
  }
}

}  // namespace
}  // namespace dovrin::cli
