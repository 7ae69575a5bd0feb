// Model and provider records of the client protocol: what "model.list",
// "model.select" and "provider.*" take and give. The model catalog's own
// records (Model, ModelPurpose, ModelSelection) are in purposes.h.
//
// A provider is an upstream model service reached through one of the host's
// channels; its id is the channel id:
//
//   ProviderUpdateParams p{3, "Local", "openai", "http://127.0.0.1:11434/v1", "", true};
//   std::string params = json::Encode(p);  // no "api_key": it is left out when empty
//
// Plain values: copy them freely; they are not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/purposes.h"
#include "support/json.h"

namespace dovrin::protocol {

// Parameters of "model.select". The purpose may be given loosely (any case,
// surrounding space, a few aliases such as "vision"; empty means
// "brain_thinking").
struct SelectModelParams {
  std::string Purpose;
  uint64_t ModelID = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("purpose", &SelectModelParams::Purpose),
                           json::F("model_id", &SelectModelParams::ModelID));
  }
};

// The answer of "model.list"; members written in this order.
struct ModelListResult {
  std::optional<Model> CurrentModel;  // null when "brain_thinking" has none
  std::vector<ModelPurpose> ModelPurposes;
  std::vector<Model> Models;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("current_model", &ModelListResult::CurrentModel),
                           json::F("model_purposes", &ModelListResult::ModelPurposes),
                           json::F("models", &ModelListResult::Models));
  }
};

// One provider, as "provider.list", "provider.update" and "hello" show it.
struct Provider {
  uint64_t ID = 0;  // the channel id
  std::string Name;
  std::string Provider;
  std::string Type;      // the label of Protocol ("openai compatible", ...)
  std::string Protocol;  // as the host reports it
  std::string APIBase;
  bool CredentialConfigured = false;
  int64_t ModelCount = 0;
  bool Enabled = false;
  bool AutoHealthEnabled = false;
  std::string HealthState;
  static constexpr auto JsonFields() {
    using P = protocol::Provider;
    return std::make_tuple(json::F("id", &P::ID), json::F("name", &P::Name),
                           json::F("provider", &P::Provider, json::kOmitEmpty),
                           json::F("type", &P::Type), json::F("protocol", &P::Protocol),
                           json::F("api_base", &P::APIBase),
                           json::F("credential_configured", &P::CredentialConfigured),
                           json::F("model_count", &P::ModelCount), json::F("enabled", &P::Enabled),
                           json::F("auto_health_enabled", &P::AutoHealthEnabled),
                           json::F("health_state", &P::HealthState, json::kOmitEmpty));
  }
};

// Parameters of "provider.add": a channel and its first model.
struct ProviderInput {
  std::string Name;
  std::string Type;  // as typed by the user ("openai", "Anthropic Messages", ...)
  std::string APIBase;
  std::string APIKey;
  std::string ModelID;      // upstream id of the first model
  std::string DisplayName;  // of that model
  bool SupportsTools = false;
  bool SupportsVision = false;
  static constexpr auto JsonFields() {
    using P = ProviderInput;
    return std::make_tuple(json::F("name", &P::Name), json::F("type", &P::Type),
                           json::F("api_base", &P::APIBase), json::F("api_key", &P::APIKey),
                           json::F("model_id", &P::ModelID),
                           json::F("display_name", &P::DisplayName, json::kOmitEmpty),
                           json::F("supports_tools", &P::SupportsTools),
                           json::F("supports_vision", &P::SupportsVision));
  }
};

// Parameters of "provider.update"; an empty APIKey is left out.
struct ProviderUpdateParams {
  uint64_t ID = 0;
  std::string Name;
  std::string Type;
  std::string APIBase;
  std::string APIKey;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using P = ProviderUpdateParams;
    return std::make_tuple(json::F("id", &P::ID), json::F("name", &P::Name),
                           json::F("type", &P::Type), json::F("api_base", &P::APIBase),
                           json::F("api_key", &P::APIKey, json::kOmitEmpty),
                           json::F("enabled", &P::Enabled));
  }
};

// Parameters of "provider.sync".
struct ProviderSyncParams {
  uint64_t ProviderID = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("provider_id", &ProviderSyncParams::ProviderID));
  }
};

}  // namespace dovrin::protocol
