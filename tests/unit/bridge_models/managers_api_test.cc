#include "bridge/api/managers_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "host_fixture.h"

namespace dovrin::bridge {
namespace {

using testkit::RecordedRequest;
using testkit::Reply;

using ManagersTest = HostTest;

// Runs an operation and gives its error message, or "" on success.
using Op = std::function<std::string(const APIClient&, const Context&)>;
// The operations return Results of different value types; reducing each to its message lets them
// all fit the one Op signature.
template <class R>
std::string errorOf(const R& r) {
  return r ? "" : r.error().message();
}

// Blank means empty or made of whitespace: spaces, a tab and a newline are all tried. The other
// arguments are acceptable ones, so the message can come only from the one that is required.
TEST_F(ManagersTest, RequiredArgumentsAreCheckedBeforeSending) {
  struct Case {
    const char* want;
    Op op;
  } cases[] = {
      {"config key is required",
       [](auto& a, auto& c) { return errorOf(UpdateConfig(a, c, "  \t", json::Value(1))); }},
      {"plugin id is required", [](auto& a, auto& c) { return errorOf(ReloadPlugin(a, c, " ")); }},
      {"plugin id is required", [](auto& a, auto& c) { return errorOf(EnablePlugin(a, c, "")); }},
      {"skill name is required",
       [](auto& a, auto& c) { return errorOf(ActivateSkill(a, c, "\n", "chat-1")); }},
      {"skill name is required",
       [](auto& a, auto& c) { return errorOf(DeactivateSkill(a, c, "", "")); }},
      {"application path is required",
       [](auto& a, auto& c) { return errorOf(InstallApplication(a, c, "  ")); }},
      {"application id is required",
       [](auto& a, auto& c) { return errorOf(OpenApplication(a, c, " ", "c1", json::Object{})); }},
      {"application instance is required",
       [](auto& a, auto& c) { return errorOf(CloseApplication(a, c, "   ", "c1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.op(*api_, ctx_), c.want);
  }
  // Counted once after all the rows: a total of zero shows that none of them reached the host.
  EXPECT_EQ(host_.RequestCount(), 0u);
}

// Text is escaped for the place it ends up in. In a path segment a space becomes %20 and a slash
// %2F, so "a/b" stays one segment; in the query a space becomes + and & becomes %26. So " chat 1&x
// " is trimmed and sent as chat+1%26x.
TEST_F(ManagersTest, PathsAndBodies) {
  // Lists answer [], everything else {}.
  host_.SetFallback([](const testkit::RecordedRequest& r) {
    return Reply{200, r.path == "/api/skills" ? "[]" : "{}"};
  });
  struct Case {
    const char* name;
    Op op;
    std::string call;  // "METHOD target"
    std::string body;
  } cases[] = {
      {"config key escaped untrimmed",
       [](auto& a, auto& c) { return errorOf(UpdateConfig(a, c, "  theme", json::Value("dark"))); },
       "PUT /api/config/%20%20theme", R"({"module":"dovrin-code","value":"dark"})"},
      {"config value of any type",
       [](auto& a, auto& c) {
         // Object keys are sent sorted: z is given first here, yet the body has a before z.
         return errorOf(UpdateConfig(a, c, "a/b", json::Object{{"z", 1.5}, {"a", json::Array{}}}));
       },
       "PUT /api/config/a%2Fb", R"({"module":"dovrin-code","value":{"a":[],"z":1.5}})"},
      {"token status", [](auto& a, auto& c) { return errorOf(AuthTokenStatus(a, c, false)); },
       "GET /api/auth/token", ""},
      {"token status revealed",
       [](auto& a, auto& c) { return errorOf(AuthTokenStatus(a, c, true)); },
       "GET /api/auth/token?reveal=1", ""},
      {"plugin id escaped",
       [](auto& a, auto& c) { return errorOf(DisablePlugin(a, c, " web/tools 1 ")); },
       "POST /api/plugins/web%2Ftools%201/disable", "{}"},
      {"skills of a routing key",
       [](auto& a, auto& c) { return errorOf(ListSkills(a, c, " chat 1&x ")); },
       "GET /api/skills?routing_key=chat+1%26x", ""},
      {"skills without routing key",
       [](auto& a, auto& c) { return errorOf(ListSkills(a, c, "  ")); }, "GET /api/skills", ""},
      {"skill name escaped",
       [](auto& a, auto& c) { return errorOf(ActivateSkill(a, c, "git/review", "")); },
       "POST /api/skills/git%2Freview/activate", "{}"},
      {"skill with routing key",
       [](auto& a, auto& c) { return errorOf(DeactivateSkill(a, c, "s", "  chat-1 ")); },
       "POST /api/skills/s/deactivate?routing_key=chat-1", "{}"},
      {"install trims the path",
       [](auto& a, auto& c) { return errorOf(InstallApplication(a, c, " /opt/app ")); },
       "POST /api/applications/install", R"({"path":"/opt/app"})"},
      {"open without chain or config",
       [](auto& a, auto& c) { return errorOf(OpenApplication(a, c, "app 1", " ", std::nullopt)); },
       "POST /api/applications/app%201/open", "{}"},
      {"open with an empty config",
       [](auto& a, auto& c) {
         // An empty object is not the same as nullopt: it is sent as "config":{}, while nullopt
         // leaves the member out. A blank chain id is left out as well, as the row above shows.
         return errorOf(OpenApplication(a, c, "app", " c1 ", json::Object{}));
       },
       "POST /api/applications/app/open", R"({"chain_id":"c1","config":{}})"},
      {"close with chain",
       [](auto& a, auto& c) { return errorOf(CloseApplication(a, c, " i/2 ", "c9")); },
       "POST /api/applications/instances/i%2F2/close", R"({"chain_id":"c9"})"},
      {"close without chain",
       [](auto& a, auto& c) { return errorOf(CloseApplication(a, c, "i", "")); },
       "POST /api/applications/instances/i/close", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the size check below would fail from the second row on, because the host keeps
    // its log between calls.
    host_.ClearRequests();
    EXPECT_EQ(c.op(*api_, ctx_), "");
    auto reqs = host_.Requests();
    // Fatal, since the lines below read reqs[0].
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, c.call);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// The status and id are filled in from the operation and the trimmed argument only where the host
// gives none: "  web " with the reply {} yields the id web, while the host's own web@2 and queued
// are passed on.
TEST_F(ManagersTest, PluginActionDefaults) {
  struct Case {
    const char* name;
    // Gives the whole result and not just a message as Op does, because the defaults can be seen
    // only in the record.
    std::function<Result<PluginActionResult>(const APIClient&, const Context&)> op;
    const char* target;
    const char* reply;
    std::string want;
  } cases[] = {
      {"reload, empty reply", [](auto& a, auto& c) { return ReloadPlugin(a, c, "  web "); },
       "/api/plugins/web/reload", "{}", R"({"status":"reloaded","id":"web"})"},
      {"enable, no body", [](auto& a, auto& c) { return EnablePlugin(a, c, "web"); },
       "/api/plugins/web/enable", "", R"({"status":"enabled","id":"web"})"},
      {"disable", [](auto& a, auto& c) { return DisablePlugin(a, c, "web"); },
       "/api/plugins/web/disable", "{}", R"({"status":"disabled","id":"web"})"},
      {"host's own answer wins", [](auto& a, auto& c) { return ReloadPlugin(a, c, "web"); },
       "/api/plugins/web/reload", R"({"status":"queued","id":"web@2"})",
       R"({"status":"queued","id":"web@2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the enable row the reply is "": a 200 without a body is still a success and takes the
    // defaults.
    host_.Script("POST", c.target, {200, c.reply});
    auto res = c.op(*api_, ctx_);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(json::Encode(*res), c.want);
  }
}

TEST_F(ManagersTest, SkillActionDefaults) {
  // The target already holds the trimmed name and key. The host answers with an empty object, so
  // the record expected below is built from the arguments alone.
  host_.Script("POST", "/api/skills/review/deactivate?routing_key=chat-1", {200, "{}"});
  auto res = DeactivateSkill(*api_, ctx_, " review ", "  chat-1  ");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(json::Encode(*res),
            R"({"status":"deactivated","name":"review","routing_key":"chat-1"})");

  host_.Script("POST", "/api/skills/review/activate",
               {200, R"({"status":"active","name":"Review","chain_id":"c1",
                         "routing_key":"main","resources":{"b":2,"a":"x"}})"});
  // What the host sends takes the place of the arguments: the name comes back as Review, and a
  // routing key appears though none was given. The keys of resources are written sorted.
  res = ActivateSkill(*api_, ctx_, "review", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(json::Encode(*res), R"({"status":"active","name":"Review","chain_id":"c1",)"
                                R"("routing_key":"main","resources":{"a":"x","b":2}})");

  host_.Script("POST", "/api/skills/review/activate", {200, "{}"});
  // A blank routing key drops the query from the target and the member from the record; it is not
  // written as an empty string.
  res = ActivateSkill(*api_, ctx_, "review", " ");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::Encode(*res), R"({"status":"activated","name":"review"})");
}

TEST_F(ManagersTest, RegenerationSwitchesTheClientToTheNewToken) {
  host_.Script("POST", "/api/auth/token/regenerate",
               {200, "{\"ok\":true,\"token\":\"new-token\\n\",\"token_preview\":\"new-…\"}"});
  host_.Script("GET", "/api/plugins", {200, "[]"});
  auto res = RegenerateAuthToken(*api_, ctx_);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Token, "new-token\n") << "the reply shows the token as the host sent it";
  // The client drops the newline that the reply keeps. Left in, it would end the header line in
  // which the token is sent.
  EXPECT_EQ(api_->Token(), "new-token");

  // The regeneration itself still went out with the old token.
  auto regen = host_.Requests().at(0);
  EXPECT_EQ(regen.Header("X-Dovrin-Token"), "tok");
  EXPECT_EQ(regen.body, "{}");

  // A further call is needed to see the new token in use; it has to appear in both headers, or the
  // host would see two different tokens.
  ASSERT_TRUE(ListPlugins(*api_, ctx_));
  auto next = host_.Requests().back();
  EXPECT_EQ(next.Header("Authorization"), "Bearer new-token");
  EXPECT_EQ(next.Header("X-Dovrin-Token"), "new-token");
}

// A successful reply is not enough to switch tokens: it must also hold one that is not blank.
// Otherwise the client would swap a token it can use for nothing.
TEST_F(ManagersTest, RegenerationWithoutNewTokenKeepsTheOldOne) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  } cases[] = {
      {"no token in reply", {200, R"({"ok":true})"}, true},
      {"blank token in reply", {200, R"({"ok":true,"token":" \n"})"}, true},
      {"refused", {403, R"({"error":"forbidden"})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Script("POST", "/api/auth/token/regenerate", c.reply);
    auto res = RegenerateAuthToken(*api_, ctx_);
    EXPECT_EQ(res.has_value(), c.ok);
    // The rows share one client, so a row that changed the token would make the later rows fail
    // too.
    EXPECT_EQ(api_->Token(), "tok");
  }
}

TEST_F(ManagersTest, ListsAndRecords) {
  host_.Script("GET", "/api/plugins", {200, "null"});
  host_.Script("GET", "/api/skills", {200, R"([{"name":"s","trigger_keywords":[],"x":1}])"});
  host_.Script("GET", "/api/applications", {200, ""});
  host_.Script("GET", "/api/config/schema", {200, R"({"modules":null})"});

  // A host reply of null and one without a body both give an empty list, written as [] and not as
  // null.
  auto plugins = ListPlugins(*api_, ctx_);
  ASSERT_TRUE(plugins);
  EXPECT_EQ(json::Encode(*plugins), "[]");
  auto apps = ListApplications(*api_, ctx_);
  ASSERT_TRUE(apps);
  EXPECT_EQ(json::Encode(*apps), "[]");
  // The unknown member x and the empty trigger_keywords are left out, while the three flags the
  // host did not send are written as false.
  auto skills = ListSkills(*api_, ctx_, "");
  ASSERT_TRUE(skills);
  // No loaded_at from the host: the zero instant.
  EXPECT_EQ(json::Encode(*skills),
            R"([{"name":"s","loaded_at":"0001-01-01T00:00:00Z","is_active":false,)"
            R"("disable_model_invocation":false,"user_invocable":false}])");
  // Unlike the lists above, modules keeps the null it was given.
  auto schema = ConfigSchema(*api_, ctx_);
  ASSERT_TRUE(schema);
  EXPECT_EQ(json::Encode(ConfigSchemaResult{*schema}), R"({"modules":null})");

  host_.Script("GET", "/api/plugins",
               {200, R"([{"id":"p","name":"P","type":"tool","status":"running","is_enabled":true,
                          "error_msg":"","config":{},"config_schema":{"k":1},"secret":"dropped"}])"});
  // An empty config is left out but an empty error_msg is kept, and runtime_io is added as false.
  // The member secret has no place in the record, so it goes no further.
  plugins = ListPlugins(*api_, ctx_);
  ASSERT_TRUE(plugins);
  EXPECT_EQ(json::Encode(*plugins),
            R"([{"id":"p","name":"P","type":"tool","runtime_io":false,"status":"running",)"
            R"("is_enabled":true,"error_msg":"","config_schema":{"k":1}}])");

  host_.Script("GET", "/api/config/schema", {200, R"({"modules":[{"module":"m","fields":[
      {"key":"k","type":"number","minimum":0,"step":0.5,"enum":[1,"a"],"value":3}]},
      {"module":"n"}]})"});
  // A minimum of 0 is written, so a zero from the host is not taken for a missing value. The
  // missing required, secret and default become false, false and null, and a module without fields
  // gets null and not [].
  schema = ConfigSchema(*api_, ctx_);
  ASSERT_TRUE(schema);
  EXPECT_EQ(json::Encode(ConfigSchemaResult{*schema}),
            R"({"modules":[{"module":"m","fields":[{"key":"k","type":"number","required":false,)"
            R"("secret":false,"default":null,"enum":[1,"a"],"minimum":0,"step":0.5,"value":3}]},)"
            R"({"module":"n","fields":null}]})");

  host_.Script("POST", "/api/applications/a/open",
               {200, R"({"application_id":"a","instance":2,"instance_id":"a#2","chain_id":"c",
                         "status":"open","pid":0,"started_at":"2026-01-02T03:04:05.500Z"})"});
  // A pid of 0 is left out, the fraction .500 is shortened to .5, and the missing last_used_at
  // becomes the zero instant.
  auto inst = OpenApplication(*api_, ctx_, "a", "", std::nullopt);
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(json::Encode(*inst),
            R"({"application_id":"a","instance":2,"instance_id":"a#2","chain_id":"c",)"
            R"("status":"open","started_at":"2026-01-02T03:04:05.5Z",)"
            R"("last_used_at":"0001-01-01T00:00:00Z"})");
}

// The plugin list written from the reply as it is read is the list
// ListPlugins decodes, written: the same text and the same failures.
TEST_F(ManagersTest, EncodedPluginsAreTheDecodedListWritten) {
  // The first rows are lists in several forms, one with a null element and a member name in
  // another case. The later ones have a member of the wrong type, an element that is no object, an
  // object in place of the list, text cut short and an error status. No result is spelled out
  // here, because the test asks only that both ways agree.
  const Reply replies[] = {
      {200, "null"},
      {200, ""},
      {200, " [ ] "},
      {200, R"([{"id":"p","name":"P","type":"tool","status":"running","is_enabled":true,
                "error_msg":"","config":{"z":1,"a":[2,{"y":"<&>"}]},"config_schema":{"k":1},
                "secret":"dropped"},null,{"ID":"folded","Description":"\u00e9\n","runtime_io":true}])"},
      {200, R"([{"id":"p"},{"id":"q","is_enabled":"yes"}])"},
      {200, R"([{"id":"p"},7])"},
      {200, R"({"id":"p"})"},
      {200, R"([{"id":"p"})"},
      {500, R"({"error":"plugins unavailable"})"},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body);
    host_.Script("GET", "/api/plugins", reply);
    auto decoded = ListPlugins(*api_, ctx_);
    // The same scripted reply has to serve both calls, or the comparison would mean nothing.
    auto encoded = EncodedPlugins(*api_, ctx_);
    // When just one side failed, the message printed is that side's error; the other holds a value
    // and has no error to read. The check is fatal because the lines below assume that both ended
    // alike.
    ASSERT_EQ(encoded.has_value(), decoded.has_value())
        << (encoded ? decoded.error().message() : encoded.error().message());
    if (!decoded) {
      EXPECT_EQ(encoded.error().message(), decoded.error().message());
      continue;
    }
    // The member encoded already holds JSON text, so it is compared as it stands and not encoded
    // again.
    EXPECT_EQ(encoded->encoded, json::Encode(*decoded));
  }
}

// A config opened from the text it came in is sent as the object decoded from
// that text would be: keys sorted by bytes, of a key given twice the last
// value, numbers and strings in their generic form, the same bytes.
TEST_F(ManagersTest, OpenedConfigTextIsSentAsTheDecodedObject) {
  const char* configs[] = {
      "{}",
      R"({"a":1,"b":"x","c":null})",
      R"({"b":1,"a":2,"c":3})",
      R"( { "b" : 1 , "a" : [ 2 , 3 ] } )",
      R"({"k":1,"k":2,"j":0,"k":3})",
      R"({"a":1,"k":1,"k":2})",
      R"({"b":{"z":1,"y":{"x":1,"w":2}},"a":[{"d":1,"c":2}]})",
      R"({"n":1.0,"m":1e2,"l":-0,"o":12345678901234567890,"p":0.5})",
      R"({"s":"<&>\u00e9\n","r":"plain"})",
      R"({"\u0062":1,"a":2,"b\"q":3})",
      R"({"ab":1,"a":2,"":3,"a\u0000":4})",
      R"({"é":1,"z":2,"Z":3})",
  };
  host_.Script("POST", "/api/applications/app/open", {200, R"({"instance_id":"app#1"})"});
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    auto doc = json::TextDoc::Read(config);
    ASSERT_TRUE(doc) << doc.error().message();
    std::optional<json::Object> decoded;
    ASSERT_TRUE(json::DecodeText(config, decoded));
    host_.ClearRequests();
    ASSERT_TRUE(OpenApplication(*api_, ctx_, "app", " c1 ", decoded));
    const std::string want = BodyOf("POST", "/api/applications/app/open");
    host_.ClearRequests();
    auto inst = OpenApplication(*api_, ctx_, "app", " c1 ", doc->Root());
    ASSERT_TRUE(inst) << inst.error().message();
    EXPECT_EQ(inst->InstanceID, "app#1");
    EXPECT_EQ(BodyOf("POST", "/api/applications/app/open"), want);
  }
  // The bytes, for one of them; and an absent config is not sent.
  auto doc = json::TextDoc::Read(R"({"k":1,"b":2.50,"k":3})");
  ASSERT_TRUE(doc);
  host_.ClearRequests();
  ASSERT_TRUE(OpenApplication(*api_, ctx_, "app", " c1 ", doc->Root()));
  EXPECT_EQ(BodyOf("POST", "/api/applications/app/open"),
            R"({"chain_id":"c1","config":{"b":2.5,"k":3}})");
  host_.ClearRequests();
  ASSERT_TRUE(OpenApplication(*api_, ctx_, "app", "", json::TextValue{}));
  EXPECT_EQ(BodyOf("POST", "/api/applications/app/open"), "{}");
}

TEST_F(ManagersTest, HostFailuresReturnNoRecord) {
  // The error member of the host's JSON becomes the end of the message, after the method and the
  // target.
  host_.Script("POST", "/api/applications/install", {500, R"({"error":"disk full"})"});
  auto app = InstallApplication(*api_, ctx_, "/x");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "dovrin API POST /api/applications/install: disk full");

  // With no body there is no reason to quote, so the message stops after the colon and the space.
  // The target in it includes the query, and the status 404 is not shown.
  host_.Script("POST", "/api/skills/s/activate?routing_key=k", {404, ""});
  auto skill = ActivateSkill(*api_, ctx_, "s", "k");
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error().message(), "dovrin API POST /api/skills/s/activate?routing_key=k: ");
}

}  // namespace
}  // namespace dovrin::bridge
