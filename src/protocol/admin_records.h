// Host administration records: the configuration schema and updates, the API
// token, host plugins, skills and applications, as the host's control API
// sends them and terminal clients see them.
//
// The host writes the records read from it and the bridge passes them on to
// clients re-encoded with the same keys, so both use these declarations:
//
//   std::vector<Skill> skills;
//   Status st = json::DecodeText(reply_body, skills);
//   std::string line = json::Encode(skills);  // members not named here are dropped
//
// Members typed json::Value carry any JSON value (numbers as doubles). The
// timestamps loaded_at, started_at and last_used_at are always written, the
// zero instant when unset. Plain values: copy them freely; they are not
// synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.h"
#include "support/time.h"

namespace dovrin::protocol {

// ---- configuration ----

struct ConfigField {
  // Being static, the text belongs to the type and not to a value. It is absent from JsonFields,
  // so it is not a member of the encoded object.
  static constexpr std::string_view kJsonDoc =
      "One configuration field of a host module, with its current value.";
  std::string Key;
  std::string Type;
  std::string Title;
  std::string Description;
  // Written even when false, because its entry below has no kOmitEmpty.
  bool Required = false;
  // Only a flag for whoever displays the field. Default and Value are encoded in full whether it
  // is set or not.
  bool Secret = false;
  json::Value Default;  // null when absent
  // A missing list and an empty one look the same here, and both are left out when the record is
  // written again.
  std::vector<json::Value> Enum;
  // Optional so that a limit of 0 differs from no limit: a Minimum of 0 is written as 0, while an
  // unset one leaves the key out. Maximum and Step work the same way.
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<double> Step;
  std::string Format;
  std::string Placeholder;
  json::Value Value;  // null when absent
  static constexpr auto JsonFields() {
    using F_ = ConfigField;
    // Each entry ties a wire key to a member, and the same table serves reading and writing. A
    // member added to the struct but not here is neither read from the host nor passed on to
    // clients.
    return std::make_tuple(
        json::F("key", &F_::Key),
        json::F("type", &F_::Type)
            .Doc("the host's field type (\"string\", \"number\", \"boolean\", ...)"),
        json::F("title", &F_::Title, json::kOmitEmpty),
        json::F("description", &F_::Description, json::kOmitEmpty),
        json::F("required", &F_::Required),
        json::F("secret", &F_::Secret).Doc("the value is a secret: show it masked"),
        json::F("default", &F_::Default).Doc("null when the host gave none"),
        json::F("enum", &F_::Enum, json::kOmitEmpty),
        json::F("minimum", &F_::Minimum, json::kOmitEmpty),
        json::F("maximum", &F_::Maximum, json::kOmitEmpty),
        json::F("step", &F_::Step, json::kOmitEmpty),
        json::F("format", &F_::Format, json::kOmitEmpty),
        json::F("placeholder", &F_::Placeholder, json::kOmitEmpty),
        json::F("value", &F_::Value).Doc("the current value; null when unset"));
  }
};

// Keeps "no fields sent" apart from "an empty list". A module received without the fields key is
// written back with "fields": null, whereas one received with [] keeps its [].
struct ConfigModule {
  static constexpr std::string_view kJsonDoc = "A configuration module of the host and its fields.";
  std::string Module;
  std::string Title;
  std::string Description;
  std::optional<std::vector<ConfigField>> Fields;  // null when the host sent none
  static constexpr auto JsonFields() {
    // The title and description vanish when empty, but fields has no kOmitEmpty, so clients find
    // that key in every module, holding a list or null.
    return std::make_tuple(
        json::F("module", &ConfigModule::Module),
        json::F("title", &ConfigModule::Title, json::kOmitEmpty),
        json::F("description", &ConfigModule::Description, json::kOmitEmpty),
        json::F("fields", &ConfigModule::Fields).Doc("null when the host sent none"));
  }
};

using ConfigModuleList = std::optional<std::vector<ConfigModule>>;  // null: the host sent none

// Wraps the list in an object for clients. An unset list is written as {"modules":null} and an
// empty one as {"modules":[]}, so a client must be ready for null before it iterates.
struct ConfigSchemaResult {
  static constexpr std::string_view kJsonDoc = "The answer of \"config.schema\".";
  ConfigModuleList Modules;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("modules", &ConfigSchemaResult::Modules).Doc("null when the host sent none"));
  }
};

