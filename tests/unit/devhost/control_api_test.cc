/*
 * Drives the control API by handing requests straight to its handler and comparing status and
 * body, with an in-memory store behind it. ApiFixture ties store, token and API together, and the
 * tests build their own so that they don't share data. Within one test the requests do share it,
 * and many table rows depend on what earlier rows created, enabled or deleted. The last test takes
 * the router alone and checks how paths and query strings are matched and decoded.
 */
#include "devhost/control_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "devhost/router.h"
#include "kit/temp_dir.h"

namespace dovrin::devhost {
namespace {

// The API is given pointers to the store and the token. Members are built in the order they are
// declared and destroyed in reverse, so api must stay the last one.
struct ApiFixture {
  // An empty token turns the check off, which lets tests that aren't about access call without
  // headers.
  explicit ApiFixture(std::string t = "")
      : store(open()), token(std::move(t), "flag"), api(store.get(), &token) {}
  // Static, since it runs in the initializer list before any member exists.
  static std::unique_ptr<Store> open() {
    auto s = Store::Open(":memory:");
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  ApiReply Call(std::string method, std::string target, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return api.Handle(
        ApiRequest{std::move(method), std::move(target), std::move(headers), std::move(body)});
  }
  std::unique_ptr<Store> store;
  AuthToken token;
  ControlAPI api;
};

// A body that isn't JSON is recorded as a failure and becomes a null value; a get_object() on that
// null then throws.
json::Value parse(const ApiReply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

TEST(ControlAPI, TokenIsCheckedInEitherHeader) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer s3cret"}}, 200},
      {{{"authorization", "Bearer s3cret"}}, 200},
      {{{"X-Dovrin-Token", "s3cret"}}, 200},
      {{{"x-dovrin-token", " s3cret "}}, 200},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "s3cret"}}, 401},
      {{{"X-Dovrin-Token", "s3cre"}}, 401},
      {{{"Authorization", "Bearer wrong"}, {"X-Dovrin-Token", "s3cret"}}, 200},
  };
  ApiFixture f("s3cret");
  // Header names are matched without regard to case and blanks around the value are dropped.
  // Authorization needs the "Bearer " prefix, so the bare token is refused there. The two headers
  // are tried independently: a bad Authorization doesn't stop a good X-Dovrin-Token from being
  // accepted.
  for (const auto& c : cases) {
    auto r = f.Call("GET", "/api/plugins", "", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (r.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    }
  }
  ApiFixture open;
  EXPECT_EQ(open.Call("GET", "/api/plugins").status, 200);
}

TEST(ControlAPI, RegeneratedTokenReplacesTheOldOneAtOnce) {
  ApiFixture f("old-token-123");
  // Builds the token header for one request, since this test switches between the old token and
  // the new one.
  auto with = [](const std::string& t) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Dovrin-Token", t}};
  };
  auto r = f.Call("POST", "/api/auth/token/regenerate", "{}", with("old-token-123"));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object reply = parse(r).get_object();
  std::string fresh(json::StringAt(reply, "token"));
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(reply.at("ok"), json::Value(true));
  // The same API object must refuse the old token on the very next request, with no restart or
  // grace period.
  EXPECT_EQ(f.Call("GET", "/api/plugins", "", with("old-token-123")).status, 401);
  EXPECT_EQ(f.Call("GET", "/api/plugins", "", with(fresh)).status, 200);

  auto hidden = parse(f.Call("GET", "/api/auth/token", "", with(fresh))).get_object();
  EXPECT_FALSE(hidden.contains("token"));
  // The preview is the first four characters, three dots and the last four, so 11 characters stand
  // for the 64 of the token.
  EXPECT_EQ(json::StringAt(hidden, "token_preview"),
            fresh.substr(0, 4) + "..." + fresh.substr(fresh.size() - 4));
  auto shown = parse(f.Call("GET", "/api/auth/token?reveal=1", "", with(fresh))).get_object();
  EXPECT_EQ(json::StringAt(shown, "token"), fresh);
  EXPECT_EQ(shown.at("required"), json::Value(true));
}

