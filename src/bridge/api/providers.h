// Providers: the host's model channels as terminal clients see them.
//
// A provider is an upstream model service reached through a host channel: a
// name, a wire protocol, a base URL, a credential and the models offered there.
//
//   auto providers = Providers(api, ctx);
//   auto model = AddProvider(api, ctx, input);  // channel + its first model
//
// The functions keep no state and may run concurrently; the host orders them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/api_client.h"
#include "bridge/api/models.h"
#include "protocol/llm_records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

struct Provider {
  uint64_t ID = 0;  // the channel id
  std::string Name;
  std::string Provider;
  std::string Type;      // providerTypeLabel of Protocol
  std::string Protocol;  // as the host reports it
  std::string APIBase;
  bool CredentialConfigured = false;
  int64_t ModelCount = 0;
  bool Enabled = false;
  bool AutoHealthEnabled = false;
  std::string HealthState;
  static constexpr auto JsonFields() {
    using P = bridge::Provider;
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
  std::string Type;  // as typed by the user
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

// Parameters of "provider.update".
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

using protocol::channelRuntime;
using protocol::channelView;
using protocol::createdChannel;

// How long the removal of a half-created channel may take. It runs even when
// the client's request has just been cancelled or timed out.
inline constexpr std::chrono::seconds kProviderRollbackTimeout{5};

// "openai", "anthropic" or "openai_responses" for a provider type as a user
// may type it ("OpenAI-Compatible", "Anthropic Messages", "responses", ...);
// "" when unsupported.
std::string normalizeProviderType(std::string_view type);

// The label shown for a channel protocol ("openai compatible", "anthropic
// message", "openai response"); an unknown protocol is shown as it is. Each
// label normalizes back to its protocol.
std::string providerTypeLabel(std::string_view protocol);

// A host channel as a Provider.
Provider providerFromChannel(const channelView& c);

// Every channel of the host, in the host's order ([] when none).
Result<std::vector<Provider>> Providers(const APIClient& api, const Context& ctx);

// Creates the channel and then its first model, and returns that model. When
// the model cannot be created the channel is deleted again (under its own
// 5-second limit, whatever became of ctx): if that works the model error is
// returned as it is, otherwise "create provider model: %w; rollback channel:
// %v". "unsupported provider type %q" is detected before any host call.
Result<Model> AddProvider(const APIClient& api, const Context& ctx, const ProviderInput& in);

// Rewrites channel `id` (the key is sent also when empty; auto health always
// on) and returns the channel as the host reports it afterwards.
Result<Provider> UpdateProvider(const APIClient& api, const Context& ctx, uint64_t id,
                                std::string_view name, std::string_view type,
                                std::string_view api_base, std::string_view api_key, bool enabled);

// Asks the host to refresh channel `id`'s models and returns them ([] when
// none).
Result<std::vector<Model>> SyncProviderModels(const APIClient& api, const Context& ctx,
                                              uint64_t id);

}  // namespace dovrin::bridge
