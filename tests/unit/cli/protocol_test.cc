// The client against the protocol: every method has a sub-command, and each
// method's answer and each pushed event, as the bridge writes them, are read
// through their records into the readable form.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/args.h"
#include "cli/format.h"
#include "kit/json_text.h"

namespace dovrin::cli {
namespace {

using testkit::J;

// Each sub-command names its method in its help.
TEST(Subcommands, EveryProtocolMethodHasOne) {
  // Asking for help gives a parse result with text in p.out and no invocation, so the list of
  // sub-commands can be read here without a socket or a bridge.
  Parsed p = ParseArgs({"--help"}, Environment{"/", ""});
  ASSERT_FALSE(p.invocation.has_value());
  // Walks the protocol's own list, so a method added there fails this test until help names it.
  for (std::string_view method : protocol::kMethods) {
    // The method is searched for with its quotes and brackets because some names begin others:
    // ("chain.nodes") does not occur in ("chain.nodes.page"), while the bare name would, and a
    // missing sub-command for the shorter method would go unnoticed. The method name is printed on
    // failure and the loop goes on, so one run names each method that help leaves out.
    EXPECT_NE(p.out.find("(\"" + std::string(method) + "\")"), std::string::npos) << method;
  }
}

// One row of the table below: a method, the JSON text a bridge would answer it with, and the whole
// text the client must print. The method decides how the JSON is read, so similar records can lead
// to different output: a session inside the answer to session.resume gives four labelled lines, in
// session.list a table row.
struct AnswerCase {
  // Must be spelled as in protocol::kMethods, since the coverage test compares these names with
  // that list.
  const char* method;
  // Kept as text and parsed only when the test runs. Members may be left out or null, and the rows
  // rely on the difference showing: a null "providers" in hello prints "unavailable", a model
  // purpose with only current_model_id 9 prints "#9", and one with neither an id nor a model
  // prints "-". A time in the year 1 stands for no time: applications.close has such a started_at
  // and prints no "started" line, while applications.open prints its own without the fraction of a
  // second.
  std::string answer;
  // The exact output, column padding and final newline included. Blank cells at the end of a row
  // leave no spaces behind: the "eyes" model is neither enabled nor selected, so its row ends at
  // the yes under VISION. A column is as wide as its widest cell or heading plus two spaces, so a
  // longer value in one row shifts the expected text of the others.
  std::string want;
};

// Lists of records are short tables, single records a few lines; the values
// cover optional members both present and left out.
const AnswerCase kAnswers[] =
    {
        {"ping", R"x({"ok":true,"version":4})x", "ok (protocol 4)\n"},
        {"chain.resume", R"x({"ok":true})x", "ok\n"},
        {"daemon.shutdown", R"x({"ok":true})x", "host shutdown scheduled\n"},
        {"workspace.context",
         R"x({"cwd":"/w","project_root":"/w","instruction_files":[{"path":"AGENTS.md","size_bytes":9000,"included_bytes":8192,"truncated":true},{"path":"sub/CLAUDE.md","size_bytes":10,"included_bytes":10}],"instruction_bytes":8202,"instructions_truncated":true,"instruction_fingerprint":"0123456789abcdef"})x",
         "cwd:           /w\n"
         "project root:  /w\n"
         "instructions:  AGENTS.md (cut), sub/CLAUDE.md (8202 bytes, truncated)\n"
         "fingerprint:   0123456789abcdef\n"},
        {"session.list",
         R"x([{"id":"s1","chain_id":"c1","cwd":"/w","title":"w · fix the build","routing_key":"dovrin-code:session:s1","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T04:05:06.5Z","last_message_at":"0001-01-01T00:00:00Z"}])x",
         "ID  TITLE              CHAIN  UPDATED              CWD\n"
         "s1  w · fix the build  c1     2026-01-02 04:05:06  /w\n"},
        {"hello",
         R"x({"version":4,"plugin_id":"dovrin-code","cwd":"/w","workspace_context":{"cwd":"/w","project_root":"/w","instruction_files":[{"path":"AGENTS.md","size_bytes":9000,"included_bytes":8192,"truncated":true},{"path":"sub/CLAUDE.md","size_bytes":10,"included_bytes":10}],"instruction_bytes":8202,"instructions_truncated":true,"instruction_fingerprint":"0123456789abcdef"},"sessions":[{"id":"s1","chain_id":"c1","cwd":"/w","title":"w · fix the build","routing_key":"dovrin-code:session:s1","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T04:05:06.5Z","last_message_at":"0001-01-01T00:00:00Z"}],"chains":[{"id":"main","is_main":true,"status":"active","purpose":"Main conversation"},{"id":"c1","parent_chain_id":"main","is_main":false,"status":"active","purpose":"Dovrin Code session for /w\nmore","created_at":"2026-01-02T03:04:05Z","session_id":"s1","in_current_cwd":true},{"id":"c2","parent_chain_id":"c1","is_main":false,"status":"closed","depth":1,"session_id":"s1"}],"models":[{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true}],"model_purposes":[{"purpose":"brain_thinking","label":"Brain","description":"d","current_model_id":1,"current_model":{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true}},{"purpose":"tool_multimodal","label":"Vision","description":"d","requires_vision":true,"current_model_id":9},{"purpose":"context_compression","label":"Compression","description":"d"}],"providers":null,"current_model":{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true}})x",
         "dovrin-code (protocol 4)\n"
         "cwd:            /w\n"
         "project root:   /w\n"
         "instructions:   AGENTS.md (cut), sub/CLAUDE.md (8202 bytes, truncated)\n"
         "current model:  Coder (#1)\n"
         "models:         1\n"
         "providers:      unavailable\n"
         "\n"
         "sessions:\n"
         "ID  TITLE              CHAIN  UPDATED              CWD\n"
         "s1  w · fix the build  c1     2026-01-02 04:05:06  /w\n"
         "\n"
         "chains:\n"
         "ID    STATUS  MAIN  SESSION  HERE  PURPOSE\n"
         "main  active  main                 Main conversation\n"
         "c1    active        s1       *     Dovrin Code session for /w\n"
         "  c2  closed        s1\n"},
        {"session.resume",
         R"x({"session":{"id":"s1","chain_id":"c1","cwd":"/w","title":"w · fix the build","routing_key":"dovrin-code:session:s1","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T04:05:06.5Z","last_message_at":"0001-01-01T00:00:00Z"},"chain_id":"c2"})x",
         "session  s1\n"
         "title    w · fix the build\n"
         "chain    c2\n"
         "cwd      /w\n"},
        {"session.create",
         R"x({"id":"s1","chain_id":"c1","cwd":"/w","title":"w · new session","routing_key":"dovrin-code:session:s1","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z","last_message_at":"0001-01-01T00:00:00Z"})x",
         "session  s1\n"
         "title    w · new session\n"
         "chain    c1\n"
         "cwd      /w\n"},
        {"message.send",
         R"x({"session":{"id":"s1","chain_id":"c1","cwd":"/w","title":"w · fix the build","routing_key":"dovrin-code:session:s1","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T04:05:06.5Z","last_message_at":"0001-01-01T00:00:00Z"},"chain_id":"c1"})x",
         "session  s1\n"
         "title    w · fix the build\n"
         "chain    c1\n"
         "cwd      /w\n"},
        {"chain.list",
         R"x([{"id":"main","is_main":true,"status":"active","purpose":"Main conversation"},{"id":"c1","parent_chain_id":"main","is_main":false,"status":"active","purpose":"Dovrin Code session for /w\nmore","created_at":"2026-01-02T03:04:05Z","session_id":"s1","in_current_cwd":true},{"id":"c2","parent_chain_id":"c1","is_main":false,"status":"closed","depth":1,"session_id":"s1"}])x",
         "ID    STATUS  MAIN  SESSION  HERE  PURPOSE\n"
         "main  active  main                 Main conversation\n"
         "c1    active        s1       *     Dovrin Code session for /w\n"
         "  c2  closed        s1\n"},
        {"chain.stop", R"x({"stopped_chain_ids":["c2","c1"]})x", "stopped: c2 c1\n"},
        {"chain.nodes",
         R"x([{"id":"n1","chain_id":"c1","sequence":1,"node_type":"message","role":"user","content":{"text":"fix it\nplease"}},{"id":"n2","chain_id":"c1","sequence":2,"node_type":"tool_call","role":"assistant","content":{"tool":"grep","args":{"q":"a","n":3}},"importance_score":0.5,"is_compressed":false,"parent_node_id":"n1"},{"id":"n3","chain_id":"c1","sequence":3,"node_type":"thinking","role":"assistant","compressed_by":""}])x",
         "#1 user › fix it\n"
         "          please\n"
         "#2 tool · grep → q=a, n=3\n"
         "#3 thinking ·\n"},
        {"chain.nodes.page",
         R"x({"nodes":[{"id":"n2","chain_id":"c1","sequence":2,"node_type":"tool_call","role":"assistant","content":{"tool":"grep","args":{"q":"a","n":3}},"importance_score":0.5,"is_compressed":false,"parent_node_id":"n1"},{"id":"n3","chain_id":"c1","sequence":3,"node_type":"thinking","role":"assistant","compressed_by":""}],"reached_start":false})x",
         "#2 tool · grep → q=a, n=3\n"
         "#3 thinking ·\n"
         "(older nodes before #2)\n"},
        {"model.list",
         R"x({"current_model":{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true},"model_purposes":[{"purpose":"brain_thinking","label":"Brain","description":"d","current_model_id":1,"current_model":{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true}},{"purpose":"tool_multimodal","label":"Vision","description":"d","requires_vision":true,"current_model_id":9},{"purpose":"context_compression","label":"Compression","description":"d"}],"models":[{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true},{"id":2,"channel_id":1,"channel_name":"local","protocol":"openai","model_key":"eyes","supports_tools":false,"supports_vision":true,"supports_streaming":true,"enabled":false,"selected":false}]})x",
         "current model (brain_thinking): Coder (#1)\n"
         "\n"
         "models:\n"
         "ID  NAME   MODEL  CHANNEL  PROTOCOL  TOOLS  VISION  ENABLED  SELECTED\n"
         "1   Coder  coder  local    openai    yes            yes      *\n"
         "2   eyes          local    openai           yes\n"
         "\n"
         "purposes:\n"
         "PURPOSE              LABEL        MODEL       VISION\n"
         "brain_thinking       Brain        Coder (#1)\n"
         "tool_multimodal      Vision       #9          yes\n"
         "context_compression  Compression  -\n"},
        {"model.select",
         R"x({"purpose":"tool_multimodal","model":{"id":2,"channel_id":1,"channel_name":"local","protocol":"openai","model_key":"eyes","supports_tools":false,"supports_vision":true,"supports_streaming":true,"enabled":false,"selected":false}})x",
         "tool_multimodal uses eyes (#2)\n"},
        {"provider.list",
         R"x([{"id":1,"name":"local","provider":"local","type":"openai compatible","protocol":"openai","api_base":"http://127.0.0.1:11434/v1","credential_configured":true,"model_count":2,"enabled":true,"auto_health_enabled":true,"health_state":"healthy"},{"id":2,"name":"other","type":"anthropic message","protocol":"anthropic","api_base":"https://a/v1","credential_configured":false,"model_count":0,"enabled":false,"auto_health_enabled":true}])x",
         "ID  NAME   TYPE               API BASE                   MODELS  ENABLED  KEY  HEALTH\n"
         "1   local  openai compatible  http://127.0.0.1:11434/v1  2       yes      set  healthy\n"
         "2   other  anthropic message  https://a/v1               0\n"},
        {"provider.add",
         R"x({"id":2,"channel_id":1,"channel_name":"local","protocol":"openai","model_key":"eyes","supports_tools":false,"supports_vision":true,"supports_streaming":true,"enabled":false,"selected":false})x",
         "ID  NAME  MODEL  CHANNEL  PROTOCOL  TOOLS  VISION  ENABLED  SELECTED\n"
         "2   eyes         local    openai           yes\n"},
        {"provider.update",
         R"x({"id":2,"name":"other","type":"anthropic message","protocol":"anthropic","api_base":"https://a/v1","credential_configured":false,"model_count":0,"enabled":false,"auto_health_enabled":true})x",
         "ID  NAME   TYPE               API BASE      MODELS  ENABLED  KEY  HEALTH\n"
         "2   other  anthropic message  https://a/v1  0\n"},
        {"provider.sync",
         R"x([{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true},{"id":2,"channel_id":1,"channel_name":"local","protocol":"openai","model_key":"eyes","supports_tools":false,"supports_vision":true,"supports_streaming":true,"enabled":false,"selected":false}])x",
         "ID  NAME   MODEL  CHANNEL  PROTOCOL  TOOLS  VISION  ENABLED  SELECTED\n"
         "1   Coder  coder  local    openai    yes            yes      *\n"
         "2   eyes          local    openai           yes\n"},
        {"config.schema",
         R"x({"modules":[{"module":"dovrin-code","title":"Dovrin Code","fields":[{"key":"api_token","type":"string","title":"API token","required":false,"secret":true,"default":null,"value":"s3cret"},{"key":"history_limit","type":"number","title":"History limit","required":true,"secret":false,"default":500,"value":200,"minimum":1}]},{"module":"core","fields":null}]})x",
         "dovrin-code — Dovrin Code\n"
         "  KEY              TYPE    VALUE     DEFAULT  TITLE\n"
         "  api_token        string  (secret)           API token\n"
         "  history_limit *  number  200       500      History limit\n"
         "\n"
         "core\n"},
        {"config.update", R"x({"key":"obj","value":{"a":[true,null],"z":1}})x",
         "obj = {\"a\":[true,null],\"z\":1}\n"},
        {"auth.token.status",
         R"x({"configured":true,"required":true,"token_preview":"abcd...wxyz","token":"abcdwxyz","bind_host":"0.0.0.0","source":"config","persist_available":true})x",
         "configured: yes\n"
         "required:   yes\n"
         "persist:    yes\n"
         "source:     config\n"
         "bind host:  0.0.0.0\n"
         "preview:    abcd...wxyz\n"
         "token:      abcdwxyz\n"},
        {"auth.token.regenerate",
         R"x({"ok":true,"token":"newtoken","token_preview":"new...ken","configured":true,"required":true,"persisted":false,"source":"regenerated"})x",
         "new token: newtoken\n"
         "persisted: no\n"
         "source:    regenerated\n"},
        {"plugins.list",
         R"x([{"id":"dovrin-code","name":"Dovrin Code","type":"platform","mode":"process","runtime_io":true,"status":"running","is_enabled":true,"version":"1.2.0"},{"id":"notes","name":"Notes","type":"tool","runtime_io":false,"status":"error","is_enabled":false,"error_msg":"crashed at start\nand more"}])x",
         "ID           NAME         TYPE      STATUS   ENABLED  VERSION  ERROR\n"
         "dovrin-code  Dovrin Code  platform  running  yes      1.2.0\n"
         "notes        Notes        tool      error                      crashed at start\n"},
        {"plugins.enable", R"x({"status":"enabled","id":"notes"})x", "plugin notes: enabled\n"},
        {"plugins.disable", R"x({"status":"disabled","id":"notes"})x", "plugin notes: disabled\n"},
        {"plugins.reload", R"x({"status":"reloaded","id":"notes"})x", "plugin notes: reloaded\n"},
        {"skills.list",
         R"x([{"name":"code-review","description":"Reviews a change","loaded_at":"2026-01-02T03:04:05Z","source":"devhost","status":"loaded","version":"1.0.0","is_active":true,"disable_model_invocation":false,"user_invocable":true},{"name":"broken","loaded_at":"0001-01-01T00:00:00Z","status":"error","load_error":"bad manifest","is_active":false,"disable_model_invocation":false,"user_invocable":false}])x",
         "NAME         ACTIVE  STATUS                SOURCE   VERSION  DESCRIPTION\n"
         "code-review  yes     loaded                devhost  1.0.0    Reviews a change\n"
         "broken               error (bad manifest)\n"},
        {"skills.activate",
         R"x({"status":"activated","name":"code-review","chain_id":"c1","routing_key":"k"})x",
         "skill code-review: activated (routing key k), chain c1\n"},
        {"skills.deactivate", R"x({"status":"deactivated","name":"code-review"})x",
         "skill code-review: deactivated\n"},
        {"applications.list",
         R"x([{"id":"scratchpad","name":"Scratchpad","version":"1.0.0","description":"A shared scratch buffer","runtime":"process","source":"builtin","is_enabled":true,"open_instances":[{"application_id":"scratchpad","instance":1,"instance_id":"scratchpad#1","chain_id":"c1","status":"running","started_at":"2026-01-02T03:04:05Z","last_used_at":"2026-01-02T03:04:05Z"}]}])x",
         "ID          NAME        VERSION  RUNTIME  ENABLED  OPEN  DESCRIPTION\n"
         "scratchpad  Scratchpad  1.0.0    process  yes      1     A shared scratch buffer\n"},
        {"applications.install", R"x({"id":"scratchpad","name":"Scratchpad","is_enabled":false})x",
         "ID          NAME        VERSION  RUNTIME  ENABLED  OPEN  DESCRIPTION\n"
         "scratchpad  Scratchpad\n"},
        {"applications.open",
         R"x({"application_id":"scratchpad","instance":2,"instance_id":"scratchpad#2","chain_id":"c1","status":"running","tools":["read","write"],"pid":4242,"started_at":"2026-01-02T03:04:05.25Z","last_used_at":"0001-01-01T00:00:00Z"})x",
         "instance scratchpad#2 of scratchpad (#2): running\n"
         "chain:   c1\n"
         "pid:     4242\n"
         "tools:   read, write\n"
         "started: 2026-01-02 03:04:05\n"},
        {"applications.close",
         R"x({"application_id":"scratchpad","instance":2,"instance_id":"scratchpad#2","chain_id":"","status":"closed","started_at":"0001-01-01T00:00:00Z","last_used_at":"0001-01-01T00:00:00Z"})x",
         "instance scratchpad#2 of scratchpad (#2): closed\n"},
};

// Runs each row through FormatResult and compares the whole text. The rows also settle which of
// two values wins: session.resume carries chain c1 inside its session and c2 beside it, and the
// outer c2 is printed. In chain lists the indent comes from "depth", not from having a parent: c1
// has a parent but no depth and stays at the margin, c2 has depth 1 and moves in by two spaces.
TEST(Answers, EachMethodsAnswerIsShownFromItsRecord) {
  // Text with line breaks is treated according to its place. In a table only the first line is
  // kept, so "Dovrin Code session for /w" loses the "more" below it; in a conversation the rest
  // follows, indented under the first character, so "please" stands 10 columns in, the width of
  // "#1 user › ".
  for (const auto& c : kAnswers) {
    // J parses the text first, so spacing in the JSON plays no part, only members and values. For
    // config.schema that means the api_token value in the answer must come out as "(secret)", its
    // null default as a blank, and a required key with a star. chain.nodes.page adds a line about
    // older nodes when reached_start is false, naming the first node it did get, here #2.
    EXPECT_EQ(FormatResult(c.method, J(c.answer)), c.want) << c.method;
  }
}

// Keeps the table above in step with the protocol: a method without a row fails, and so does a row
// whose method the protocol does not list.
TEST(Answers, EveryProtocolMethodIsCovered) {
  std::set<std::string> covered;
  // A set takes a repeated method once, so a method may have several rows without upsetting the
  // comparison.
  for (const auto& c : kAnswers) covered.insert(c.method);
  // Copies the names into std::string so that both sides have the same type and order, whatever
  // order the protocol lists them in.
  const std::set<std::string> methods(protocol::kMethods.begin(), protocol::kMethods.end());
  // Comparing whole sets finds differences in both directions; searching one in the other would
  // find only half of them.
  EXPECT_EQ(covered, methods);
}

// A value without the shape of the method's record is shown as JSON rather
// than as an empty or partial table.
TEST(Answers, AnswersOfAnotherShapeAreShownAsJSON) {
  // Each answer is valid JSON that misses what its method's reader needs: an object where
  // session.list wants an array, an object with "nodes" where chain.nodes wants the bare array, a
  // list holding a number where chain.nodes.page wants an object, or a ping answer without "ok".
  // An empty object or array counts as well, as skills.list with {} and model.list with [] show,
  // so a wrong kind of answer can't pass for an empty list.
  const struct {
    const char* method;
    // Has to be written without spaces between tokens, because the expected text is built from
    // this same string and the output is written anew from the parsed value: {"version": 4} with a
    // space would come back without it and fail the comparison.
    const char* answer;
  } cases[] = {
      {"ping", R"({"version":4})"},
      {"hello", "null"},
      {"session.list", R"({"id":"s1"})"},
      {"chain.nodes", R"({"nodes":[]})"},
      {"chain.nodes.page", R"([1])"},
      {"model.list", "[]"},
      {"provider.list", "7"},
      {"config.schema", R"("schema")"},
      {"skills.list", "{}"},
      {"applications.open", R"(["x"])"},
  };
  for (const auto& c : cases) {
    // The fallback is the answer on one line with a newline after it, so for hello with null the
    // user sees the word null. Nothing is said about the odd shape in the output itself.
    EXPECT_EQ(FormatResult(c.method, J(c.answer)), std::string(c.answer) + "\n") << c.method;
  }
}

// Events take the same path as answers but through FormatEvent, which gets the event's name and
// its data rather than a method and a result. Their lines carry more than an answer would, as
// nothing before them tells what they belong to: a node line begins with its chain, [c1], and then
// goes on just as chain.nodes would print it.
TEST(Answers, EventsAreShownFromTheirRecords) {
  const struct {
    // Event names differ from method names even where the record is the same: model.selected
    // carries what model.select answers, and its line is the same "uses" sentence after "model
    // selected: ".
    const char* event;
    // Only the event's "data" member, not the envelope with "event" around it; the name is passed
    // on its own.
    std::string data;
    // One line per event, newline included. session.updated stands in the table twice: with a
    // record it gives a sentence with id, title and chain, and with the plain string "s1" it falls
    // back to the event's name followed by the data as JSON, quotes kept.
    std::string want;
  } cases[] = {
      {"node.appended",
       R"x({"id":"n2","chain_id":"c1","sequence":2,"node_type":"tool_call","role":"assistant","content":{"tool":"grep","args":{"q":"a","n":3}},"importance_score":0.5,"is_compressed":false,"parent_node_id":"n1"})x",
       "[c1] #2 tool · grep → q=a, n=3\n"},
      {"session.updated",
       R"x({"id":"s1","chain_id":"c1","cwd":"/w","title":"w · fix the build","routing_key":"dovrin-code:session:s1","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T04:05:06.5Z","last_message_at":"0001-01-01T00:00:00Z"})x",
       "session s1 updated: \"w · fix the build\" (chain c1)\n"},
      {"model.selected",
       R"x({"purpose":"brain_thinking","model":{"id":1,"channel_id":1,"channel_name":"local","provider":"local","protocol":"openai","model_id":"coder","upstream_model_id":"coder","model_key":"coder","display_name":"Coder","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true,"selected":true}})x",
       "model selected: brain_thinking uses Coder (#1)\n"},
      {"session.updated", R"x("s1")x", "session.updated \"s1\"\n"},
  };
  for (const auto& c : cases) {
    // Unlike the fallback for answers, the one for events puts the name before the JSON, since
    // several kinds arrive on one connection and the data alone would not tell them apart.
    EXPECT_EQ(FormatEvent(c.event, J(c.data)), c.want) << c.event;
  }
}

}  // namespace
}  // namespace dovrin::cli