TEST(ControlAPI, RequestsAndRefusalsTable) {
  ApiFixture f;
  auto main = f.store->MainChain();
  ASSERT_TRUE(main);
  auto child = f.store->CreateChildChain("p", "chat-1");
  ASSERT_TRUE(child);
  // Three nodes, so that the row with limit=2 has more to choose from than it may return.
  for (int i = 0; i < 3; ++i) {
    ChainNode n;
    n.ChainID = child->ID;
    n.NodeType = "message";
    n.Role = "user";
    ASSERT_TRUE(f.store->AppendNode(n, true));
  }
  testkit::TempDir tmp("devhost-app-");
  // The space and capitals are there for the install row, which expects the id "my-tool" and the
  // name "My Tool" to be derived from the directory name.
  const std::string app_dir = tmp.str() + "/My Tool";
  std::filesystem::create_directory(app_dir);

  // The order of the rows matters. The new channel gets id 3, later rows add a model to it, and it
  // is deleted twice to see 200 and then 404. The notes plugin refuses a reload until the row that
  // enables it, and the application has to be installed before it can be opened as my-tool-1.
  // Close comes before resume so that the child chain is active again afterwards.
  struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    // Searched for in the raw JSON, so quotes inside an error message carry a backslash: chain
    // \"a/b\" not found. That row also shows that %2F is decoded after the path was split.
    std::string want;  // a piece of the reply body
  } cases[] = {
      {"GET", "/api/nope", "", 404, R"({"error":"not found: GET /api/nope"})"},
      {"DELETE", "/api/chains", "", 405, "method not allowed"},
      {"POST", "/api/chains/a%2Fb/resume", "{}", 404, R"(chain \"a/b\" not found)"},
      {"POST", "/api/chains/" + main->ID + "/close", "{}", 409, "main chain cannot be closed"},
      {"POST", "/api/chains/" + child->ID + "/close", "{}", 200, R"("status":"closed")"},
      {"POST", "/api/chains/" + child->ID + "/resume", "{}", 200, R"("status":"active")"},
      {"GET", "/api/chains/" + child->ID + "/nodes?limit=abc", "", 400, "limit must be an integer"},
      {"GET", "/api/chains/" + child->ID + "/nodes?limit=2&include_compressed=1", "", 200,
       R"("sequence":2)"},
      {"GET", "/api/chains/missing/nodes?limit=2", "", 404, "not found"},
      {"POST", "/api/chains", "{not json", 405, "method not allowed"},
      {"PUT", "/api/llm/routes/no_such_purpose", "{}", 404, "unknown model purpose"},
      {"PUT", "/api/llm/routes/brain_thinking", R"({"candidates":[{"channel_model_id":999}]})", 400,
       "model 999 not found"},
      {"PUT", "/api/llm/routes/brain_thinking",
       R"({"candidates":[{"channel_id":1,"channel_model_id":3}]})", 400,
       "model 3 is not on channel 1"},
      {"PUT", "/api/llm/routes/brain_thinking", "{bad", 400, "invalid JSON body"},
      {"PUT", "/api/llm/routes/tool_multimodal",
       R"({"use_streaming":false,"max_attempts":1,"total_budget_seconds":0,"all_cooling_policy":"fail_fast","enabled":true,"candidates":[{"target_type":"channel","channel_id":2,"channel_model_id":3,"model_key":"devhost-reasoner"}]})",
       200,
       R"("candidates":[{"position":0,"target_type":"channel","channel_id":2,"channel_model_id":3,"model_key":"devhost-reasoner"}])"},
      {"POST", "/api/llm/channels", R"({"name":"x","protocol":"gemini"})", 400,
       R"(unsupported protocol \"gemini\")"},
      {"POST", "/api/llm/channels", R"({"name":" ","protocol":"openai"})", 400, "name is required"},
      {"POST", "/api/llm/channels",
       R"({"name":"new","provider":"new","protocol":"openai_responses","api_base":"http://h","api_key":"k","enabled":true,"auto_health_enabled":true})",
       201, R"("id":3,"name":"new")"},
      {"POST", "/api/llm/channels/3/models", R"({"model_key":"m"})", 400,
       "upstream_model_id is required"},
      {"POST", "/api/llm/channels/99/models", R"({"upstream_model_id":"m"})", 404,
       "channel 99 not found"},
      {"POST", "/api/llm/channels/3/models",
       R"({"upstream_model_id":"up","model_key":"up","display_name":"Up","supports_tools":true,"supports_vision":false,"supports_streaming":true,"enabled":true})",
       201, R"("channel_id":3,"channel_name":"new")"},
      {"POST", "/api/llm/channels/3/sync-models", "{}", 200, R"("upstream_model_id":"up")"},
      {"PUT", "/api/llm/channels/x", "{}", 400, "invalid channel id"},
      {"DELETE", "/api/llm/channels/3", "", 200, R"("deleted":true)"},
      {"DELETE", "/api/llm/channels/3", "", 404, "channel 3 not found"},
      {"PUT", "/api/config/history_limit", R"({"module":"dovrin-code","value":2000})", 400,
       "between 1 and 1000"},
      {"PUT", "/api/config/history_limit", R"({"module":"dovrin-code","value":"50"})", 400,
       "must be a number"},
      {"PUT", "/api/config/theme", R"({"module":"dovrin-code","value":1})", 404,
       R"(unknown config key \"theme\")"},
      {"PUT", "/api/config/history_limit", R"({"module":"other","value":5})", 404,
       "unknown config module"},
      {"PUT", "/api/config/history_limit", R"({"module":"dovrin-code","value":50})", 200,
       R"("value":50)"},
      {"GET", "/api/config/schema", "", 200, R"("key":"history_limit")"},
      {"POST", "/api/plugins/devhost-notes/reload", "{}", 409, "is disabled"},
      {"POST", "/api/plugins/devhost-notes/enable", "{}", 200,
       R"({"id":"devhost-notes","status":"enabled"})"},
      {"POST", "/api/plugins/devhost-notes/reload", "{}", 200, R"("status":"reloaded")"},
      {"POST", "/api/plugins/nope/disable", "{}", 404, "plugin \\\"nope\\\" not found"},
      {"POST", "/api/skills/code-review/activate?routing_key=chat-1", "{}", 200,
       R"("chain_id":")" + child->ID + R"(","name":"code-review")"},
      {"GET", "/api/skills?routing_key=chat-1", "", 200, R"("is_active":true)"},
      {"POST", "/api/skills/nope/deactivate", "{}", 404, "skill \\\"nope\\\" not found"},
      {"POST", "/api/applications/install", R"({"path":"/no/such/app"})", 400, "does not exist"},
      {"POST", "/api/applications/install", R"({"path":" "})", 400, "path is required"},
      {"POST", "/api/applications/install", R"({"path":")" + app_dir + R"("})", 201,
       R"("id":"my-tool","name":"My Tool")"},
      {"POST", "/api/applications/my-tool/open", R"({"chain_id":"missing"})", 404,
       "chain \\\"missing\\\" not found"},
      {"POST", "/api/applications/my-tool/open", "{}", 200,
       R"("application_id":"my-tool","instance":1,"instance_id":"my-tool-1","chain_id":")" +
           main->ID},
      {"POST", "/api/applications/nope/open", "{}", 404, "application \\\"nope\\\" not found"},
      {"POST", "/api/applications/instances/my-tool-1/close", "{}", 200, R"("status":"closed")"},
      {"POST", "/api/applications/instances/my-tool-9/close", "{}", 404, "not found"},
  };
  // Failures are EXPECTs, so the remaining rows still run, but one failed row can upset those that
  // build on it.
  for (const auto& c : cases) {
    auto r = f.Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " -> " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos)
        << c.method << " " << c.target << " -> " << r.body;
    // Whatever the reason for a refusal, its body must be a JSON object with an "error" member.
    if (r.status >= 400) {
      auto v = parse(r);
      EXPECT_TRUE(v.is_object() && v.get_object().contains("error")) << r.body;
    }
  }
}

