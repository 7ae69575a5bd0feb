// The plugin's settings and the API token over the control API.
#include <cmath>

#include "devhost/api_routes.h"
#include "devhost/plugin_config.h"
#include "support/text.h"

namespace dovrin::devhost {

namespace {

// Both the schema listing and the PUT check read this table, so the bounds a client sees are the
// ones enforced. It is built anew on each call, which lets the schema handler fill in values and
// move the fields away.
std::vector<ConfigField> pluginFields() {
  ConfigField socket;
  socket.Key = kSocketPathKey;
  socket.Type = "string";
  socket.Title = "Client socket";
  socket.Description =
      "Unix socket path, or tcp:// with a loopback address, where terminal clients connect";
  socket.Default = kDefaultSocketPath;
  socket.Format = "path";
  socket.Placeholder = kDefaultSocketPath;

  ConfigField limit;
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
std::string checkValue(const ConfigField& field, const json::Value& v) {
  // Every type other than "string" is checked as a whole number below, so a field of a new type
  // needs its own branch here.
  if (field.Type == "string") {
    if (!v.is_string()) return field.Key + " must be a string";
    // Trimming serves the test only; the value is stored as sent, with its outer spaces.
    if (TrimSpace(std::string_view(v.get_string())).empty())
      return field.Key + " must not be blank";
    return "";
  }
  if (!v.is_number()) return field.Key + " must be a number";
  double d = v.to_number<double>();
  // 500.0 passes because truncation leaves it unchanged; 2.5 becomes 2 and is refused.
  if (std::trunc(d) != d) return field.Key + " must be a whole number";
  const bool low = field.Minimum && d < *field.Minimum;
  const bool high = field.Maximum && d > *field.Maximum;
  if (!low && !high) return "";
  // std::to_string on a double would print a bound of 1 as "1.000000", hence the cast.
  auto whole = [](double bound) { return std::to_string(static_cast<int64_t>(bound)); };
  // Names both bounds when both exist, whichever one was crossed: a history limit of 0 is answered
  // with the full range from 1 up.
  if (field.Minimum && field.Maximum) {
    return field.Key + " must be between " + whole(*field.Minimum) + " and " +
           whole(*field.Maximum);
  }
  return low ? field.Key + " must be at least " + whole(*field.Minimum)
             : field.Key + " must be at most " + whole(*field.Maximum);
}

}  // namespace

// loaded may be empty; when set, it supplies the values that are shown for keys the store does not
// hold.
void AddConfigRoutes(Router& r, Store* store, std::function<json::Object()> loaded) {
  r.Add("GET", "/api/config/schema", [store, loaded](const RouteMatch&, const ApiRequest&) {
    ConfigModule module;
    module.Module = kPluginModule;
    module.Title = "Dovrin Code";
    module.Description =
        "Bridge for the Dovrin Code terminal client; changes apply at the "
        "host's next start";
    const json::Object current = loaded ? loaded() : json::Object{};
    // Fields is optional, so it has to be created before anything is pushed into it.
    module.Fields.emplace();
    for (auto& field : pluginFields()) {
      auto stored = store->GetConfig(kPluginModule, field.Key);
      if (!stored) return StoreFailure(stored.error());
      // A stored value wins over a loaded one. With neither, Value stays unset and the client sees
      // only the field's Default.
      if (*stored) {
        field.Value = **stored;
      } else if (const json::Value* v = current.if_contains(field.Key)) {
        field.Value = *v;
      }
      module.Fields->push_back(std::move(field));
    }
    return JSONReply(ConfigSchemaResult{std::vector<ConfigModule>{std::move(module)}});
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
      // The value is checked before SetConfig, so a refused one leaves the stored setting as it
      // was.
      if (std::string why = checkValue(field, body->Value); !why.empty()) {
        return ErrorReply(400, why);
      }
      if (auto st = store->SetConfig(kPluginModule, key, body->Value); !st) {
        return StoreFailure(st.error());
      }
      // This handler only writes to the store and tells no running component, which is why the
      // reply asks for a restart.
      return JSONReply(json::Object{{"module", body->Module},
                                    {"key", key},
                                    {"value", body->Value},
                                    {"restart_required", true}});
    }
    return ErrorReply(404, "unknown config key " + Quote(key));
  });
}

// The handlers keep the raw pointer, so the token object must outlive the router.
void AddTokenRoutes(Router& r, AuthToken* token) {
  r.Add("GET", "/api/auth/token", [token](const RouteMatch& m, const ApiRequest&) {
    AuthTokenStatus v;
    v.Configured = v.Required = token->Configured();
    v.TokenPreview = token->Preview();
    v.BindHost = "127.0.0.1";  // the control API listens on loopback only
    v.Source = token->Source();
    // The full token is sent only for exactly "1" or "true"; with any other value Token stays
    // unset and the reply carries just the preview.
    if (auto it = m.query.find("reveal");
        it != m.query.end() && (it->second == "1" || it->second == "true")) {
      v.Token = token->Token();
    }
    return JSONReply(v);
  });
  r.Add("POST", "/api/auth/token/regenerate", [token](const RouteMatch&, const ApiRequest&) {
    AuthTokenRegenerateResult v;
    v.OK = v.Configured = v.Required = true;
    v.Persisted = false;  // a new token lasts until the host stops
    // Must run before Preview and Source are read, or the reply would pair the new token with the
    // old one's preview.
    v.Token = token->Regenerate();
    v.TokenPreview = token->Preview();
    v.Source = token->Source();
    return JSONReply(v);
  });
}

}  // namespace dovrin::devhost
