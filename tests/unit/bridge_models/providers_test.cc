/*
 * Checks provider type names and the calls that list, add, update and sync providers, which the
 * host calls channels. Type names are normalized to a protocol before anything is sent, and a
 * protocol is turned back into a label for display. Adding takes two POSTs, the channel and then
 * its model under the id the host returned. If the second fails, the channel is deleted again, so
 * errors may have to report both steps. The tests compare whole request bodies and encoded
 * results, which makes key order and omitted fields part of what they fix.
 */
#include "bridge/api/providers.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace dovrin::bridge {
namespace {

using protocol::ProviderInput;
using testkit::RecordedRequest;
using testkit::Reply;

// Case, surrounding blanks, hyphens and inner spaces do not matter: OpenAI-Compatible and openai
// compatible both give openai. Unknown and empty types give an empty string, which callers treat
// as unsupported.
TEST(ProviderTypes, NormalizeAndLabel) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"openai", "openai"},
      {"OpenAI-Compatible", "openai"},
      {"openai compatible", "openai"},
      {"Chat Completions", "openai"},
      {"openai-compatiable", "openai"},
      {"  OPENAI  ", "openai"},
      {"anthropic", "anthropic"},
      {"Anthropic Messages", "anthropic"},
      {"anthropic-message", "anthropic"},
      {"responses", "openai_responses"},
      {"OpenAI Response", "openai_responses"},
      {"openai_responses", "openai_responses"},
      {"gemini", ""},
      {"", ""},
      {"openai  compatible", ""},  // two spaces make two underscores
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeProviderType(c.in), c.want) << '"' << c.in << '"';
  }

  // The protocol is normalized before it is labelled, so Chat-Completions gets the openai label.
  // One that cannot be normalized is returned as it came, as gemini is.
  struct Label {
    const char* protocol;
    const char* want;
  } labels[] = {
      {"openai", "openai compatible"},
      {"anthropic", "anthropic message"},
      {"openai_responses", "openai response"},
      {"Chat-Completions", "openai compatible"},
      {"gemini", "gemini"},
      {"", ""},
  };
  for (const auto& l : labels) {
    SCOPED_TRACE(l.protocol);
    std::string label = providerTypeLabel(l.protocol);
    EXPECT_EQ(label, l.want);
    // A label shown to the user can be sent back as a type.
    if (!normalizeProviderType(l.protocol).empty()) {
      // For example, openai_responses is shown as openai response, which normalizes to
      // openai_responses again.
      EXPECT_EQ(normalizeProviderType(label), normalizeProviderType(l.protocol));
    }
  }
}

using ProvidersTest = HostTest;