// The plugin reads every reply with the same records the host writes it
// with: decoding and writing a reply again must give the reply back, so no
// member is lost, renamed or written under other omission rules.
template <class T>
std::string readBack(const std::string& body) {
  // Starts from a default record, so a member absent from the body keeps its default, and Encode
  // then decides whether to write it.
  T rec;
  Status st = json::DecodeText(body, rec);
  EXPECT_TRUE(st) << st.error().message() << ": " << body;
  return json::Encode(rec);
}

TEST(ControlAPI, RepliesReadBackUnchangedThroughTheSharedRecords) {
  ApiFixture f("s3cret-token");
  const std::vector<std::pair<std::string, std::string>> auth{{"X-Dovrin-Token", "s3cret-token"}};
  auto main = f.store->MainChain();
  ASSERT_TRUE(main);
  // The chain, the active skill and the open instance give the skills and applications replies
  // something to carry, and scratchpad-1 something to close. Empty lists would read back unchanged
  // without testing a record.
  ASSERT_TRUE(f.store->CreateChildChain("p", "chat-1"));
  ASSERT_TRUE(f.store->SetSkillActive("code-review", "chat-1", true));
  ASSERT_TRUE(f.store->OpenInstance("scratchpad", main->ID));

  struct {
    const char* method;
    std::string target;
    std::string body;
    // One instance of readBack per record type, held as a plain function pointer so that replies
    // of different types fit in one table.
    std::string (*read)(const std::string&);
  } cases[] = {
      {"GET", "/api/llm/models", "", readBack<std::vector<channelModelView>>},
      {"POST", "/api/llm/channels/1/models",
       R"({"upstream_model_id":"batch","supports_streaming":false})", readBack<channelModelView>},
      {"GET", "/api/llm/routes", "", readBack<std::vector<routeView>>},
      {"GET", "/api/llm/channels", "", readBack<std::vector<channelView>>},
      {"PUT", "/api/llm/channels/1", R"({"name":"renamed","protocol":"openai","enabled":false})",
       readBack<channelView>},
      {"GET", "/api/plugins", "", readBack<std::vector<HostPlugin>>},
      {"GET", "/api/skills?routing_key=chat-1", "", readBack<std::vector<Skill>>},
      {"GET", "/api/applications", "", readBack<std::vector<Application>>},
      {"POST", "/api/applications/scratchpad/open", "{}", readBack<ApplicationInstance>},
      {"POST", "/api/applications/instances/scratchpad-1/close", "{}",
       readBack<ApplicationInstance>},
      {"GET", "/api/config/schema", "", readBack<ConfigSchemaResult>},
      {"GET", "/api/auth/token?reveal=1", "", readBack<AuthTokenStatus>},
      {"POST", "/api/auth/token/regenerate", "{}", readBack<AuthTokenRegenerateResult>},
  };
  // The row that regenerates the token has to stay last: the auth header is fixed before the loop,
  // and a row after it would get a 401.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = f.Call(c.method, c.target, c.body, auth);
    // An error reply would say nothing about the record, so stop here if the request was refused.
    ASSERT_LT(r.status, 300) << r.body;
    // Compared as text, which also catches a changed member order or a null written where the
    // member was left out.
    EXPECT_EQ(c.read(r.body), r.body);
  }

  // A model that does not stream says so: left out, the plugin would take it
  // for a streaming one.
  auto models = parse(f.Call("GET", "/api/llm/models", "", {{"X-Dovrin-Token", f.token.Token()}}));
  ASSERT_TRUE(models.is_array() && !models.get_array().empty());
  channelModelView batch;
  // The model added in the table is expected at the end of the list.
  ASSERT_TRUE(json::Decode(models.get_array().back(), batch));
  EXPECT_EQ(batch.UpstreamModelID, "batch");
  // An optional holding false, which differs from an empty one: the member has to be present.
  // Vision wasn't in the request that added the model, yet it must come back as an explicit false
  // as well.
  EXPECT_EQ(batch.SupportsStreaming, std::optional<bool>(false));
  EXPECT_EQ(batch.SupportsVision, std::optional<bool>(false));
}

