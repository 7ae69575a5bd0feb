#include "protocol/llm_records.h"

#include <gtest/gtest.h>

namespace dovrin::protocol {
namespace {

// The host writes these records and the plugin reads them back. A member the
// reader defaults to something other than false (streaming) or that may be
// null (candidate ids, the runtime) must be written, as null when absent:
// left out, a false would read as true.
TEST(LlmRecords, WrittenAsTheHostSendsThem) {
  channelModelView plain;
  plain.ID = 7;
  plain.ChannelID = 2;
  plain.ModelKey = "k";
  channelModelView batch = plain;
  batch.SupportsVision = false;
  batch.SupportsStreaming = false;

  routeCandidate by_key;
  by_key.Position = 1;
  by_key.ModelKey = "k";
  routeCandidate by_model{0, "channel", 2, 7, "k"};

  channelView unprobed;
  unprobed.ID = 3;
  unprobed.Name = "c";
  channelView healthy = unprobed;
  healthy.Runtime = channelRuntime{"healthy"};

  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"model flags unknown", json::Encode(plain),
       R"({"id":7,"channel_id":2,"channel_name":"","protocol":"","upstream_model_id":"",)"
       R"("model_key":"k","display_name":"","supports_tools":false,"supports_vision":null,)"
       R"("supports_streaming":null,"enabled":false})"},
      {"model flags false", json::Encode(batch),
       R"({"id":7,"channel_id":2,"channel_name":"","protocol":"","upstream_model_id":"",)"
       R"("model_key":"k","display_name":"","supports_tools":false,"supports_vision":false,)"
       R"("supports_streaming":false,"enabled":false})"},
      {"candidate by key only", json::Encode(by_key),
       R"({"position":1,"target_type":"","channel_id":null,"channel_model_id":null,)"
       R"("model_key":"k"})"},
      {"candidate by model", json::Encode(by_model),
       R"({"position":0,"target_type":"channel","channel_id":2,"channel_model_id":7,)"
       R"("model_key":"k"})"},
      {"channel without runtime", json::Encode(unprobed),
       R"({"id":3,"name":"c","provider":"","protocol":"","api_base":"",)"
       R"("credential_configured":false,"model_count":0,"enabled":false,)"
       R"("auto_health_enabled":false,"runtime":null})"},
      {"channel with runtime", json::Encode(healthy),
       R"({"id":3,"name":"c","provider":"","protocol":"","api_base":"",)"
       R"("credential_configured":false,"model_count":0,"enabled":false,)"
       R"("auto_health_enabled":false,"runtime":{"state":"healthy"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace dovrin::protocol
