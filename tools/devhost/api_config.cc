// The plugin's settings and the API token over the control API.
#include <cmath>

#include "devhost/api_routes.h"
#include "devhost/plugin_config.h"
#include "support/text.h"

namespace dovrin::devhost {

namespace {

struct ConfigFieldView {
  std::string Key;
  std::string Type;
  std::string Title;
  std::string Description;
  bool Required = false;
  bool Secret = false;
  json::Value Default;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<double> Step;
  std::string Format;
  std::string Placeholder;
  json::Value Value;
  static constexpr auto JsonFields() {
    using V = ConfigFieldView;
    return std::make_tuple(
        F("key", &V::Key), F("type", &V::Type), F("title", &V::Title, kOmitEmpty),
        F("description", &V::Description, kOmitEmpty), F("required", &V::Required),
        F("secret", &V::Secret), F("default", &V::Default), F("minimum", &V::Minimum, kOmitEmpty),
        F("maximum", &V::Maximum, kOmitEmpty), F("step", &V::Step, kOmitEmpty),
        F("format", &V::Format, kOmitEmpty), F("placeholder", &V::Placeholder, kOmitEmpty),
        F("value", &V::Value));
  }
};

struct ConfigModuleView {
  std::string Module;
  std::string Title;
  std::string Description;
  std::vector<ConfigFieldView> Fields;
  static constexpr auto JsonFields() {
    using V = ConfigModuleView;
    return std::make_tuple(F("module", &V::Module), F("title", &V::Title, kOmitEmpty),
                           F("description", &V::Description, kOmitEmpty), F("fields", &V::Fields));
  }
};

struct ConfigSchemaView {
  std::vector<ConfigModuleView> Modules;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("modules", &ConfigSchemaView::Modules));
  }
};

std::vector<ConfigFieldView> pluginFields() {
  ConfigFieldView socket;
  socket.Key = kSocketPathKey;
  socket.Type = "string";
  socket.Title = "Client socket";
  socket.Description =
      "Unix socket path, or tcp:// with a loopback address, where terminal clients connect";
  socket.Default = kDefaultSocketPath;
  socket.Format = "path";
  socket.Placeholder = kDefaultSocketPath;

  ConfigFieldView limit;
  limit.Key = kHistoryLimitKey;
  limit.Type = "integer";
  limit.Title = "History limit";
  limit.Description = "Timeline nodes a history request returns when it names no limit";
  limit.Default = 500;
  limit.Minimum = 1;
  limit.Maximum = static_cast<double>(kMaxHistoryLimit);
  limit.Step = 1;
  return {socket, limit};
}

// The reason a value does not fit the field, or "" when it fits.
std::string checkValue(const ConfigFieldView& field, const json::Value& v) {
  if (field.Type == "string") {
    if (!v.is_string()) return field.Key + " must be a string";
    if (TrimSpace(std::string_view(v.get_string())).empty())
      return field.Key + " must not be blank";
    return "";
  }
  if (!v.is_number()) return field.Key + " must be a number";
  double d = v.to_number<double>();
  if (std::trunc(d) != d) return field.Key + " must be a whole number";
  if ((field.Minimum && d < *field.Minimum) || (field.Maximum && d > *field.Maximum)) {
    return field.Key + " must be between " + std::to_string(static_cast<int64_t>(*field.Minimum)) +
           " and " + std::to_string(static_cast<int64_t>(*field.Maximum));
  }
  return "";
}

struct ConfigUpdateBody {
  std::string Module;
  json::Value Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("module", &ConfigUpdateBody::Module),
                           F("value", &ConfigUpdateBody::Value));
  }
};

struct TokenStatusView {
  bool Configured = false;
  bool Required = false;
  std::string TokenPreview;
  std::string Token;
  std::string BindHost = "127.0.0.1";
  std::string Source;
  bool PersistAvailable = false;
  static constexpr auto JsonFields() {
    using V = TokenStatusView;
    return std::make_tuple(F("configured", &V::Configured), F("required", &V::Required),
                           F("token_preview", &V::TokenPreview, kOmitEmpty),
                           F("token", &V::Token, kOmitEmpty), F("bind_host", &V::BindHost),
                           F("source", &V::Source, kOmitEmpty),
                           F("persist_available", &V::PersistAvailable));
  }
};

struct TokenRegenerateView {
  bool OK = true;
  std::string Token;
  std::string TokenPreview;
  bool Configured = true;
  bool Required = true;
  bool Persisted = false;  // a new token lasts until the host stops
  std::string Source;
  static constexpr auto JsonFields() {
    using V = TokenRegenerateView;
    return std::make_tuple(F("ok", &V::OK), F("token", &V::Token),
                           F("token_preview", &V::TokenPreview), F("configured", &V::Configured),
                           F("required", &V::Required), F("persisted", &V::Persisted),
                           F("source", &V::Source));
  }
};

}  // namespace

void AddConfigRoutes(Router& r, Store* store, std::function<json::Object()> loaded) {
  r.Add("GET", "/api/config/schema", [store, loaded](const RouteMatch&, const ApiRequest&) {
    ConfigModuleView module;
    module.Module = kPluginModule;
    module.Title = "Dovrin Code";
    module.Description =
        "Bridge for the Dovrin Code terminal client; changes apply at the "
        "host's next start";
    const json::Object current = loaded ? loaded() : json::Object{};
    for (auto& field : pluginFields()) {
      auto stored = store->GetConfig(kPluginModule, field.Key);
      if (!stored) return StoreFailure(stored.error());
      if (*stored) {
        field.Value = **stored;
      } else if (const json::Value* v = current.if_contains(field.Key)) {
        field.Value = *v;
      }
      module.Fields.push_back(std::move(field));
    }
    return JSONReply(ConfigSchemaView{{module}});
  });
  r.Add("PUT", "/api/config/{}", [store](const RouteMatch& m, const ApiRequest& req) {
    const std::string& key = m.segments[0];
    auto body = DecodeBody<ConfigUpdateBody>(req);
    if (!body) return body.error();
    if (body->Module.empty()) return ErrorReply(400, "module is required");
    if (body->Module != kPluginModule) {
      return ErrorReply(404, "unknown config module " + Quote(body->Module));
    }
    for (const auto& field : pluginFields()) {
      if (field.Key != key) continue;
      if (std::string why = checkValue(field, body->Value); !why.empty()) {
        return ErrorReply(400, why);
      }
      if (auto st = store->SetConfig(kPluginModule, key, body->Value); !st) {
        return StoreFailure(st.error());
      }
      return JSONReply(json::Object{{"module", body->Module},
                                    {"key", key},
                                    {"value", body->Value},
                                    {"restart_required", true}});
    }
    return ErrorReply(404, "unknown config key " + Quote(key));
  });
}

void AddTokenRoutes(Router& r, AuthToken* token) {
  r.Add("GET", "/api/auth/token", [token](const RouteMatch& m, const ApiRequest&) {
    TokenStatusView v;
    v.Configured = v.Required = token->Configured();
    v.TokenPreview = token->Preview();
    v.Source = token->Source();
    if (auto it = m.query.find("reveal");
        it != m.query.end() && (it->second == "1" || it->second == "true")) {
      v.Token = token->Token();
    }
    return JSONReply(v);
  });
  r.Add("POST", "/api/auth/token/regenerate", [token](const RouteMatch&, const ApiRequest&) {
    TokenRegenerateView v;
    v.Token = token->Regenerate();
    v.TokenPreview = token->Preview();
    v.Source = token->Source();
    return JSONReply(v);
  });
}

}  // namespace dovrin::devhost
