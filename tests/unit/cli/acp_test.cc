// The acp adapter's translations: JSON-RPC lines read and written, prompts
// turned into bridge messages, timeline nodes into session updates.
#include <gtest/gtest.h>

#include "cli/acp_content.h"
#include "cli/acp_rpc.h"
#include "kit/json_text.h"

namespace dovrin::cli::acp {
namespace {

using testkit::J;

// ReadMessage fills either error or message, and a refused line still yields the id to answer
// under. That id is taken in before the version is judged: {"id":4,"method":"x"} fails for its
// missing jsonrpc yet is answered with 4. Where no usable id exists, as with "{", a batch, a bare
// 7 or an id that is an object, the answer carries null.
TEST(AcpRpc, MalformedLinesGetTheStandardErrorNamingTheMember) {
  const struct {
    const char* line;
    int code;
    const char* message;
    const char* id;  // the id answered, as JSON
  } cases[] = {
      {"{", kParseError, "parse error: ", "null"},
      {"[1]", kInvalidRequest, "batches are not supported: send one object", "null"},
      {"7", kInvalidRequest, "a message must be a JSON object", "null"},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})", kInvalidRequest,
       "\"id\" must be a string, a number or null", "null"},
      {R"({"id":4,"method":"x"})", kInvalidRequest, "\"jsonrpc\" must be \"2.0\"", "4"},
      {R"({"jsonrpc":"1.0","id":"a","method":"x"})", kInvalidRequest, "\"jsonrpc\" must be \"2.0\"",
       "\"a\""},
      {R"({"jsonrpc":"2.0","id":5})", kInvalidRequest, "\"method\" is required", "5"},
      {R"({"jsonrpc":"2.0","id":5,"method":3})", kInvalidRequest,
       "\"method\" must be a non-empty string", "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"x","params":"p"})", kInvalidRequest,
       "\"params\" must be an object or an array", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Incoming in = ReadMessage(c.line);
    ASSERT_TRUE(in.error.has_value());
    EXPECT_FALSE(in.message.has_value());
    EXPECT_EQ(in.error->code, c.code);
    // rfind from position 0 matches only at the start, so this is a prefix test. The "parse error:
    // " row needs it, since the parser's own wording follows that text.
    EXPECT_EQ(in.error->message.rfind(c.message, 0), 0u) << in.error->message;
    EXPECT_EQ(json::Encode(in.id), c.id);
  }
}