TEST(ControlAPI, SchemaShowsStoredOrLoadedValues) {
  ApiFixture f;
  // Stands for values read at start-up; nothing has been stored through the API yet.
  f.api.SetLoadedConfig(json::Object{{"socket_path", "/run/dc.sock"}, {"api_base", "x"}});
  // Fetches the schema anew on each call and flattens modules and fields into one map from key to
  // value, so the same lambda serves before and after the change.
  auto fields = [&] {
    auto schema = parse(f.Call("GET", "/api/config/schema")).get_object();
    std::map<std::string, std::string> out;
    for (const auto& m : schema.at("modules").get_array()) {
      for (const auto& fld : m.get_object().at("fields").get_array()) {
        out[std::string(json::StringAt(fld.get_object(), "key"))] =
            json::Encode(fld.get_object().at("value"));
      }
    }
    return out;
  };
  auto before = fields();
  EXPECT_EQ(before["socket_path"], R"("/run/dc.sock")");
  // This key was neither loaded nor stored, so it is listed with null and not left out.
  EXPECT_EQ(before["history_limit"], "null");
  ASSERT_EQ(f.Call("PUT", "/api/config/socket_path",
                   R"({"module":"dovrin-code","value":"/tmp/other.sock"})")
                .status,
            200);
  // Both values exist now, and the stored one wins over the loaded one.
  EXPECT_EQ(fields()["socket_path"], R"("/tmp/other.sock")");
}

