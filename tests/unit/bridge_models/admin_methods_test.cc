// The method-table entries, called the way the dispatcher calls them.
#include "bridge/methods/admin_methods.h"

#include <gtest/gtest.h>

#include "bridge/operations/services.h"
#include "kit/fake_api.h"
#include "protocol/admin_records.h"
#include "support/text.h"

namespace dovrin::bridge {
namespace {

using testkit::Reply;

class AdminMethodsTest : public ::testing::Test {
 protected:
  // A failed start is fatal: SetUp returns before services_ is built, and GoogleTest then skips
  // the test body, so no test goes on to use a null pointer.
  void SetUp() override {
    ASSERT_TRUE(host_.Start());
    Config cfg;
    cfg.SocketPath = "tcp://127.0.0.1:0";
    cfg.APIBase = host_.BaseURL();
    cfg.APIToken = "tok";
    // No server and no host bus: broadcasts reach no one.
    services_ = std::make_unique<Services>(nullptr, cfg);
    addModelAndAdminMethods(table_);
  }

  // Calls a method with params given as JSON text ("" for none) and returns
  // its result as JSON text, or "error: <message>".
  std::string Call(const std::string& method, const std::string& params = "") {
    auto it = table_.find(method);
    if (it == table_.end()) return "no such method";
    // Params are given to a method as text, as a request line holds them.
    std::optional<json::TextDoc> doc;
    json::TextValue raw;
    if (!params.empty()) {
      doc.emplace(std::move(*json::TextDoc::Read(params)));
      raw = doc->Root();
    }
    auto res = it->second.run(*services_, Context::Background(), raw);
    if (!res) return "error: " + res.error().message();
    return json::Encode(*res);
  }

  // The space before the body is there even when the body is empty, so a GET is expected as "GET
  // /api/auth/token " with a blank at its end.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : host_.Requests()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }

  testkit::FakeAPI host_;
  std::unique_ptr<Services> services_;
  std::map<std::string, MethodEntry> table_;
};

TEST_F(AdminMethodsTest, EveryMethodIsListed) {
  std::vector<std::string> names;
  // A std::map is walked in key order, so the expected names are sorted and a new method goes in
  // at its alphabetical place.
  for (const auto& [name, m] : table_) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "applications.close", "applications.install",  "applications.list",
                       "applications.open",  "auth.token.regenerate", "auth.token.status",
                       "config.schema",      "config.update",         "model.list",
                       "model.select",       "plugins.disable",       "plugins.enable",
                       "plugins.list",       "plugins.reload",        "provider.add",
                       "provider.list",      "provider.sync",         "provider.update",
                       "skills.activate",    "skills.deactivate",     "skills.list"}));
}

// model.list joins two host replies, the models and the routes. Without routes current_model is
// null; once the brain_thinking route has model 5 as its candidate, that model becomes the current
// one and is marked selected.
TEST_F(AdminMethodsTest, ModelListAndSelect) {
  host_.Script("GET", "/api/llm/models",
               {200, R"([{"id":5,"channel_id":1,"model_key":"k","supports_vision":true}])"});
  host_.Script("GET", "/api/llm/routes", {200, "[]"});
  // The host's model as the bridge writes it: of the members the host left out, supports_streaming
  // comes out true, while supports_tools, enabled and selected come out false.
  const std::string model =
      R"({"id":5,"channel_id":1,"model_key":"k","supports_tools":false,"supports_vision":true,)"
      R"("supports_streaming":true,"enabled":false,"selected":false})";

  std::string list = Call("model.list", "[1,2]");  // params ignored
  // rfind with position 0 can match only at the start, so this is a prefix test. With the find
  // below it pins the head of the reply and its models, but not the remaining purposes.
  EXPECT_EQ(
      list.rfind(R"({"current_model":null,"model_purposes":[{"purpose":"brain_thinking",)", 0), 0u)
      << list;
  EXPECT_NE(list.find(R"("models":[)" + model + "]}"), std::string::npos) << list;

  host_.Script("GET", "/api/llm/routes",
               {200, R"([{"purpose":"brain_thinking","candidates":[{"channel_model_id":5}]}])"});
  list = Call("model.list");
  std::string selected = model;
  // 16 is the length of "selected":false with its quotes, so the whole member is swapped.
  selected.replace(selected.find(R"("selected":false)"), 16, R"("selected":true)");
  EXPECT_EQ(list.rfind(R"({"current_model":)" + selected + ",", 0), 0u) << list;

  // The purpose "vision" reaches the host as tool_multimodal, and the reply uses that name too.
  // The model is echoed with selected false, although the list above has just marked it selected.
  host_.Script("PUT", "/api/llm/routes/tool_multimodal", {204, ""});
  EXPECT_EQ(Call("model.select", R"({"purpose":"vision","model_id":5})"),
            R"({"purpose":"tool_multimodal","model":)" + model + "}");
  EXPECT_EQ(Call("model.select", R"({"purpose":"vision","model_id":6})"),
            "error: model 6 not found");
  // model_id has to be a JSON number, so "5" in quotes is refused. Just the prefix is compared,
  // which leaves the decoder free in its wording.
  EXPECT_EQ(Call("model.select", R"({"model_id":"5"})").rfind("error: ", 0), 0u)
      << "undecodable params";
}

