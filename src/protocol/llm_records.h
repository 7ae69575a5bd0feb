// The host's model channels, channel models and model routes as its control
// API lists them (/api/llm/channels, /api/llm/models, /api/llm/routes).
//
// The host writes these records and the bridge reads them back, so both use
// the one declaration here:
//
//   std::vector<routeView> routes;
//   Status st = json::DecodeText(reply_body, routes);
//   std::string body = json::Encode(routes);  // what the host sends
//
// Members the host may leave out or send as null are optional; such a member
// is written as null when absent, never left out, because the reader gives
// some of them a default other than false (a model streams unless told not
// to). Plain values: copy them freely; they are not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/json.h"

namespace dovrin::protocol {

// One model of a channel (GET /api/llm/models, a channel's model creation and
// its model sync).
struct channelModelView {
  uint64_t ID = 0;
  uint64_t ChannelID = 0;
  std::string ChannelName;
  std::string Protocol;
  std::string UpstreamModelID;
  std::string ModelKey;
  std::string DisplayName;
  bool SupportsTools = false;
  std::optional<bool> SupportsVision;     // absent or null: not vision capable
  std::optional<bool> SupportsStreaming;  // absent or null: streaming
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using V = channelModelView;
    return std::make_tuple(
        json::F("id", &V::ID), json::F("channel_id", &V::ChannelID),
        json::F("channel_name", &V::ChannelName), json::F("protocol", &V::Protocol),
        json::F("upstream_model_id", &V::UpstreamModelID), json::F("model_key", &V::ModelKey),
        json::F("display_name", &V::DisplayName), json::F("supports_tools", &V::SupportsTools),
        json::F("supports_vision", &V::SupportsVision),
        json::F("supports_streaming", &V::SupportsStreaming), json::F("enabled", &V::Enabled));
  }
};

// One candidate of a route. Only the first candidate's channel_model_id names
// the purpose's current model; a candidate may carry just a model key.
struct routeCandidate {
  int64_t Position = 0;
  std::string TargetType;  // "channel" for every candidate a client writes
  std::optional<uint64_t> ChannelID;
  std::optional<uint64_t> ChannelModelID;
  std::string ModelKey;
  static constexpr auto JsonFields() {
    using V = routeCandidate;
    return std::make_tuple(
        json::F("position", &V::Position), json::F("target_type", &V::TargetType),
        json::F("channel_id", &V::ChannelID), json::F("channel_model_id", &V::ChannelModelID),
        json::F("model_key", &V::ModelKey));
  }
};

// One purpose's route (GET /api/llm/routes, and the reply of its update).
struct routeView {
  uint64_t ID = 0;
  std::string Purpose;
  bool UseStreaming = false;
  int64_t MaxAttempts = 0;
  double TotalBudgetSeconds = 0;
  std::string AllCoolingPolicy;
  bool Enabled = false;
  std::vector<routeCandidate> Candidates;
  static constexpr auto JsonFields() {
    using V = routeView;
    return std::make_tuple(json::F("id", &V::ID), json::F("purpose", &V::Purpose),
                           json::F("use_streaming", &V::UseStreaming),
                           json::F("max_attempts", &V::MaxAttempts),
                           json::F("total_budget_seconds", &V::TotalBudgetSeconds),
                           json::F("all_cooling_policy", &V::AllCoolingPolicy),
                           json::F("enabled", &V::Enabled), json::F("candidates", &V::Candidates));
  }
};

struct channelRuntime {
  std::string State;  // the channel's health, e.g. "healthy"
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("state", &channelRuntime::State));
  }
};

// One channel (GET /api/llm/channels, and the reply of a channel update). The
// credential itself never leaves the host; only whether one is set.
struct channelView {
  uint64_t ID = 0;
  std::string Name;
  std::string Provider;
  std::string Protocol;
  std::string APIBase;
  bool CredentialConfigured = false;
  int64_t ModelCount = 0;
  bool Enabled = false;
  bool AutoHealthEnabled = false;
  std::optional<channelRuntime> Runtime;
  static constexpr auto JsonFields() {
    using V = channelView;
    return std::make_tuple(
        json::F("id", &V::ID), json::F("name", &V::Name), json::F("provider", &V::Provider),
        json::F("protocol", &V::Protocol), json::F("api_base", &V::APIBase),
        json::F("credential_configured", &V::CredentialConfigured),
        json::F("model_count", &V::ModelCount), json::F("enabled", &V::Enabled),
        json::F("auto_health_enabled", &V::AutoHealthEnabled), json::F("runtime", &V::Runtime));
  }
};

// What a client reads of the reply to a channel creation (the host may send
// the whole channel).
struct createdChannel {
  uint64_t ID = 0;
  std::string Name;
  std::string Protocol;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &createdChannel::ID),
                           json::F("name", &createdChannel::Name),
                           json::F("protocol", &createdChannel::Protocol));
  }
};

}  // namespace dovrin::protocol
