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
#include "protocol/model_records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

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
protocol::Provider providerFromChannel(const channelView& c);

// Every channel of the host, in the host's order ([] when none).
Result<std::vector<protocol::Provider>> Providers(const APIClient& api, const Context& ctx);

// Creates the channel and then its first model, and returns that model. When
// the model cannot be created the channel is deleted again (under its own
// 5-second limit, whatever became of ctx): if that works the model error is
// returned as it is, otherwise "create provider model: %w; rollback channel:
// %v". "unsupported provider type %q" is detected before any host call.
Result<Model> AddProvider(const APIClient& api, const Context& ctx,
                          const protocol::ProviderInput& in);

// Rewrites channel `id` (the key is sent also when empty; auto health always
// on) and returns the channel as the host reports it afterwards.
Result<protocol::Provider> UpdateProvider(const APIClient& api, const Context& ctx, uint64_t id,
                                          std::string_view name, std::string_view type,
                                          std::string_view api_base, std::string_view api_key,
                                          bool enabled);

// Asks the host to refresh channel `id`'s models and returns them ([] when
// none).
Result<std::vector<Model>> SyncProviderModels(const APIClient& api, const Context& ctx,
                                              uint64_t id);

}  // namespace dovrin::bridge