TEST_F(AdminMethodsTest, RequestsAndReplies) {
  // Lists answer [], everything else {}.
  host_.SetFallback([](const testkit::RecordedRequest& r) {
    return Reply{200, r.path == "/api/skills" ? "[]" : "{}"};
  });
  // Blanks are treated differently by method. A config key is refused when blank but otherwise
  // sent as given, so "  theme" goes out as %20%20theme, while plugin ids, routing keys and
  // application paths are trimmed first. In provider.update the api_base "b/" loses its slash, and
  // an auto_health_enabled left out is sent as true.
  struct Case {
    const char* method;
    std::string params;
    // Empty when the exact text of the result is not compared.
    std::string want_result;
    std::string want_call;  // "METHOD target body"; "" when nothing is sent
  } cases[] = {
      {"config.update", R"({"key":"  theme","value":{"b":1,"a":[true]}})",
       R"({"key":"  theme","value":{"a":[true],"b":1}})",
       R"(PUT /api/config/%20%20theme {"module":"dovrin-code","value":{"a":[true],"b":1}})"},
      {"config.update", R"({"key":"  "})", "error: config key is required", ""},
      // A value absent or null is sent and echoed as null; any other is
      // made generic (keys sorted and unique, numbers as doubles) both ways.
      {"config.update", R"({"key":"k"})", R"({"key":"k","value":null})",
       R"(PUT /api/config/k {"module":"dovrin-code","value":null})"},
      {"config.update", R"({"KEY":"k","value":null})", R"({"key":"k","value":null})",
       R"(PUT /api/config/k {"module":"dovrin-code","value":null})"},
      {"config.update", R"({"key":"k","value":[1.50,-0,1e2,"<\u00e9>\n",{"b":1,"a":{},"b":2}]})",
       "{\"key\":\"k\",\"value\":[1.5,0,100,\"\\u003c\xc3\xa9\\u003e\\n\",{\"a\":{},\"b\":2}]}",
       "PUT /api/config/k {\"module\":\"dovrin-code\","
       "\"value\":[1.5,0,100,\"\\u003c\xc3\xa9\\u003e\\n\",{\"a\":{},\"b\":2}]}"},
      {"config.update", R"({"key":"k","value":"\ud83d\ude00"})",
       "{\"key\":\"k\",\"value\":\"\xf0\x9f\x98\x80\"}",
       "PUT /api/config/k {\"module\":\"dovrin-code\",\"value\":\"\xf0\x9f\x98\x80\"}"},
      {"auth.token.status", R"({"reveal":true})",
       R"({"configured":false,"required":false,"persist_available":false})",
       "GET /api/auth/token?reveal=1 "},
      {"auth.token.status", "null",
       R"({"configured":false,"required":false,"persist_available":false})",
       "GET /api/auth/token "},
      {"plugins.reload", R"({"id":" web "})", R"({"status":"reloaded","id":"web"})",
       "POST /api/plugins/web/reload {}"},
      {"plugins.enable", R"({"id":"web"})", R"({"status":"enabled","id":"web"})",
       "POST /api/plugins/web/enable {}"},
      {"plugins.disable", R"({"id":""})", "error: plugin id is required", ""},
      {"skills.activate", R"({"name":"s","routing_key":" k "})",
       R"({"status":"activated","name":"s","routing_key":"k"})",
       "POST /api/skills/s/activate?routing_key=k {}"},
      {"skills.deactivate", R"({"name":"s"})", R"({"status":"deactivated","name":"s"})",
       "POST /api/skills/s/deactivate {}"},
      {"skills.list", R"({"routing_key":"k"})", "[]", "GET /api/skills?routing_key=k "},
      {"applications.install", R"({"path":" /a "})", R"({"id":"","name":"","is_enabled":false})",
       R"(POST /api/applications/install {"path":"/a"})"},
      {"applications.open", R"({"id":"a","chain_id":" "})",
       R"({"application_id":"","instance":0,"instance_id":"","chain_id":"","status":"",)"
       R"("started_at":"0001-01-01T00:00:00Z","last_used_at":"0001-01-01T00:00:00Z"})",
       "POST /api/applications/a/open {}"},
      {"applications.open", R"({"id":"a","config":{}})", "",
       R"(POST /api/applications/a/open {"config":{}})"},
      {"applications.close", R"({"instance":"  "})", "error: application instance is required", ""},
      {"provider.update", R"({"id":4,"name":"n","type":"openai","api_base":"b/","enabled":true})",
       R"({"id":0,"name":"","type":"","protocol":"","api_base":"","credential_configured":false,)"
       R"("model_count":0,"enabled":false,"auto_health_enabled":false})",
       R"(PUT /api/llm/channels/4 {"api_base":"b","api_key":"","auto_health_enabled":true,)"
       R"("enabled":true,"name":"n","protocol":"openai","provider":"n"})"},
      {"provider.add", R"({"type":"gemini"})", R"(error: unsupported provider type "gemini")", ""},
      {"provider.sync", R"({"provider_id":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // The host's log runs on from row to row; without this, the requests of earlier rows would
    // count as this row's.
    host_.ClearRequests();
    std::string got = Call(c.method, c.params);
    // provider.sync with the id "x" has both expectations empty, so an error of any wording
    // passes. applications.open with a config has just want_call, so its result is not looked at.
    if (!c.want_result.empty()) {
      EXPECT_EQ(got, c.want_result);
    } else if (c.want_call.empty()) {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    }
    auto calls = Calls();
    if (c.want_call.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      // Comparing the whole list also catches a request sent twice.
      EXPECT_EQ(calls, std::vector<std::string>{c.want_call});
    }
  }
}

// The config of "applications.open" is sent on from the request line: what
// reaches the host, and the error of a config that is not an object, are
// those of the parameters decoded as their record.
TEST_F(AdminMethodsTest, ApplicationConfigIsTheDecodedRecords) {
  host_.SetFallback([](const testkit::RecordedRequest&) { return Reply{200, "{}"}; });
  const char* params[] = {
      R"({"id":"a","config":{"b":1,"a":{"d":[1.0,"<"],"c":2},"b":3}})",
      R"({"id":"a","chain_id":" c ","CONFIG":{"z":null}})",
      R"({"id":"a","config":null})",
      R"({"id":"a","config":"x"})",
      R"({"id":"a","config":[{"b":1}]})",
      R"({"id":"a","config":7})",
      R"({"id":7,"config":"x"})",
      R"({"id":" ","config":{"a":1}})",
  };
  for (const char* p : params) {
    SCOPED_TRACE(p);
    auto doc = json::TextDoc::Read(p);
    ASSERT_TRUE(doc);
    protocol::ApplicationOpenParams rec;
    Status decoded = json::DecodeTextValue(doc->Root(), rec, json::GenericAs::kEncoded);
    host_.ClearRequests();
    std::string got = Call("applications.open", p);
    if (!decoded) {
      EXPECT_EQ(got, "error: " + decoded.error().message());
      EXPECT_TRUE(Calls().empty());
      continue;
    }
    if (TrimSpaceCopy(rec.ID).empty()) {
      EXPECT_EQ(got, "error: application id is required");
      continue;
    }
    json::Object body;
    if (!TrimSpaceCopy(rec.ChainID).empty()) body["chain_id"] = TrimSpaceCopy(rec.ChainID);
    if (rec.Config) body["config"] = *rec.Config;
    auto sent = host_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, json::Encode(body));
  }
}

TEST_F(AdminMethodsTest, RegenerationChangesTheServersToken) {
  host_.Script("POST", "/api/auth/token/regenerate", {200, R"({"ok":true,"token":" t2 "})"});
  EXPECT_EQ(Call("auth.token.regenerate", "5"), R"({"ok":true,"token":" t2 ","configured":false,)"
                                                R"("required":false,"persisted":false})");
  // The client's copy is trimmed, while the reply above shows " t2 " as the host sent it. The
  // params, a bare 5, have no effect on the call.
  EXPECT_EQ(services_->api().Token(), "t2");
}

}  // namespace
}  // namespace dovrin::bridge