TEST(Router, SegmentsAreMatchedEscapedAndHandedOverDecoded) {
  Router r;
  std::vector<std::string> seen;
  std::map<std::string, std::string> query;
  // Copies the match out through references, as the segments and the query are visible only inside
  // the handler.
  r.Add("GET", "/api/x/{}/y", [&](const RouteMatch& m, const ApiRequest&) {
    seen = m.segments;
    query = m.query;
    return JSONReply(json::Object{});
  });
  struct {
    std::string target;
    int status;
    std::string segment;
  } cases[] = {
      {"/api/x/a%2Fb%20c/y", 200, "a/b c"},
      {"/api/x/plain/y?k=v%26w&k=second&sp=a+b", 200, "plain"},
      {"/api/x/a/b/y", 404, ""},
      {"/api/x//y", 404, ""},
      {"/api/x/bad%zz/y", 200, "bad%zz"},
  };
  // The path is split at its slashes first and decoded afterwards, so a%2Fb%20c stays one segment
  // and arrives as "a/b c", while a/b makes one segment too many. An empty segment doesn't match
  // {}, and an escape that isn't hexadecimal, as in bad%zz, is passed on as it stands.
  for (const auto& c : cases) {
    // Cleared so that a segment from an earlier row can't satisfy the check of this one.
    seen.clear();
    auto reply = r.Dispatch(ApiRequest{"GET", c.target, {}, ""});
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      ASSERT_EQ(seen.size(), 1u) << c.target;
      EXPECT_EQ(seen[0], c.segment) << c.target;
    }
  }
  // The first of two values with the same name is kept, so k is "v&w" and not "second". The &
  // inside it was escaped and doesn't split the query, a plus becomes a space, and a name without
  // "=" is still present.
  r.Dispatch(ApiRequest{"GET", "/api/x/q/y?k=v%26w&k=second&sp=a+b&flag", {}, ""});
  EXPECT_EQ(query["k"], "v&w");
  EXPECT_EQ(query["sp"], "a b");
  EXPECT_EQ(query.count("flag"), 1u);
}

}  // namespace
}  // namespace dovrin::devhost
