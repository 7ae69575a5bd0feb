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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api_client.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "support/time.h"

namespace dovrin::bridge {

// The configuration module a terminal client may change: this plugin's own.
inline constexpr const char* kConfigModule = "dovrin-code";

// ---- configuration ----

struct ConfigField {
  std::string Key;
  std::string Type;
  std::string Title;
  std::string Description;
  bool Required = false;
  bool Secret = false;
  json::Value Default;  // null when absent
  std::vector<json::Value> Enum;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<double> Step;
  std::string Format;
  std::string Placeholder;
  json::Value Value;  // null when absent
  static constexpr auto JsonFields() {
    using F_ = ConfigField;
    return std::make_tuple(
        json::F("key", &F_::Key), json::F("type", &F_::Type),
        json::F("title", &F_::Title, json::kOmitEmpty),
        json::F("description", &F_::Description, json::kOmitEmpty),
        json::F("required", &F_::Required), json::F("secret", &F_::Secret),
        json::F("default", &F_::Default), json::F("enum", &F_::Enum, json::kOmitEmpty),
        json::F("minimum", &F_::Minimum, json::kOmitEmpty),
        json::F("maximum", &F_::Maximum, json::kOmitEmpty),
        json::F("step", &F_::Step, json::kOmitEmpty),
        json::F("format", &F_::Format, json::kOmitEmpty),
        json::F("placeholder", &F_::Placeholder, json::kOmitEmpty), json::F("value", &F_::Value));
  }
};

struct ConfigModule {
  std::string Module;
  std::string Title;
  std::string Description;
  std::optional<std::vector<ConfigField>> Fields;  // null when the host sent none
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("module", &ConfigModule::Module),
                           json::F("title", &ConfigModule::Title, json::kOmitEmpty),
                           json::F("description", &ConfigModule::Description, json::kOmitEmpty),
                           json::F("fields", &ConfigModule::Fields));
  }
};

using ConfigModuleList = std::optional<std::vector<ConfigModule>>;  // null: the host sent none

// The reply of "config.schema" (and the host's reply it is read from).
struct ConfigSchemaResult {
  ConfigModuleList Modules;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("modules", &ConfigSchemaResult::Modules));
  }
};

// Parameters of "config.update"; its reply repeats them as received.
struct ConfigUpdateParams {
  std::string Key;
  json::Value Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("key", &ConfigUpdateParams::Key),
                           json::F("value", &ConfigUpdateParams::Value));
  }
};
using ConfigUpdateResult = ConfigUpdateParams;

// ---- API token ----

struct AuthTokenStatusParams {
  bool Reveal = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("reveal", &AuthTokenStatusParams::Reveal, json::kOmitEmpty));
  }
};

// Named AuthTokenStatus like the operation; the record is reached as
// AuthTokenStatusRecord where the function hides it.
struct AuthTokenStatus {
  bool Configured = false;
  bool Required = false;
  std::string TokenPreview;
  std::string Token;  // only when asked to reveal it; never logged
  std::string BindHost;
  std::string Source;
  bool PersistAvailable = false;
  static constexpr auto JsonFields() {
    using S = bridge::AuthTokenStatus;
    return std::make_tuple(json::F("configured", &S::Configured), json::F("required", &S::Required),
                           json::F("token_preview", &S::TokenPreview, json::kOmitEmpty),
                           json::F("token", &S::Token, json::kOmitEmpty),
                           json::F("bind_host", &S::BindHost, json::kOmitEmpty),
                           json::F("source", &S::Source, json::kOmitEmpty),
                           json::F("persist_available", &S::PersistAvailable));
  }
};
using AuthTokenStatusRecord = AuthTokenStatus;

struct AuthTokenRegenerateResult {
  bool OK = false;
  std::string Token;  // the new token, for the client that asked; never logged
  std::string TokenPreview;
  bool Configured = false;
  bool Required = false;
  bool Persisted = false;
  std::string Source;
  static constexpr auto JsonFields() {
    using R = AuthTokenRegenerateResult;
    return std::make_tuple(json::F("ok", &R::OK), json::F("token", &R::Token, json::kOmitEmpty),
                           json::F("token_preview", &R::TokenPreview, json::kOmitEmpty),
                           json::F("configured", &R::Configured), json::F("required", &R::Required),
                           json::F("persisted", &R::Persisted),
                           json::F("source", &R::Source, json::kOmitEmpty));
  }
};

// ---- host plugins ----

// A plugin of the host. (Named apart from the bridge's own Plugin class: one name
// may not stand for two types in one namespace.)
struct HostPlugin {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Mode;
  std::string Transport;
  std::string Trust;
  bool RuntimeIO = false;
  std::string Status;
  bool IsEnabled = false;
  std::optional<std::string> ErrorMsg;  // written when present, even if empty
  std::string Version;
  std::string Description;
  json::Object Config;
  json::Object ConfigSchema;
  static constexpr auto JsonFields() {
    using P = HostPlugin;
    return std::make_tuple(json::F("id", &P::ID), json::F("name", &P::Name),
                           json::F("type", &P::Type), json::F("mode", &P::Mode, json::kOmitEmpty),
                           json::F("transport", &P::Transport, json::kOmitEmpty),
                           json::F("trust", &P::Trust, json::kOmitEmpty),
                           json::F("runtime_io", &P::RuntimeIO), json::F("status", &P::Status),
                           json::F("is_enabled", &P::IsEnabled),
                           json::F("error_msg", &P::ErrorMsg, json::kOmitEmpty),
                           json::F("version", &P::Version, json::kOmitEmpty),
                           json::F("description", &P::Description, json::kOmitEmpty),
                           json::F("config", &P::Config, json::kOmitEmpty),
                           json::F("config_schema", &P::ConfigSchema, json::kOmitEmpty));
  }
};

