// Host administration through the control API: configuration, the API token,
// host plugins, skills and applications.
//
// Each operation checks its one required argument, builds the path and body,
// and fills in the reply fields the host may leave out; the rest is the host's:
//
//   auto res = ReloadPlugin(api, ctx, " web ");  // {"status":"reloaded","id":"web"}
//   auto skills = ListSkills(api, ctx, "chat-1");
//
// Records are decoded from the host's replies and written to clients with the
// keys shown; members they do not name are dropped. Members typed json::Value
// carry any JSON value (numbers as doubles). The functions keep no state
// except the token that RegenerateAuthToken replaces; they may run
// concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/api_client.h"
#include "protocol/admin_records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

// The configuration module a terminal client may change: this plugin's own.
inline constexpr const char* kConfigModule = "dovrin-code";

// The records of these operations are shared with the host side.
using protocol::Application;
using protocol::ApplicationCloseParams;
using protocol::ApplicationInstallParams;
using protocol::ApplicationInstance;
using protocol::ApplicationOpenParams;
using protocol::AuthTokenRegenerateResult;
using protocol::AuthTokenStatusParams;
using protocol::ConfigField;
using protocol::ConfigModule;
using protocol::ConfigModuleList;
using protocol::ConfigSchemaResult;
using protocol::ConfigUpdateBody;
using protocol::ConfigUpdateParams;
using protocol::ConfigUpdateResult;
using protocol::PluginActionParams;
using protocol::PluginActionResult;
using protocol::Skill;
using protocol::SkillActionParams;
using protocol::SkillActionResult;
using protocol::SkillListParams;
// Named apart from the bridge's own Plugin class and from the AuthTokenStatus
// operation: one name may not stand for two things in one namespace.
using HostPlugin = protocol::Plugin;
using AuthTokenStatusRecord = protocol::AuthTokenStatus;

// ---- operations ----
//
// Each takes the calling request's context and fails, before any host call,
// with "<argument> is required" when its required argument is blank; host
// failures come back as APIClient::request gives them, with no partial record.

// GET /api/config/schema: the host's modules (none: null).
Result<ConfigModuleList> ConfigSchema(const APIClient& api, const Context& ctx);

// PUT /api/config/{key} with {"module":"dovrin-code","value":value}. The key
// is checked trimmed but sent as given. "config key is required".
Status UpdateConfig(const APIClient& api, const Context& ctx, std::string_view key,
                    const json::Any& value);
// The same with the value written from the text it arrived in (as json::Any
// decoded from it would be written), which must outlive the call.
Status UpdateConfig(const APIClient& api, const Context& ctx, std::string_view key,
                    const json::TextValue& value);

// GET /api/auth/token (?reveal=1 when reveal): the host's reply unchanged.
Result<AuthTokenStatusRecord> AuthTokenStatus(const APIClient& api, const Context& ctx,
                                              bool reveal);

// POST /api/auth/token/regenerate. A non-blank new token replaces the
// client's own token (trimmed) at once, so every later call of every
// connection uses it; the reply is returned unchanged. A failed regeneration
// keeps the old token.
Result<AuthTokenRegenerateResult> RegenerateAuthToken(APIClient& api, const Context& ctx);

// GET /api/plugins ([] when the host sent null).
Result<std::vector<HostPlugin>> ListPlugins(const APIClient& api, const Context& ctx);
// The list ListPlugins gives, already written (with the same errors), but
// written from the reply as it is read: the plugins are never all held as
// records, which for a long list would weigh several times its text.
Result<json::Any> EncodedPlugins(const APIClient& api, const Context& ctx);

// POST /api/plugins/{id}/{action} with {}. The reply's missing id becomes the
// trimmed id, its missing status the default of the action ("reloaded",
// "enabled", "disabled"). "plugin id is required".
Result<PluginActionResult> pluginAction(const APIClient& api, const Context& ctx,
                                        std::string_view id, std::string_view action);
Result<PluginActionResult> ReloadPlugin(const APIClient& api, const Context& ctx,
                                        std::string_view id);
Result<PluginActionResult> EnablePlugin(const APIClient& api, const Context& ctx,
                                        std::string_view id);
Result<PluginActionResult> DisablePlugin(const APIClient& api, const Context& ctx,
                                         std::string_view id);

// GET /api/skills (?routing_key=... when the trimmed key is not empty); []
// when the host sent null.
Result<std::vector<Skill>> ListSkills(const APIClient& api, const Context& ctx,
                                      std::string_view routing_key);

// POST /api/skills/{name}/{action}[?routing_key=...] with {}. What the host
// leaves empty is filled in: name (trimmed), status ("activated" for
// "activate", "deactivated" otherwise) and routing_key (trimmed). "skill name
// is required".
Result<SkillActionResult> skillAction(const APIClient& api, const Context& ctx,
                                      std::string_view name, std::string_view routing_key,
                                      std::string_view action);
Result<SkillActionResult> ActivateSkill(const APIClient& api, const Context& ctx,
                                        std::string_view name, std::string_view routing_key);
Result<SkillActionResult> DeactivateSkill(const APIClient& api, const Context& ctx,
                                          std::string_view name, std::string_view routing_key);

// GET /api/applications ([] when the host sent null).
Result<std::vector<Application>> ListApplications(const APIClient& api, const Context& ctx);

// POST /api/applications/install with {"path": trimmed path}. "application
// path is required".
Result<Application> InstallApplication(const APIClient& api, const Context& ctx,
                                       std::string_view path);

// POST /api/applications/{id}/open; the body holds chain_id (trimmed) when it
// is not blank and config when one was given (even {}). "application id is
// required".
Result<ApplicationInstance> OpenApplication(const APIClient& api, const Context& ctx,
                                            std::string_view id, std::string_view chain_id,
                                            const std::optional<json::Object>& config);
// The same with config left in the text it came in (absent or null: none
// sent), written into the body where it lies, as the object decoded from it
// would be written. The caller checks that it is an object whose numbers are
// in range (TextValue::InRange).
Result<ApplicationInstance> OpenApplication(const APIClient& api, const Context& ctx,
                                            std::string_view id, std::string_view chain_id,
                                            const json::TextValue& config);

// POST /api/applications/instances/{instance}/close; the body holds chain_id
// (trimmed) when it is not blank. "application instance is required".
Result<ApplicationInstance> CloseApplication(const APIClient& api, const Context& ctx,
                                             std::string_view instance, std::string_view chain_id);

}  // namespace dovrin::bridge
