// The chat's pure parts: how a conversation is shown, the nearest command to
// a mistyped one, and where the history of a directory is kept.
#include <gtest/gtest.h>

#include "cli/chat.h"
#include "cli/conversation_view.h"
#include "cli/line_editor.h"

namespace dovrin::cli {
namespace {

// Bad JSON is reported with its text and then stands in as an empty object. EXPECT is used because
// gtest's ASSERT macros return without a value, which a function returning an object cannot do.
json::Object Obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object{};
}

protocol::Node MakeNode(std::string role, std::string type, std::string_view content) {
  protocol::Node n;
  n.ChainID = "c1";
  n.Role = std::move(role);
  n.NodeType = std::move(type);
  n.Content = Obj(content);
  return n;
}

// The second argument is the directory that paths are shortened against: under "/w", "/w/a.txt"
// reads "a.txt" while "/elsewhere/b" stays whole. A chain id is cut after eight characters, so
// "c4bd0e2a-1234-5678" becomes "c4bd0e2a…" and "short" is left alone. A call_id does not appear,
// and content holding nothing else reads "call".
TEST(ConversationView, ToolCallsReadAsOneLine) {
  struct Case {
    std::string content, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"tool":"delegate","call_id":"x","chain_id":"c4bd0e2a-1234-5678"})",
            "delegate → chain c4bd0e2a…"},
           {R"({"tool":"delegate","chain_id":"short"})", "delegate → chain short"},
           {R"({"tool":"list_attachments","call_id":"x","files":["/w/a.txt","/elsewhere/b"]})",
            "list_attachments → a.txt, /elsewhere/b"},
           {R"({"tool":"list_attachments","files":[]})", "list_attachments → no files"},
           {R"({"name":"grep","arguments":{"pattern":"TODO","max":3}})",
            "grep → pattern=TODO, max=3"},
           {R"({"text":"grep"})", "grep"},
           {R"({"call_id":"only"})", "call"},
       }) {
    EXPECT_EQ(ToolCallSummary(Obj(c.content), "/w"), c.want) << c.content;
  }
  std::string long_value(300, 'x');
  std::string clipped = ToolCallSummary(Obj(R"({"tool":"t","q":")" + long_value + "\"}"), "/w");
  // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes; the limit
  // below counts bytes too.
  EXPECT_EQ(clipped.substr(clipped.size() - 3), "…");
  EXPECT_LT(clipped.size(), 200u);
}

TEST(ConversationView, TurnsAndNodesAsAConversation) {
  // One view serves the whole test because it carries the turn number and the last message sent
  // from call to call, so the order of these checks matters.
  ConversationView v("/w", false);
  EXPECT_EQ(v.Prompt(), "[1] you › ");
  // Later lines of a message line up under its first: "[1] you › " is ten columns wide, so
  // "please" gets ten spaces. Counting bytes would give twelve, as "›" takes three.
  EXPECT_EQ(v.UserTurn("fix it\nplease", {"a.txt"}, false),
            "[1] you › fix it\n          please\n    + a.txt\n");
  // The host's note of the message sent is not repeated; other user nodes are.
  EXPECT_EQ(v.Node(MakeNode("user", "perception", R"({"text":"fix it\nplease"})")), "");
  EXPECT_EQ(v.Node(MakeNode("user", "message", R"({"text":"from elsewhere"})")),
            "    user › from elsewhere\n");
  struct Case {
    protocol::Node node;
    std::string want;
  };
  // Messages get "›" after the speaker, while thinking and tool calls get "·" after their own
  // label. Another type is named after the speaker, with its text if it has some, so "marker" with
  // empty content ends without a colon.
  for (const auto& c : std::vector<Case>{
           {MakeNode("assistant", "thinking", R"({"text":"hmm"})"), "    thinking · hmm\n"},
           {MakeNode("assistant", "tool_call", R"({"tool":"delegate","chain_id":"c2"})"),
            "    tool · delegate → chain c2\n"},
           {MakeNode("assistant", "message", R"({"text":"done\nall of it"})"),
            "    agent › done\n            all of it\n"},
           {MakeNode("system", "message", R"({"text":"note"})"), "    system › note\n"},
           {MakeNode("assistant", "tool_result", R"({"text":"3 hits"})"),
            "    agent · tool_result: 3 hits\n"},
           {MakeNode("assistant", "marker", "{}"), "    agent · marker\n"},
       }) {
    EXPECT_EQ(v.Node(c.node), c.want) << c.node.NodeType;
  }
  // Turns are numbered one after the other; a terminal that echoed the line
  // gets only the attachments.
  EXPECT_EQ(v.Prompt(), "[2] you › ");
  // An echoed turn with no attachments prints nothing yet still uses up number 2, which is why the
  // next one is 3. Asking for the prompt does not advance the count.
  EXPECT_EQ(v.UserTurn("again", {}, true), "");
  EXPECT_EQ(v.UserTurn("third", {}, false), "[3] you › third\n");
}

