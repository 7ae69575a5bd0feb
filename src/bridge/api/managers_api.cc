#include "bridge/api/managers_api.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/text.h"

namespace dovrin::bridge {

namespace {

// A reply list the host sent as null is shown as an empty one.
template <class T>
Result<std::vector<T>> getList(const APIClient& api, const Context& ctx, const std::string& path) {
  std::vector<T> out;
  if (auto st = api.request(ctx, "GET", path, kNoBody, &out); !st) return Fail(st.error());
  return out;
}

// The list getList<T> gives, written from the reply one record at a time.
template <class T>
Result<json::Any> getListEncoded(const APIClient& api, const Context& ctx,
                                 const std::string& path) {
  // Filled by the callback below through a reference. It may hold part of a list when writing
  // fails, so it is returned only after requestText reports success.
  json::Any out;
  auto write = [&out](std::string_view reply) -> Status {
    // About the size of the reply: one buffer, not a series of doubling ones.
    out.encoded.reserve(reply.size() + 2);
    json::Writer w(out.encoded);
    // An empty reply has no document to parse, so a default TextValue goes through the same list
    // writer.
    if (reply.empty()) return json::WriteDecodedList<T>(json::TextValue{}, w);
    // The document stays in scope until the list is written, because its root is read during the
    // writing.
    auto doc = json::TextDoc::Read(reply);
    if (!doc) return Fail(doc.error());
    return json::WriteDecodedList<T>(doc->Root(), w);
  };
  if (auto st = api.requestText(ctx, "GET", path, kNoBody, write); !st) return Fail(st.error());
  return out;
}

// The value is written into the body where it lies, not copied first.
template <class V>
Status putConfig(const APIClient& api, const Context& ctx, std::string_view key, const V& value) {
  if (TrimSpace(key).empty()) return Failf("config key is required");
  // A terminal client changes only this plugin's settings.
  return api.request(ctx, "PUT", "/api/config/" + escapePathSegment(key),
                     protocol::BasicConfigUpdateBody<const V*>{kConfigModule, &value});
}

// Expects a key that is already trimmed, as both callers pass it: a key of spaces would count as
// present here. "c1" gives "?routing_key=c1", an empty key gives no query at all.
std::string routingQuery(std::string_view routing_key) {
  if (routing_key.empty()) return "";
  return "?routing_key=" + escapeQuery(routing_key);
}

// What the host is taken to have done when its reply does not say.
std::string defaultPluginStatus(std::string_view action) {
  if (action == "reload") return "reloaded";
  if (action == "enable") return "enabled";
  if (action == "disable") return "disabled";
  // For another action the status stays empty, so no outcome is made up.
  return "";
}

// {"chain_id": trimmed id} when the id is not blank, else {}.
json::Object chainBody(std::string_view chain_id) {
  json::Object body;
  std::string_view id = TrimSpace(chain_id);
  if (!id.empty()) body["chain_id"] = id;
  return body;
}

// The body of an application's opening: chain_id when it is not blank, config
// when one was given (even {}), written where it lies.
template <class V>
struct openBody {
  std::string ChainID;
  std::optional<const V*> Config;
  size_t configSize = 0;  // about the length of the config's text
  size_t SizeHint() const { return ChainID.size() + configSize + 32; }
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("chain_id", &openBody::ChainID, json::kOmitEmpty),
                           json::F("config", &openBody::Config, json::kOmitEmpty));
  }
};

template <class V>
Result<ApplicationInstance> openApplication(const APIClient& api, const Context& ctx,
                                            std::string_view id, std::string_view chain_id,
                                            const V* config, size_t config_size) {
  const std::string app(TrimSpace(id));
  if (app.empty()) return Failf("application id is required");
  openBody<V> body;
  body.ChainID = TrimSpace(chain_id);
  if (config != nullptr) body.Config = config;
  body.configSize = config_size;
  ApplicationInstance res;
  if (auto st = api.request(ctx, "POST", "/api/applications/" + escapePathSegment(app) + "/open",
                            body, &res);
      !st) {
    return Fail(st.error());
  }
  return res;
}

}  // namespace

