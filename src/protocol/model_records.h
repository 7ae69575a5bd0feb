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
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/purposes.h"
#include "support/json.h"

namespace dovrin::protocol {

struct SelectModelParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"model.select\".";
  std::string Purpose;
  uint64_t ModelID = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("purpose", &SelectModelParams::Purpose)
            .Doc("a purpose name; any case, surrounding space and a few aliases (such as "
                 "\"vision\") are accepted; empty means \"brain_thinking\""),
        json::F("model_id", &SelectModelParams::ModelID).Doc("a Model id"));
  }
};

struct ModelListResult {
  static constexpr std::string_view kJsonDoc = "The answer of \"model.list\".";
  std::optional<Model> CurrentModel;  // null when "brain_thinking" has none
  std::vector<ModelPurpose> ModelPurposes;
  std::vector<Model> Models;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("current_model", &ModelListResult::CurrentModel)
                               .Doc("the model of \"brain_thinking\"; null when it has none"),
                           json::F("model_purposes", &ModelListResult::ModelPurposes)
                               .Doc("the known purposes in their fixed order"),
                           json::F("models", &ModelListResult::Models));
  }
};

struct Provider {
  static constexpr std::string_view kJsonDoc =
      "An upstream model service reached through one of the host's channels.";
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
    return std::make_tuple(
        json::F("id", &P::ID).Doc("the channel id"), json::F("name", &P::Name),
        json::F("provider", &P::Provider, json::kOmitEmpty),
        json::F("type", &P::Type).Doc("a label of protocol (\"openai compatible\", ...)"),
        json::F("protocol", &P::Protocol).Doc("as the host reports it"),
        json::F("api_base", &P::APIBase),
        json::F("credential_configured", &P::CredentialConfigured)
            .Doc("an API key is stored (it is never shown)"),
        json::F("model_count", &P::ModelCount).Doc("the number of its models"),
        json::F("enabled", &P::Enabled), json::F("auto_health_enabled", &P::AutoHealthEnabled),
        json::F("health_state", &P::HealthState, json::kOmitEmpty));
  }
};

struct ProviderInput {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"provider.add\": a provider and its first model.";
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
    return std::make_tuple(
        json::F("name", &P::Name),
        json::F("type", &P::Type)
            .Doc("as a user types it (\"openai\", \"Anthropic Messages\", ...)"),
        json::F("api_base", &P::APIBase),
        json::F("api_key", &P::APIKey).Doc("the credential; stored by the host, never echoed"),
        json::F("model_id", &P::ModelID).Doc("the upstream id of the first model"),
        json::F("display_name", &P::DisplayName, json::kOmitEmpty).Doc("of that model"),
        json::F("supports_tools", &P::SupportsTools),
        json::F("supports_vision", &P::SupportsVision));
  }
};

struct ProviderUpdateParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"provider.update\".";
  uint64_t ID = 0;
  std::string Name;
  std::string Type;
  std::string APIBase;
  std::string APIKey;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using P = ProviderUpdateParams;
    return std::make_tuple(json::F("id", &P::ID).Doc("the provider's id"),
                           json::F("name", &P::Name), json::F("type", &P::Type),
                           json::F("api_base", &P::APIBase),
                           json::F("api_key", &P::APIKey, json::kOmitEmpty)
                               .Doc("absent or empty: the stored key is kept"),
                           json::F("enabled", &P::Enabled));
  }
};

struct ProviderSyncParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"provider.sync\".";
  uint64_t ProviderID = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("provider_id", &ProviderSyncParams::ProviderID).Doc("the provider's id"));
  }
};

}  // namespace dovrin::protocol