// Parameters of "config.update"; its reply repeats them as received. The
// value is any JSON value. Received, it is held generically (numbers as
// doubles, written with sorted keys); a client that sets it with
// json::Any::Of(json::RawValue{v}) sends v exactly as it was given.
struct ConfigUpdateParams {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"config.update\", and its answer (which repeats them as received).";
  // Names the field only. The module it belongs to is not part of these parameters, yet
  // BasicConfigUpdateBody needs it, so it has to be found separately before the host is asked.
  std::string Key;
  json::Any Value;  // null when absent
  static constexpr auto JsonFields() {
    // Neither entry has kOmitEmpty, so a null value is written as an explicit null and not dropped
    // from the message.
    return std::make_tuple(
        json::F("key", &ConfigUpdateParams::Key).Doc("a field key from \"config.schema\""),
        json::F("value", &ConfigUpdateParams::Value).Doc("any JSON value"));
  }
};
using ConfigUpdateResult = ConfigUpdateParams;

// The body of PUT /api/config/{key}: the module the key belongs to and its
// new value, held as V. The host reads it as a json::Value; the bridge writes
// the value it was given where it lies (a const json::Any*), not a copy.
template <class V>
struct BasicConfigUpdateBody {
  // The key itself is not in the body, since the request path carries it.
  std::string Module;
  // When V is a pointer the body owns nothing: the value pointed to must stay alive and unchanged
  // until the body has been encoded.
  V Value;
  // Built separately for each V, so both forms use the same two keys and cannot drift apart.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("module", &BasicConfigUpdateBody::Module),
                           json::F("value", &BasicConfigUpdateBody::Value));
  }
};
using ConfigUpdateBody = BasicConfigUpdateBody<json::Value>;

// ---- API token ----

struct AuthTokenStatusParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"auth.token.status\".";
  // False is left out, so the plain status request is {} and asking for the token gives
  // {"reveal":true}. A client that sends nothing therefore does not get the token.
  bool Reveal = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("reveal", &AuthTokenStatusParams::Reveal, json::kOmitEmpty)
                               .Doc("include the token itself"));
  }
};

// Describes the token without carrying it unless the client asked. With Token empty its key is
// missing altogether, so a client should test for the key and not for an empty string.
struct AuthTokenStatus {
  static constexpr std::string_view kJsonDoc =
      "The answer of \"auth.token.status\": the host control API's token.";
  // Separate from Required: the one says that a token is set, the other that the control API
  // insists on it, and neither is derived from the other here.
  bool Configured = false;
  bool Required = false;
  std::string TokenPreview;
  std::string Token;  // only when asked to reveal it; never logged
  std::string BindHost;
  std::string Source;
  // Written even when false, so a client can tell whether to offer storing a new token.
  bool PersistAvailable = false;
  static constexpr auto JsonFields() {
    using S = AuthTokenStatus;
    return std::make_tuple(
        json::F("configured", &S::Configured).Doc("a token is set"),
        json::F("required", &S::Required).Doc("the control API requires it"),
        json::F("token_preview", &S::TokenPreview, json::kOmitEmpty)
            .Doc("a shortened form, safe to show"),
        json::F("token", &S::Token, json::kOmitEmpty)
            .Doc("the token itself, only when reveal was asked"),
        json::F("bind_host", &S::BindHost, json::kOmitEmpty)
            .Doc("the address the control API listens on"),
        json::F("source", &S::Source, json::kOmitEmpty).Doc("where the token comes from"),
        json::F("persist_available", &S::PersistAvailable)
            .Doc("a new token can be stored for later runs"));
  }
};

