/*
 * Carries provider requests from terminal clients to the host's channel endpoints and turns the
 * replies into client records. The write calls first reduce the typed provider type to a protocol
 * name, then send one shared body shape; channel replies return through a single converter. Adding
 * a provider takes two dependent POSTs, because the id from the first builds the path of the
 * second, and a DELETE undoes the first when the second fails. A failed host call ends in an error
 * result, not a shortened list.
 */
#include "bridge/api/providers.h"

#include "support/text.h"

namespace dovrin::bridge {

namespace {

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string channelPath(uint64_t id) { return "/api/llm/channels/" + std::to_string(id); }

// Shared by create and update, so both send the same full set of keys. The name is sent twice,
// also as "provider", so renaming a channel changes both.
json::Object channelBody(std::string_view name, const std::string& protocol,
                         std::string_view api_base, std::string_view api_key, bool enabled) {
  return json::Object{{"name", name},
                      {"provider", name},
                      {"protocol", protocol},
                      {"api_base", withoutTrailingSlashes(api_base)},
                      {"api_key", api_key},
                      {"enabled", enabled},
                      {"auto_health_enabled", true}};
}

}  // namespace

std::string normalizeProviderType(std::string_view type) {
  std::string t(TrimSpace(type));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Each separator becomes exactly one underscore: "OpenAI-Compatible" ends as
    // "openai_compatible" and matches below, while two spaces between the words give two
    // underscores and match nothing.
    if (c == '-' || c == ' ') c = '_';
  }
  // "openai_compatiable" is a misspelling users and older clients send.
  if (t == "openai" || t == "chat_completions" || t == "openai_compatible" ||
      t == "openai_compatiable") {
    return "openai";
  }
  if (t == "anthropic" || t == "anthropic_message" || t == "anthropic_messages") {
    return "anthropic";
  }
  // The singular "openai_response" must stay accepted, since the label "openai response"
  // normalizes to it.
  if (t == "responses" || t == "openai_response" || t == "openai_responses") {
    return "openai_responses";
  }
  return "";
}

std::string providerTypeLabel(std::string_view protocol) {
  std::string p = normalizeProviderType(protocol);
  if (p == "openai") return "openai compatible";
  if (p == "anthropic") return "anthropic message";
  if (p == "openai_responses") return "openai response";
  // Returns the argument rather than p, which is empty here.
  return std::string(protocol);
}

protocol::Provider providerFromChannel(const channelView& c) {
  protocol::Provider p;
  p.ID = c.ID;
  p.Name = c.Name;
  p.Provider = c.Provider;
  p.Type = providerTypeLabel(c.Protocol);
  p.Protocol = c.Protocol;
  p.APIBase = c.APIBase;
  p.CredentialConfigured = c.CredentialConfigured;
  p.ModelCount = c.ModelCount;
  p.Enabled = c.Enabled;
  p.AutoHealthEnabled = c.AutoHealthEnabled;
  // Without runtime data, HealthState keeps its default.
  if (c.Runtime) p.HealthState = c.Runtime->State;
  return p;
}

Result<std::vector<protocol::Provider>> Providers(const APIClient& api, const Context& ctx) {
  std::vector<channelView> channels;
  if (auto st = api.request(ctx, "GET", "/api/llm/channels", kNoBody, &channels); !st) {
    return Fail(st.error());
  }
  std::vector<protocol::Provider> out;
  out.reserve(channels.size());
  for (const channelView& c : channels) out.push_back(providerFromChannel(c));
  return out;
}

Result<Model> AddProvider(const APIClient& api, const Context& ctx,
                          const protocol::ProviderInput& in) {
  const std::string protocol = normalizeProviderType(in.Type);
  if (protocol.empty()) return Failf("unsupported provider type {}", Quote(in.Type));

  createdChannel channel;
  if (auto st = api.request(ctx, "POST", "/api/llm/channels",
                            channelBody(in.Name, protocol, in.APIBase, in.APIKey, true), &channel);
      !st) {
    return Fail(st.error());
  }

  // The model id serves as both upstream id and key, and as display name when the input has none.
  json::Object model_body{{"upstream_model_id", in.ModelID},
                          {"model_key", in.ModelID},
                          {"display_name", firstNonEmpty({in.DisplayName, in.ModelID})},
                          {"supports_tools", in.SupportsTools},
                          {"supports_vision", in.SupportsVision},
                          {"supports_streaming", true},
                          {"enabled", true}};
  channelModelView created;
  auto st = api.request(ctx, "POST", channelPath(channel.ID) + "/models", model_body, &created);
  if (!st) {
    // A channel without its model is useless to the user; remove it even when
    // the client's request is already gone.
    auto [rollback_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kProviderRollbackTimeout);
    Status del = api.request(rollback_ctx, "DELETE", channelPath(channel.ID));
    cancel();
    // When the DELETE fails too, both messages are reported, because the channel may still exist
    // on the host.
    if (del) return Fail(st.error());
    return Fail(Error(fmt::format("create provider model: {}; rollback channel: {}",
                                  st.error().message(), del.error().message())));
  }

  // The reply may leave out what this request just chose: the channel's name
  // and protocol come from the channel, and the model streams.
  Model m = modelFromChannelModel(created);
  // These assignments overwrite whatever the reply held. Provider gets the channel's name,
  // matching channelBody, which sends the name as the provider.
  m.ChannelName = channel.Name;
  m.Provider = channel.Name;
  m.Protocol = channel.Protocol;
  m.SupportsStreaming = true;
  return m;
}

// No field can be left out of the request, so a caller must pass the current values of those it
// does not mean to change.
Result<protocol::Provider> UpdateProvider(const APIClient& api, const Context& ctx, uint64_t id,
                                          std::string_view name, std::string_view type,
                                          std::string_view api_base, std::string_view api_key,
                                          bool enabled) {
  const std::string protocol = normalizeProviderType(type);
  if (protocol.empty()) return Failf("unsupported provider type {}", Quote(type));
  channelView updated;
  if (auto st = api.request(ctx, "PUT", channelPath(id),
                            channelBody(name, protocol, api_base, api_key, enabled), &updated);
      !st) {
    return Fail(st.error());
  }
  return providerFromChannel(updated);
}

// Unlike AddProvider, this adds nothing to the converted models: channel name and protocol are
// whatever modelFromChannelModel yields from the reply.
Result<std::vector<Model>> SyncProviderModels(const APIClient& api, const Context& ctx,
                                              uint64_t id) {
  std::vector<channelModelView> models;
  if (auto st = api.request(ctx, "POST", channelPath(id) + "/sync-models", json::Object{}, &models);
      !st) {
    return Fail(st.error());
  }
  std::vector<Model> out;
  out.reserve(models.size());
  for (const channelModelView& m : models) out.push_back(modelFromChannelModel(m));
  return out;
}

}  // namespace dovrin::bridge