Result<ConfigModuleList> ConfigSchema(const APIClient& api, const Context& ctx) {
  ConfigSchemaResult res;
  if (auto st = api.request(ctx, "GET", "/api/config/schema", kNoBody, &res); !st) {
    return Fail(st.error());
  }
  // The explicit move is needed because a member of a local is not moved on return by itself;
  // without it the whole module list would be copied.
  return std::move(res.Modules);
}

Status UpdateConfig(const APIClient& api, const Context& ctx, std::string_view key,
                    const json::Any& value) {
  return putConfig(api, ctx, key, value);
}

// Both overloads share putConfig, which is instantiated for the value's type, so the key check and
// the path are the same for either.
Status UpdateConfig(const APIClient& api, const Context& ctx, std::string_view key,
                    const json::TextValue& value) {
  return putConfig(api, ctx, key, value);
}

Result<AuthTokenStatusRecord> AuthTokenStatus(const APIClient& api, const Context& ctx,
                                              bool reveal) {
  AuthTokenStatusRecord res;
  // When reveal is false the parameter is left out, not sent as 0.
  const char* path = reveal ? "/api/auth/token?reveal=1" : "/api/auth/token";
  if (auto st = api.request(ctx, "GET", path, kNoBody, &res); !st) return Fail(st.error());
  return res;
}

// Takes the client as non-const, unlike the other operations, because it replaces the client's
// token.
Result<AuthTokenRegenerateResult> RegenerateAuthToken(APIClient& api, const Context& ctx) {
  AuthTokenRegenerateResult res;
  if (auto st = api.request(ctx, "POST", "/api/auth/token/regenerate", json::Object{}, &res); !st) {
    return Fail(st.error());
  }
  // The host now refuses the old token: switch every connection over at once.
  std::string_view token = TrimSpace(res.Token);
  // The token is a view into res.Token, so it has to be used before res is returned. A blank token
  // in the reply leaves the client's current one in place.
  if (!token.empty()) api.SetToken(token);
  return res;
}

Result<std::vector<HostPlugin>> ListPlugins(const APIClient& api, const Context& ctx) {
  return getList<HostPlugin>(api, ctx, "/api/plugins");
}

Result<json::Any> EncodedPlugins(const APIClient& api, const Context& ctx) {
  return getListEncoded<HostPlugin>(api, ctx, "/api/plugins");
}

// The id " web " with the action "reload" posts to "/api/plugins/web/reload". Only the id is
// escaped; the action goes into the path as given, so callers should pass a fixed word as the
// three wrappers do.
Result<PluginActionResult> pluginAction(const APIClient& api, const Context& ctx,
                                        std::string_view id, std::string_view action) {
  const std::string plugin(TrimSpace(id));
  if (plugin.empty()) return Failf("plugin id is required");
  PluginActionResult res;
  std::string path = "/api/plugins/" + escapePathSegment(plugin) + "/" + std::string(action);
  if (auto st = api.request(ctx, "POST", path, json::Object{}, &res); !st) return Fail(st.error());
  // Values the host did send are kept; only empty ones are replaced, the id by its trimmed but
  // unescaped form.
  if (res.ID.empty()) res.ID = plugin;
  if (res.Status.empty()) res.Status = defaultPluginStatus(action);
  return res;
}

Result<PluginActionResult> ReloadPlugin(const APIClient& api, const Context& ctx,
                                        std::string_view id) {
  return pluginAction(api, ctx, id, "reload");
}

Result<PluginActionResult> EnablePlugin(const APIClient& api, const Context& ctx,
                                        std::string_view id) {
  return pluginAction(api, ctx, id, "enable");
}

Result<PluginActionResult> DisablePlugin(const APIClient& api, const Context& ctx,
                                         std::string_view id) {
  return pluginAction(api, ctx, id, "disable");
}