TEST(ConversationView, ColourOnlyWhenAsked) {
  ConversationView plain("/w", false), colour("/w", true);
  auto node = MakeNode("assistant", "message", R"({"text":"hi"})");
  EXPECT_EQ(plain.Node(node).find('\033'), std::string::npos);
  EXPECT_EQ(plain.Failure("bad"), "bad\n");
  std::string painted = colour.Node(node);
  // The reset comes straight after the label, so the message text keeps the terminal's own colour.
  EXPECT_NE(painted.find("\033[1;32magent ›\033[0m"), std::string::npos) << painted;
  EXPECT_NE(colour.Prompt().find("\033[1;36myou ›\033[0m"), std::string::npos);
  EXPECT_EQ(colour.Failure("bad"), "\033[31mbad\033[0m\n");
}

// A suggestion comes from close spelling, as with "/stpo", or from being the one command that
// starts with what was typed, as with "/re". An empty string means there is nothing to suggest.
TEST(ChatCommands, NearestCommandToAMistypedOne) {
  struct Case {
    std::string typed, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/atach", "/attach"},
           {"/sesions", "/sessions"},
           {"/stpo", "/stop"},
           {"/mod", "/model"},   // the only command it starts
           {"/re", "/resume"},
           {"/xyzzyq", ""},
           {"/s", ""},  // starts several, near none
       }) {
    EXPECT_EQ(NearestChatCommand(c.typed), c.want) << c.typed;
  }
  EXPECT_EQ(ChatCommands().front().name, "/help");
}

TEST(LineEditor, HistoryFileIsPerDirectoryUnderTheStateDirectory) {
  std::string a = HistoryFile("/src/app", "/state", "/home/me");
  EXPECT_EQ(a.rfind("/state/dovrin-code/history/", 0), 0u) << a;
  // The file name is 16 characters whatever the directory, and the same directory must give the
  // same name again or its earlier history would not be found.
  EXPECT_EQ(a.size(), std::string("/state/dovrin-code/history/").size() + 16);
  EXPECT_EQ(HistoryFile("/src/app", "/state", "/home/me"), a);
  EXPECT_NE(HistoryFile("/src/other", "/state", "/home/me"), a);
  std::string home = HistoryFile("/src/app", nullptr, "/home/me");
  EXPECT_EQ(home.rfind("/home/me/.local/state/dovrin-code/history/", 0), 0u) << home;
  // A relative XDG_STATE_HOME is ignored, as the convention says.
  EXPECT_EQ(HistoryFile("/src/app", "rel", "/home/me"), home);
  // With neither a state directory nor a home there is nowhere to keep history, and the empty path
  // says so.
  EXPECT_EQ(HistoryFile("/src/app", nullptr, ""), "");
}

}  // namespace
}  // namespace dovrin::cli