// type is the label of the protocol, and a protocol the code does not know, ollama, is listed
// unchanged instead of being rejected. health_state comes from runtime.state. Channel 4 has
// neither runtime nor provider, so those keys are left out, while its missing booleans are written
// as false.
TEST_F(ProvidersTest, ListConvertsChannels) {
  host_.Script("GET", "/api/llm/channels", {200, R"([
    {"id":3,"name":"Claude","provider":"anthropic-co","protocol":"anthropic",
     "api_base":"https://a.example","credential_configured":true,"model_count":2,
     "enabled":true,"auto_health_enabled":true,"runtime":{"state":"healthy"}},
    {"id":4,"name":"Local","protocol":"ollama","api_base":"http://x","model_count":0}
  ])"});
  auto list = Providers(*api_, ctx_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(
      json::Encode(*list),
      R"([{"id":3,"name":"Claude","provider":"anthropic-co","type":"anthropic message",)"
      R"("protocol":"anthropic","api_base":"https://a.example","credential_configured":true,)"
      R"("model_count":2,"enabled":true,"auto_health_enabled":true,"health_state":"healthy"},)"
      R"({"id":4,"name":"Local","type":"ollama","protocol":"ollama","api_base":"http://x",)"
      R"("credential_configured":false,"model_count":0,"enabled":false,)"
      R"("auto_health_enabled":false}])");

  // A null reply is an empty list, not an error.
  host_.Script("GET", "/api/llm/channels", {200, "null"});
  list = Providers(*api_, ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(json::Encode(*list), "[]");

  host_.Script("GET", "/api/llm/channels", {500, R"({"error":"boom"})"});
  list = Providers(*api_, ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "dovrin API GET /api/llm/channels: boom");
}

// The padding and the double slash are deliberate: they show which fields are sent as given and
// which are cleaned up. DisplayName is left unset so that the model id has to stand in for it.
ProviderInput Input() {
  ProviderInput in;
  in.Name = " My Claude ";
  in.Type = "Anthropic Messages";
  in.APIBase = "https://api.example/v1//";
  in.APIKey = " sk-1 ";
  in.ModelID = " claude-x ";
  in.SupportsTools = true;
  return in;
}

// The id 7 in this reply decides where the model is posted and which channel a rollback deletes,
// so kModelPath has to match it.
constexpr const char* kCreatedChannel = R"({"id":7,"name":"My Claude","protocol":"anthropic"})";
constexpr const char* kModelPath = "/api/llm/channels/7/models";

TEST_F(ProvidersTest, AddCreatesChannelThenModel) {
  host_.Script("POST", "/api/llm/channels", {201, kCreatedChannel});
  host_.Script("POST", kModelPath, {201, R"({"id":70,"channel_id":7,"upstream_model_id":"claude-x",
      "model_key":"claude-x","display_name":"claude-x","supports_tools":true,
      "supports_vision":null,"supports_streaming":false,"enabled":true})"});
  auto m = AddProvider(*api_, ctx_, Input());
  ASSERT_TRUE(m) << m.error().message();
  // The channel has to come first because its id is part of the model's path.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"POST /api/llm/channels",
                                               "POST /api/llm/channels/7/models"}));
  // Name, key and model id untrimmed; trailing slashes of the base dropped.
  EXPECT_EQ(
      BodyOf("POST", "/api/llm/channels"),
      R"({"api_base":"https://api.example/v1","api_key":" sk-1 ","auto_health_enabled":true,)"
      R"("enabled":true,"name":" My Claude ","protocol":"anthropic","provider":" My Claude "})");
  // Without a display name the model is named by its id, trimmed.
  EXPECT_EQ(BodyOf("POST", kModelPath),
            R"({"display_name":"claude-x","enabled":true,"model_key":" claude-x ",)"
            R"("supports_streaming":true,"supports_tools":true,"supports_vision":false,)"
            R"("upstream_model_id":" claude-x "})");
  // The model reply has no channel name or protocol; the result carries those of the created
  // channel, with the name unpadded as in the channel reply. supports_streaming is true here, as
  // it was sent, although the reply says false.
  EXPECT_EQ(
      json::Encode(*m),
      R"({"id":70,"channel_id":7,"channel_name":"My Claude","provider":"My Claude",)"
      R"("protocol":"anthropic","model_id":"claude-x","upstream_model_id":"claude-x",)"
      R"("model_key":"claude-x","display_name":"claude-x","supports_tools":true,)"
      R"("supports_vision":false,"supports_streaming":true,"enabled":true,"selected":false})");

  // Leaves only the second call's requests for BodyOf to find.
  host_.ClearRequests();
  ProviderInput named = Input();
  named.DisplayName = "  Claude X ";
  ASSERT_TRUE(AddProvider(*api_, ctx_, named));
  EXPECT_NE(BodyOf("POST", kModelPath).find(R"("display_name":"Claude X")"), std::string::npos);
}

TEST_F(ProvidersTest, AddRefusesUnsupportedTypesBeforeSending) {
  ProviderInput in = Input();
  in.Type = " gemini\t";
  auto m = AddProvider(*api_, ctx_, in);
  ASSERT_FALSE(m);
  // The error quotes the type as it was passed in, not trimmed, with the tab escaped as a
  // backslash and a t.
  EXPECT_EQ(m.error().message(), "unsupported provider type \" gemini\\t\"");
  EXPECT_EQ(host_.RequestCount(), 0u);

  host_.Script("POST", "/api/llm/channels", {409, R"({"error":"name taken"})"});
  m = AddProvider(*api_, ctx_, Input());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "dovrin API POST /api/llm/channels: name taken");
  // The channel was never created, so no DELETE may follow.
  EXPECT_EQ(Calls(), std::vector<std::string>{"POST /api/llm/channels"}) << "nothing to undo";
}

// Covers both outcomes of the cleanup. If it works, the caller sees the model error alone; if it
// fails, the message joins both errors, because a channel without its model is then left on the
// host.
TEST_F(ProvidersTest, AddRollsBackTheChannelWhenTheModelFails) {
  host_.Script("POST", "/api/llm/channels", {201, kCreatedChannel});
  host_.Script("POST", kModelPath, {422, R"({"error":"bad model"})"});
  const std::string model_err = "dovrin API POST /api/llm/channels/7/models: bad model";
  struct Case {
    const char* name;
    Reply del;
    std::string want;
  } cases[] = {
      {"rollback succeeded", {204, ""}, model_err},
      {"rollback failed",
       {500, R"({"error":"locked"})"},
       "create provider model: " + model_err +
           "; rollback channel: dovrin API DELETE /api/llm/channels/7: locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    host_.Script("DELETE", "/api/llm/channels/7", c.del);
    auto m = AddProvider(*api_, ctx_, Input());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
    // The DELETE is sent once in both cases; a failed rollback is not repeated.
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"POST /api/llm/channels", "POST " + std::string(kModelPath),
                                        "DELETE /api/llm/channels/7"}));
    EXPECT_EQ(BodyOf("DELETE", "/api/llm/channels/7"), "");
  }
}