// The presence of members decides the kind: a method with an id is a request, a method without one
// is a notification, and a result with an id is neither.
TEST(AcpRpc, RequestsNotificationsAndResponsesAreToldApart) {
  Incoming req =
      ReadMessage(R"({"jsonrpc":"2.0","id":"r1","method":"session/new","params":{"cwd":"/w"}})");
  ASSERT_TRUE(req.message.has_value());
  EXPECT_TRUE(req.message->IsRequest());
  EXPECT_EQ(json::Encode(req.message->params), R"({"cwd":"/w"})");

  // There is no id member at all here, which is a different case from an id that is null.
  Incoming note = ReadMessage(R"({"jsonrpc":"2.0","method":"session/cancel","params":{}})");
  ASSERT_TRUE(note.message.has_value());
  EXPECT_TRUE(note.message->IsNotification());

  // An id of null is still an id: the request is answered.
  Incoming null_id = ReadMessage(R"({"jsonrpc":"2.0","id":null,"method":"x"})");
  ASSERT_TRUE(null_id.message.has_value());
  EXPECT_TRUE(null_id.message->IsRequest());

  // An answer arrives as a message, not as an error, so a reader has to ask both predicates before
  // treating a line as something to run.
  Incoming answer = ReadMessage(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(answer.message.has_value());
  EXPECT_FALSE(answer.message->IsRequest());
  EXPECT_FALSE(answer.message->IsNotification());
}

// Whole lines are compared, so member order and escaping count as well as values. The id keeps its
// JSON type: "a" stays quoted and 12 stays a bare number.
TEST(AcpRpc, LinesWrittenCarryTheIdAsItCame) {
  EXPECT_EQ(ResultLine(J(R"("a")"), json::Object{{"stopReason", "end_turn"}}),
            R"({"id":"a","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
  // A null result is still written as a member; without it the line would hold neither result nor
  // error and would not be a valid JSON-RPC response.
  EXPECT_EQ(ResultLine(J("12"), nullptr), R"({"id":12,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(
      ErrorLine(nullptr, {kParseError, "bad <json>"}),
      R"({"error":{"code":-32700,"message":"bad \u003cjson\u003e"},"id":null,"jsonrpc":"2.0"})");
  // A notification has no id member, which tells the receiver not to answer it.
  EXPECT_EQ(NotificationLine("session/update", json::Object{{"sessionId", "s"}}),
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s"}})");
}

// The reader keeps its first fault through later reads. In {"sessionId":1,"prompt":"x"} both
// members have the wrong type, but only sessionId is reported.
TEST(AcpRpc, ParamsReaderNamesTheFirstFault) {
  const struct {
    const char* params;
    const char* want;  // "" for none
  } cases[] = {
      {R"({"sessionId":"s","prompt":[]})", ""},
      {"null", "params are required"},
      {"[1]", "params must be an object"},
      {R"({"prompt":[]})", "params.sessionId is required"},
      {R"({"sessionId":"","prompt":[]})", "params.sessionId must not be empty"},
      {R"({"sessionId":1,"prompt":"x"})", "params.sessionId must be a string"},
      {R"({"sessionId":"s","prompt":{}})", "params.prompt must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    json::Value v = J(c.params);
    ParamsReader p(v);
    // The order of these two calls decides which fault is named. Their return values are not
    // needed, because a caller may read everything first and check error() once at the end.
    p.String("sessionId", true);
    p.Array("prompt", true);
    if (*c.want == '\0') {
      // The streamed part is evaluated only when the expectation fails, so the empty optional is
      // not dereferenced on the good path.
      EXPECT_FALSE(p.error().has_value()) << p.error()->message;
    } else {
      ASSERT_TRUE(p.error().has_value());
      EXPECT_EQ(p.error()->code, kInvalidParams);
      EXPECT_EQ(p.error()->message, c.want);
    }
  }
}

// Text pieces are joined by a blank line, while local file links leave the text and become
// attachments in block order. The fence is at least three backticks and one longer than the
// longest run inside: a text of four is wrapped in five. A newline is added before the closing
// fence only if the text does not end in one, so "x\n" gains no empty line.
TEST(AcpContent, PromptsBecomeTextAndAttachments) {
  const struct {
    const char* name;
    const char* blocks;
    const char* text;
    std::vector<std::string> attachments;
  } cases[] = {
      {"text blocks joined",
       R"([{"type":"text","text":"one"},{"type":"text","text":"two"}])",
       "one\n\ntwo",
       {}},
      {"file links attached, escapes decoded",
       R"([{"type":"text","text":"see"},{"type":"resource_link","name":"a","uri":"file:///w/my%20file.txt"},{"type":"resource_link","name":"b","uri":"file://localhost/w/b.cc"}])",
       "see",
       {"/w/my file.txt", "/w/b.cc"}},
      {"other links named in the text",
       R"([{"type":"resource_link","name":"docs","uri":"https://example.com/x"}])",
       "[link] docs: https://example.com/x",
       {}},
      {"embedded text fenced under its uri",
       R"([{"type":"resource","resource":{"uri":"file:///w/a.md","text":"x\n"}}])",
       "file:///w/a.md\n```\nx\n```",
       {}},
      {"a fence longer than any run inside",
       R"([{"type":"resource","resource":{"uri":"u","text":"````"}}])",
       "u\n`````\n````\n`````",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = J(c.blocks);
    auto msg = PromptToMessage(v.get_array());
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->text, c.text);
    EXPECT_EQ(msg->attachments, c.attachments);
  }
}

// Positions count from zero, and one bad block refuses the whole prompt: a good text block
// followed by an image fails at params.prompt[1] and yields no partial message.
TEST(AcpContent, PromptBlocksWithoutTextAreRefusedByPosition) {
  const struct {
    const char* blocks;
    const char* want;
  } cases[] = {
      {R"(["x"])", "params.prompt[0] must be an object"},
      {R"([{"type":"text","text":"a"},{"type":"image","data":"","mimeType":"image/png"}])",
       "params.prompt[1]: content of type \"image\" is not supported"},
      {R"([{"text":"a"}])", "params.prompt[0].type is required"},
      {R"([{"type":"text"}])", "params.prompt[0].text must be a string"},
      {R"([{"type":"resource_link","name":"a"}])", "params.prompt[0].uri is required"},
      {R"([{"type":"resource","resource":{"uri":"u","blob":"AA=="}}])",
       "params.prompt[0].resource carries no text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    json::Value v = J(c.blocks);
    auto msg = PromptToMessage(v.get_array());
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().message().rfind(c.want, 0), 0u) << msg.error().message();
  }
}

// An empty result means the URI names no file on this machine, either because of another scheme or
// because of a host other than localhost or none.
TEST(AcpContent, FilePathsOfURIs) {
  EXPECT_EQ(FilePathOfURI("file:///a/b"), "/a/b");
  // The query and fragment are cut off, and the three escapes decode to the three UTF-8 bytes of
  // one character.
  EXPECT_EQ(FilePathOfURI("file:///a/%E2%82%AC?x#y"), "/a/\xE2\x82\xAC");
  // An escape that is not two hex digits is kept as written instead of failing the whole path.
  EXPECT_EQ(FilePathOfURI("file:///a/%zz"), "/a/%zz");
  EXPECT_EQ(FilePathOfURI("file://otherhost/a"), "");
  EXPECT_EQ(FilePathOfURI("https://x/a"), "");
  // And back: what FileURIOfPath writes reads as the same path.
  for (std::string path : {"/a/b.txt", "/w/my file (2).md", "/w/\xE2\x82\xAC%#?"}) {
    // The last path holds %, # and ? themselves. Left unescaped, # and ? would be read as the
    // start of a fragment or query and the path would come back shortened.
    EXPECT_EQ(FilePathOfURI(FileURIOfPath(path)), path) << FileURIOfPath(path);
  }
  // The round trip cannot show which form was written, so the text is pinned here: slashes stay
  // and a space becomes %20.
  EXPECT_EQ(FileURIOfPath("/w/a b"), "file:///w/a%20b");
}

// EXPECT is used because ASSERT returns without a value and so does not compile in a function that
// returns a Node. After a failed decode the test goes on with whatever n holds.
protocol::Node NodeOf(const char* json) {
  protocol::Node n;
  EXPECT_TRUE(json::Decode(J(json), n));
  return n;
}

TEST(AcpContent, NodesReadAsSessionUpdates) {
  const struct {
    const char* node;
    const char* want;  // the updates as JSON, "[]" for none
  } cases[] = {
      // The user's words, not the workspace context sent with them.
      {R"({"id":"n1","chain_id":"c","sequence":1,"node_type":"perception","role":"user","content":{"text":"fix it\n[attached file] /w/a","content":"[User request]\nfix it...","content_parts":[{"type":"text","text":"fix it"},{"type":"file","file_path":"/w/a"}]}})",
       R"([{"content":{"text":"fix it","type":"text"},"sessionUpdate":"user_message_chunk"}])"},
      // Attached files follow as links.
      {R"({"id":"n1b","chain_id":"c","sequence":1,"node_type":"perception","role":"user","content":{"content_parts":[{"type":"text","text":"see"}],"raw_data":{"downloaded_files":[{"path":"/w/a b.txt","name":"a b.txt"},{"path":"rel"}]}}})",
       R"([{"content":{"text":"see","type":"text"},"sessionUpdate":"user_message_chunk"},{"content":{"name":"a b.txt","type":"resource_link","uri":"file:///w/a%20b.txt"},"sessionUpdate":"user_message_chunk"}])"},
      {R"({"id":"n2","chain_id":"c","sequence":2,"node_type":"thinking","role":"assistant","content":{"text":"hmm"}})",
       R"([{"content":{"text":"hmm","type":"text"},"sessionUpdate":"agent_thought_chunk"}])"},
      {R"({"id":"n3","chain_id":"c","sequence":3,"node_type":"tool_call","role":"assistant","content":{"tool":"grep","call_id":"k1"}})",
       R"([{"kind":"other","rawInput":{"call_id":"k1","tool":"grep"},"sessionUpdate":"tool_call","status":"completed","title":"grep","toolCallId":"k1"}])"},
      {R"({"id":"n4","chain_id":"c","sequence":4,"node_type":"tool_result","role":"tool","content":{"call_id":"k1","text":"3 hits"}})",
       R"([{"content":[{"content":{"text":"3 hits","type":"text"},"type":"content"}],"rawOutput":{"call_id":"k1","text":"3 hits"},"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"k1"}])"},
      {R"({"id":"n5","chain_id":"c","sequence":5,"node_type":"message","role":"assistant","content":{"text":"done"}})",
       R"([{"content":{"text":"done","type":"text"},"sessionUpdate":"agent_message_chunk"}])"},
      {R"({"id":"n6","chain_id":"c","sequence":6,"node_type":"message","role":"assistant"})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    json::Array got;
    // Before C++23 the temporary node is destroyed before the loop body first runs, so the updates
    // must own their data and not point into the node.
    for (auto& u : NodeUpdates(NodeOf(c.node))) got.push_back(std::move(u));
    EXPECT_EQ(json::Encode(json::Value(got)), c.want);
  }
}

// A whole child chain shows as one tool call, because the id is built from the chain and not the
// node: chain k gives chain:k for all three nodes. The flag picks between opening the call, with
// title and kind, and updating it.
TEST(AcpContent, ChildChainsAreOneToolCallEach) {
  protocol::Node first = NodeOf(
      R"({"id":"a","chain_id":"k","sequence":1,"node_type":"message","role":"assistant","content":{"text":"started"}})");
  // The opening update is in_progress even though this node is an assistant message, the same kind
  // that completes the call further down; the flag takes precedence.
  EXPECT_EQ(
      json::Encode(json::Value(ChildChainUpdate(first, true))),
      R"({"content":[{"content":{"text":"started","type":"text"},"type":"content"}],"kind":"think","sessionUpdate":"tool_call","status":"in_progress","title":"child chain k","toolCallId":"chain:k"})");
  // A node without content shows its node type as text. The update has no status member, so the
  // call stays as it was.
  protocol::Node later =
      NodeOf(R"({"id":"b","chain_id":"k","sequence":2,"node_type":"observation","role":"tool"})");
  EXPECT_EQ(
      json::Encode(json::Value(ChildChainUpdate(later, false))),
      R"({"content":[{"content":{"text":"observation","type":"text"},"type":"content"}],"sessionUpdate":"tool_call_update","toolCallId":"chain:k"})");
  protocol::Node done = NodeOf(
      R"({"id":"c","chain_id":"k","sequence":3,"node_type":"message","role":"assistant","content":{"text":"Finished"}})");
  EXPECT_EQ(
      json::Encode(json::Value(ChildChainUpdate(done, false))),
      R"({"content":[{"content":{"text":"Finished","type":"text"},"type":"content"}],"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"chain:k"})");
}

// The assistant role alone is not enough, since thinking and tool_call nodes carry it too while
// the turn is still running. These nodes hold only the two members that are judged.
TEST(AcpContent, OnlyAnAssistantMessageMayEndATurn) {
  EXPECT_TRUE(IsAssistantMessage(NodeOf(R"({"node_type":"message","role":"assistant"})")));
  EXPECT_FALSE(IsAssistantMessage(NodeOf(R"({"node_type":"thinking","role":"assistant"})")));
  EXPECT_FALSE(IsAssistantMessage(NodeOf(R"({"node_type":"tool_call","role":"assistant"})")));
  EXPECT_FALSE(IsAssistantMessage(NodeOf(R"({"node_type":"perception","role":"user"})")));
}

}  // namespace
}  // namespace dovrin::cli::acp