// Unlike the status request, regenerating has no reveal flag: the answer itself has a place for
// the new token. Code that logs or keeps this record must leave Token out.
struct AuthTokenRegenerateResult {
  static constexpr std::string_view kJsonDoc = "The answer of \"auth.token.regenerate\".";
  bool OK = false;
  std::string Token;  // the new token, for the client that asked; never logged
  std::string TokenPreview;
  bool Configured = false;
  bool Required = false;
  // False means that the new token was not stored for later runs, so a client should not present
  // it as permanent.
  bool Persisted = false;
  std::string Source;
  static constexpr auto JsonFields() {
    using R = AuthTokenRegenerateResult;
    // ok, configured, required and persisted are written even when false; the strings disappear
    // when empty.
    return std::make_tuple(
        json::F("ok", &R::OK),
        json::F("token", &R::Token, json::kOmitEmpty)
            .Doc("the new token, for the client that asked"),
        json::F("token_preview", &R::TokenPreview, json::kOmitEmpty),
        json::F("configured", &R::Configured), json::F("required", &R::Required),
        json::F("persisted", &R::Persisted).Doc("the new token was stored for later runs"),
        json::F("source", &R::Source, json::kOmitEmpty));
  }
};

// ---- host plugins ----

struct Plugin {
  // A plain record of what the host reports, in a different namespace from the plugin object that
  // the SDK serves.
  static constexpr std::string_view kJsonDoc = "A plugin of the host.";
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Mode;
  std::string Transport;
  std::string Trust;
  bool RuntimeIO = false;
  // Free text from the host, held apart from IsEnabled. Nothing here keeps the two in step, so
  // read both and do not derive one from the other.
  std::string Status;
  bool IsEnabled = false;
  std::optional<std::string> ErrorMsg;  // written when present, even if empty
  std::string Version;
  std::string Description;
  // A missing object and an empty one are the same here and neither is written.
  // ApplicationOpenParams::Config is optional because there the difference matters.
  json::Object Config;
  json::Object ConfigSchema;
  static constexpr auto JsonFields() {
    using P = Plugin;
    // id, name, type, runtime_io, status and is_enabled are present in every encoded plugin. For
    // the other keys clients must expect absence, and only error_msg can be present and empty.
    return std::make_tuple(
        json::F("id", &P::ID), json::F("name", &P::Name), json::F("type", &P::Type),
        json::F("mode", &P::Mode, json::kOmitEmpty),
        json::F("transport", &P::Transport, json::kOmitEmpty),
        json::F("trust", &P::Trust, json::kOmitEmpty), json::F("runtime_io", &P::RuntimeIO),
        json::F("status", &P::Status), json::F("is_enabled", &P::IsEnabled),
        json::F("error_msg", &P::ErrorMsg, json::kOmitEmpty)
            .Doc("the last error; present when the host reported one, even if empty"),
        json::F("version", &P::Version, json::kOmitEmpty),
        json::F("description", &P::Description, json::kOmitEmpty),
        json::F("config", &P::Config, json::kOmitEmpty),
        json::F("config_schema", &P::ConfigSchema, json::kOmitEmpty));
  }
};

// The three actions take the same parameters, so the method name alone decides what happens to the
// plugin.
struct PluginActionParams {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"plugins.enable\", \"plugins.disable\" and \"plugins.reload\".";
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &PluginActionParams::ID).Doc("a Plugin id"));
  }
};

// Shared by the same three actions. Neither key is omitted, so a reply that lacked one is passed
// on with an empty string in its place.
struct PluginActionResult {
  static constexpr std::string_view kJsonDoc = "The answer of the plugin actions.";
  std::string Status;
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("status", &PluginActionResult::Status),
                           json::F("id", &PluginActionResult::ID));
  }
};

// ---- skills ----