Result<std::vector<Skill>> ListSkills(const APIClient& api, const Context& ctx,
                                      std::string_view routing_key) {
  // Trimming first turns a key of spaces into an empty one, so the list is then asked for without
  // a routing key.
  return getList<Skill>(api, ctx, "/api/skills" + routingQuery(TrimSpace(routing_key)));
}

Result<SkillActionResult> skillAction(const APIClient& api, const Context& ctx,
                                      std::string_view name, std::string_view routing_key,
                                      std::string_view action) {
  const std::string skill(TrimSpace(name));
  if (skill.empty()) return Failf("skill name is required");
  // Trimmed once and used twice, so the key sent in the query and the one filled into the reply
  // are the same.
  const std::string key(TrimSpace(routing_key));
  // For the name " notes ", the key "c1" and the action "activate" this gives
  // "/api/skills/notes/activate?routing_key=c1".
  std::string path =
      "/api/skills/" + escapePathSegment(skill) + "/" + std::string(action) + routingQuery(key);
  SkillActionResult res;
  if (auto st = api.request(ctx, "POST", path, json::Object{}, &res); !st) return Fail(st.error());
  if (res.Name.empty()) res.Name = skill;
  if (res.Status.empty()) res.Status = action == "activate" ? "activated" : "deactivated";
  // When the caller gave no key either, the field simply stays empty.
  if (res.RoutingKey.empty()) res.RoutingKey = key;
  return res;
}

Result<SkillActionResult> ActivateSkill(const APIClient& api, const Context& ctx,
                                        std::string_view name, std::string_view routing_key) {
  return skillAction(api, ctx, name, routing_key, "activate");
}

Result<SkillActionResult> DeactivateSkill(const APIClient& api, const Context& ctx,
                                          std::string_view name, std::string_view routing_key) {
  return skillAction(api, ctx, name, routing_key, "deactivate");
}

Result<std::vector<Application>> ListApplications(const APIClient& api, const Context& ctx) {
  return getList<Application>(api, ctx, "/api/applications");
}

Result<Application> InstallApplication(const APIClient& api, const Context& ctx,
                                       std::string_view path) {
  // Only a view into the caller's string; the request parameters below take their own copy of the
  // trimmed text.
  std::string_view p = TrimSpace(path);
  if (p.empty()) return Failf("application path is required");
  Application res;
  if (auto st = api.request(ctx, "POST", "/api/applications/install",
                            ApplicationInstallParams{std::string(p)}, &res);
      !st) {
    return Fail(st.error());
  }
  return res;
}

Result<ApplicationInstance> OpenApplication(const APIClient& api, const Context& ctx,
                                            std::string_view id, std::string_view chain_id,
                                            const std::optional<json::Object>& config) {
  return openApplication(api, ctx, id, chain_id, config ? &*config : nullptr, 0);
}

Result<ApplicationInstance> OpenApplication(const APIClient& api, const Context& ctx,
                                            std::string_view id, std::string_view chain_id,
                                            const json::TextValue& config) {
  // Written where it lies, in its generic form.
  if (config.Absent()) return openApplication<json::TextValue>(api, ctx, id, chain_id, nullptr, 0);
  return openApplication(api, ctx, id, chain_id, &config, config.text().size());
}

Result<ApplicationInstance> CloseApplication(const APIClient& api, const Context& ctx,
                                             std::string_view instance, std::string_view chain_id) {
  const std::string inst(TrimSpace(instance));
  if (inst.empty()) return Failf("application instance is required");
  ApplicationInstance res;
  // The instance "i1" posts to "/api/applications/instances/i1/close". With a blank chain_id the
  // body is still sent, as {}.
  if (auto st = api.request(ctx, "POST",
                            "/api/applications/instances/" + escapePathSegment(inst) + "/close",
                            chainBody(chain_id), &res);
      !st) {
    return Fail(st.error());
  }
  return res;
}

}  // namespace dovrin::bridge