TEST_F(ProvidersTest, RollbackOutlivesTheCancelledRequest) {
  // The handler below captures cancel with an initializer because C++17 does not allow a
  // structured binding to be captured directly.
  auto [ctx, cancel] = WithCancel(ctx_);
  host_.Script("POST", "/api/llm/channels", {201, kCreatedChannel});
  // The client gives up while the model is being created.
  host_.Handle("POST", kModelPath, [cancel = cancel](const RecordedRequest&) {
    // Cancelling inside the handler puts the cancellation after the channel exists and before the
    // model reply arrives, the moment when a rollback is needed.
    cancel();
    return Reply{500, R"({"error":"late"})", std::chrono::seconds(5)};
  });
  host_.Script("DELETE", "/api/llm/channels/7", {204, ""});
  auto m = AddProvider(*api_, ctx, Input());
  ASSERT_FALSE(m);
  EXPECT_TRUE(ctx.Done());
  // The caller gets the cancellation, not the 500 with its text late.
  EXPECT_TRUE(m.error().Is(kCanceled)) << m.error().message();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The request's context is already done at this point, so the DELETE can reach the host only if
  // the rollback does not depend on that context.
  EXPECT_EQ(calls[2], "DELETE /api/llm/channels/7");
}

// The update replaces the channel as a whole: an empty key is sent as an empty string and not left
// out, provider repeats the name, and auto_health_enabled is sent as true without being a
// parameter.
TEST_F(ProvidersTest, UpdateSendsTheWholeChannel) {
  host_.Script("PUT", "/api/llm/channels/12",
               {200, R"({"id":12,"name":"n","protocol":"openai_responses",
      "api_base":"https://r.example","enabled":false,"auto_health_enabled":true})"});
  auto p = UpdateProvider(*api_, ctx_, 12, "n", "OpenAI Response", "https://r.example/", "", false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(BodyOf("PUT", "/api/llm/channels/12"),
            R"({"api_base":"https://r.example","api_key":"","auto_health_enabled":true,)"
            R"("enabled":false,"name":"n","protocol":"openai_responses","provider":"n"})");
  EXPECT_EQ(p->ID, 12u);
  EXPECT_EQ(p->Type, "openai response");
  // The reply has no runtime object, which leaves the health state empty.
  EXPECT_TRUE(p->HealthState.empty());

  host_.ClearRequests();
  auto bad = UpdateProvider(*api_, ctx_, 12, "n", "gemini", "", "", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported provider type \"gemini\"");
  EXPECT_EQ(host_.RequestCount(), 0u);
}

TEST_F(ProvidersTest, SyncModels) {
  // Channel id 0 is passed on to the host like any other id, and a null reply again means no
  // models.
  host_.Script("POST", "/api/llm/channels/0/sync-models", {200, "null"});
  host_.Script("POST", "/api/llm/channels/9/sync-models",
               {200, R"([{"id":90,"channel_id":9,"channel_name":"c","upstream_model_id":"m",
                         "supports_vision":true}])"});
  auto none = SyncProviderModels(*api_, ctx_, 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(json::Encode(*none), "[]");
  auto some = SyncProviderModels(*api_, ctx_, 9);
  ASSERT_TRUE(some) << some.error().message();
  ASSERT_EQ(some->size(), 1u);
  // Synced models go through the same defaults as the catalog: provider from channel_name, model
  // id from upstream_model_id, and streaming on when the field is absent. No routes are read, so
  // none is marked as selected.
  EXPECT_EQ((*some)[0].Provider, "c");
  EXPECT_EQ((*some)[0].ModelID, "m");
  EXPECT_TRUE((*some)[0].SupportsVision);
  EXPECT_TRUE((*some)[0].SupportsStreaming);
  EXPECT_FALSE((*some)[0].Selected);
  EXPECT_EQ(BodyOf("POST", "/api/llm/channels/9/sync-models"), "{}");
}

}  // namespace
}  // namespace dovrin::bridge