struct Skill {
  static constexpr std::string_view kJsonDoc = "A skill the agent can use.";
  std::string Name;
  std::string Description;
  std::string WhenToUse;
  // An empty list is left out when written, so a client must read a missing key as no keywords.
  std::vector<std::string> TriggerKeywords;
  std::string Version;
  std::string Path;
  std::string Hash;
  Time LoadedAt;  // the zero instant when the host sent none
  std::string Source;
  std::string Status;
  // A plain string, unlike Plugin::ErrorMsg: an empty error and no error cannot be told apart, and
  // neither is written.
  std::string LoadError;
  bool IsActive = false;
  // Phrased as a negative: the default false means that the model's use is not disabled. Take care
  // not to invert it when showing it next to UserInvocable.
  bool DisableModelInvocation = false;
  bool UserInvocable = false;
  static constexpr auto JsonFields() {
    using S = Skill;
    // loaded_at has no kOmitEmpty, so a skill without a load time still carries the key. The three
    // flags are likewise written when false, which spares clients from guessing a default.
    return std::make_tuple(
        json::F("name", &S::Name), json::F("description", &S::Description, json::kOmitEmpty),
        json::F("when_to_use", &S::WhenToUse, json::kOmitEmpty),
        json::F("trigger_keywords", &S::TriggerKeywords, json::kOmitEmpty),
        json::F("version", &S::Version, json::kOmitEmpty),
        json::F("path", &S::Path, json::kOmitEmpty), json::F("hash", &S::Hash, json::kOmitEmpty),
        json::F("loaded_at", &S::LoadedAt).Doc("0001-01-01T00:00:00Z when the host sent none"),
        json::F("source", &S::Source, json::kOmitEmpty),
        json::F("status", &S::Status, json::kOmitEmpty),
        json::F("load_error", &S::LoadError, json::kOmitEmpty),
        json::F("is_active", &S::IsActive).Doc("the skill is active"),
        json::F("disable_model_invocation", &S::DisableModelInvocation),
        json::F("user_invocable", &S::UserInvocable));
  }
};

// An empty routing key is left out, which makes the request {} and asks for no particular chain's
// view.
struct SkillListParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"skills.list\".";
  std::string RoutingKey;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("routing_key", &SkillListParams::RoutingKey, json::kOmitEmpty)
                               .Doc("a chain's routing key: the skills as that chain sees them"));
  }
};

// One record serves both directions; the method name says whether the skill is switched on or off.
struct SkillActionParams {
  static constexpr std::string_view kJsonDoc =
      "Parameters of \"skills.activate\" and \"skills.deactivate\".";
  std::string Name;
  std::string RoutingKey;
  static constexpr auto JsonFields() {
    // The name is sent even when empty, while an empty routing key is dropped, so the receiver
    // sees that no session was given.
    return std::make_tuple(json::F("name", &SkillActionParams::Name),
                           json::F("routing_key", &SkillActionParams::RoutingKey, json::kOmitEmpty)
                               .Doc("the session whose chain the skill is (de)activated for"));
  }
};

// Answers both skill actions. The chain, routing key and resources are written only when they hold
// something, so a client can rely on no more than the status and name keys.
struct SkillActionResult {
  static constexpr std::string_view kJsonDoc = "The answer of the skill actions.";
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
  // Appears inside Application::OpenInstances, yet repeats the application's id so that an
  // instance can be handled on its own.
  static constexpr std::string_view kJsonDoc = "A running instance of an application.";
  std::string ApplicationID;
  // A number, whereas InstanceID is a string. They are separate members under separate keys, so do
  // not use one in place of the other.
  int64_t Instance = 0;
  std::string InstanceID;
  std::string ChainID;
  std::string Status;
  std::vector<std::string> Tools;
  // Zero stands for not reported and is left out when written, so no client sees a process id of
  // 0.
  int64_t PID = 0;
  // Check for the zero instant before working out an age: an unset time lies in year 1 and would
  // show as some two thousand years of running. The same goes for LastUsedAt.
  Time StartedAt;
  Time LastUsedAt;
  static constexpr auto JsonFields() {
    using I = ApplicationInstance;
    return std::make_tuple(
        json::F("application_id", &I::ApplicationID),
        json::F("instance", &I::Instance).Doc("the instance number"),
        json::F("instance_id", &I::InstanceID),
        json::F("chain_id", &I::ChainID).Doc("the chain it was opened for"),
        json::F("status", &I::Status),
        json::F("tools", &I::Tools, json::kOmitEmpty).Doc("the tools it offers to the agent"),
        json::F("pid", &I::PID, json::kOmitEmpty),
        json::F("started_at", &I::StartedAt).Doc("0001-01-01T00:00:00Z when unset"),
        json::F("last_used_at", &I::LastUsedAt).Doc("0001-01-01T00:00:00Z when unset"));
  }
};