struct PluginActionParams {
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &PluginActionParams::ID));
  }
};

struct PluginActionResult {
  std::string Status;
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("status", &PluginActionResult::Status),
                           json::F("id", &PluginActionResult::ID));
  }
};

// ---- skills ----

struct Skill {
  std::string Name;
  std::string Description;
  std::string WhenToUse;
  std::vector<std::string> TriggerKeywords;
  std::string Version;
  std::string Path;
  std::string Hash;
  Time LoadedAt;  // the zero instant when the host sent none
  std::string Source;
  std::string Status;
  std::string LoadError;
  bool IsActive = false;
  bool DisableModelInvocation = false;
  bool UserInvocable = false;
  static constexpr auto JsonFields() {
    using S = Skill;
    return std::make_tuple(
        json::F("name", &S::Name), json::F("description", &S::Description, json::kOmitEmpty),
        json::F("when_to_use", &S::WhenToUse, json::kOmitEmpty),
        json::F("trigger_keywords", &S::TriggerKeywords, json::kOmitEmpty),
        json::F("version", &S::Version, json::kOmitEmpty),
        json::F("path", &S::Path, json::kOmitEmpty), json::F("hash", &S::Hash, json::kOmitEmpty),
        json::F("loaded_at", &S::LoadedAt), json::F("source", &S::Source, json::kOmitEmpty),
        json::F("status", &S::Status, json::kOmitEmpty),
        json::F("load_error", &S::LoadError, json::kOmitEmpty), json::F("is_active", &S::IsActive),
        json::F("disable_model_invocation", &S::DisableModelInvocation),
        json::F("user_invocable", &S::UserInvocable));
  }
};

struct SkillListParams {
  std::string RoutingKey;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("routing_key", &SkillListParams::RoutingKey, json::kOmitEmpty));
  }
};

struct SkillActionParams {
  std::string Name;
  std::string RoutingKey;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("name", &SkillActionParams::Name),
        json::F("routing_key", &SkillActionParams::RoutingKey, json::kOmitEmpty));
  }
};

struct SkillActionResult {
  std::string Status;
  std::string Name;
  std::string ChainID;
  std::string RoutingKey;
  json::Object Resources;
  static constexpr auto JsonFields() {
    using R = SkillActionResult;
    return std::make_tuple(json::F("status", &R::Status), json::F("name", &R::Name),
                           json::F("chain_id", &R::ChainID, json::kOmitEmpty),
                           json::F("routing_key", &R::RoutingKey, json::kOmitEmpty),
                           json::F("resources", &R::Resources, json::kOmitEmpty));
  }
};

// ---- applications ----

struct ApplicationInstance {
  std::string ApplicationID;
  int64_t Instance = 0;
  std::string InstanceID;
  std::string ChainID;
  std::string Status;
  std::vector<std::string> Tools;
  int64_t PID = 0;
  Time StartedAt;
  Time LastUsedAt;
  static constexpr auto JsonFields() {
    using I = ApplicationInstance;
    return std::make_tuple(
        json::F("application_id", &I::ApplicationID), json::F("instance", &I::Instance),
        json::F("instance_id", &I::InstanceID), json::F("chain_id", &I::ChainID),
        json::F("status", &I::Status), json::F("tools", &I::Tools, json::kOmitEmpty),
        json::F("pid", &I::PID, json::kOmitEmpty), json::F("started_at", &I::StartedAt),
        json::F("last_used_at", &I::LastUsedAt));
  }
};

struct Application {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<std::string> Keywords;
  std::vector<std::string> UseCases;
  std::string Runtime;
  std::string Source;
  bool IsEnabled = false;
  json::Object Config;
  std::vector<ApplicationInstance> OpenInstances;
  static constexpr auto JsonFields() {
    using A = Application;
    return std::make_tuple(json::F("id", &A::ID), json::F("name", &A::Name),
                           json::F("version", &A::Version, json::kOmitEmpty),
                           json::F("description", &A::Description, json::kOmitEmpty),
                           json::F("keywords", &A::Keywords, json::kOmitEmpty),
                           json::F("use_cases", &A::UseCases, json::kOmitEmpty),
                           json::F("runtime", &A::Runtime, json::kOmitEmpty),
                           json::F("source", &A::Source, json::kOmitEmpty),
                           json::F("is_enabled", &A::IsEnabled),
                           json::F("config", &A::Config, json::kOmitEmpty),
                           json::F("open_instances", &A::OpenInstances, json::kOmitEmpty));
  }
};

struct ApplicationInstallParams {
  std::string Path;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("path", &ApplicationInstallParams::Path));
  }
};

struct ApplicationOpenParams {
  std::string ID;
  std::string ChainID;
  std::optional<json::Object> Config;  // absent: not sent; {} counts as sent
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &ApplicationOpenParams::ID),
                           json::F("chain_id", &ApplicationOpenParams::ChainID, json::kOmitEmpty),
                           json::F("config", &ApplicationOpenParams::Config, json::kOmitEmpty));
  }
};

struct ApplicationCloseParams {
  std::string Instance;
  std::string ChainID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("instance", &ApplicationCloseParams::Instance),
                           json::F("chain_id", &ApplicationCloseParams::ChainID, json::kOmitEmpty));
  }
};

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
                    const json::Value& value);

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

// POST /api/applications/instances/{instance}/close; the body holds chain_id
// (trimmed) when it is not blank. "application instance is required".
Result<ApplicationInstance> CloseApplication(const APIClient& api, const Context& ctx,
                                             std::string_view instance, std::string_view chain_id);

}  // namespace dovrin::bridge