// Holds the installed application together with its running instances, so one list gives a client
// both. Encoding an Application encodes its instances through their own field table.
struct Application {
  static constexpr std::string_view kJsonDoc = "An installed application the agent can open.";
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
  // Empty when nothing is running, and the key is then left out: a client must take its absence as
  // no instances.
  std::vector<ApplicationInstance> OpenInstances;
  static constexpr auto JsonFields() {
    using A = Application;
    // Only id, name and is_enabled are written in every case. An empty config is dropped, so
    // clients cannot tell it from one that was never given.
    return std::make_tuple(json::F("id", &A::ID), json::F("name", &A::Name),
                           json::F("version", &A::Version, json::kOmitEmpty),
                           json::F("description", &A::Description, json::kOmitEmpty),
                           json::F("keywords", &A::Keywords, json::kOmitEmpty),
                           json::F("use_cases", &A::UseCases, json::kOmitEmpty),
                           json::F("runtime", &A::Runtime, json::kOmitEmpty),
                           json::F("source", &A::Source, json::kOmitEmpty),
                           json::F("is_enabled", &A::IsEnabled),
                           json::F("config", &A::Config, json::kOmitEmpty),
                           json::F("open_instances", &A::OpenInstances, json::kOmitEmpty)
                               .Doc("its running instances"));
  }
};

struct ApplicationInstallParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"applications.install\".";
  std::string Path;
  static constexpr auto JsonFields() {
    // The path is written even when empty, so a missing argument arrives as "" and is left for the
    // receiver to refuse.
    return std::make_tuple(
        json::F("path", &ApplicationInstallParams::Path)
            .Doc("the application's directory or package on the host's machine"));
  }
};

// Config has three forms on the wire: unset leaves the key out, an empty object is written as
// "config":{}, and a filled one is written in full. Replacing the optional with a plain object
// would merge the first two.
struct ApplicationOpenParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"applications.open\".";
  std::string ID;
  // Left out when empty, so the receiver sees no chain instead of one with an empty name.
  std::string ChainID;
  std::optional<json::Object> Config;  // absent: not sent; {} counts as sent
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &ApplicationOpenParams::ID).Doc("an Application id"),
                           json::F("chain_id", &ApplicationOpenParams::ChainID, json::kOmitEmpty)
                               .Doc("the chain to open it for"),
                           json::F("config", &ApplicationOpenParams::Config, json::kOmitEmpty)
                               .Doc("absent: none sent; {} counts as sent"));
  }
};

struct ApplicationCloseParams {
  static constexpr std::string_view kJsonDoc = "Parameters of \"applications.close\".";
  // A string, although ApplicationInstance::Instance is a number: assigning that number directly
  // does not convert it to its decimal text.
  std::string Instance;
  std::string ChainID;
  static constexpr auto JsonFields() {
    // The instance is written even when empty, but an empty chain id is dropped, as in
    // ApplicationOpenParams.
    return std::make_tuple(json::F("instance", &ApplicationCloseParams::Instance)
                               .Doc("the instance to close, as the host names it"),
                           json::F("chain_id", &ApplicationCloseParams::ChainID, json::kOmitEmpty)
                               .Doc("the chain it was opened for"));
  }
};

}  // namespace dovrin::protocol
