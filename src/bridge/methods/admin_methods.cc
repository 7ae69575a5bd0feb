#include "bridge/methods/admin_methods.h"

#include "bridge/api/managers_api.h"
#include "bridge/api/models.h"
#include "bridge/api/providers.h"
#include "bridge/operations/services.h"
#include "protocol/admin_records.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {

namespace {

// An entry that decodes Params and hands them to op, which returns a
// Result<R>; the result is written with its members in declaration order.
template <class Params, class Op>
Method withParams(Op op) {
  return
      [op](const Services& s, const Context& ctx, const json::TextValue& raw) -> Result<json::Any> {
        Params p;
        if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
        auto res = op(s, ctx, p);
        if (!res) return Fail(res.error());
        return json::Any::Of(*res);
      };
}

// An entry without parameters: params are ignored, whatever they hold.
template <class Op>
Method noParams(Op op) {
  return [op](const Services& s, const Context& ctx, const json::TextValue&) -> Result<json::Any> {
    auto res = op(s, ctx);
    if (!res) return Fail(res.error());
    return json::Any::Of(*res);
  };
}

// The parameters of "config.update" (ConfigUpdateParams, and its answer)
// with the value left in the request line: it is written from there into
// the body sent on and into the answer, never held on its own, so a large
// value is held at most twice (the line and one of those) at any time.
struct ConfigUpdateText {
  std::string Key;
  json::TextValue Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("key", &ConfigUpdateText::Key),
                           json::F("value", &ConfigUpdateText::Value));
  }
};

// The parameters of "applications.open" (ApplicationOpenParams) with the
// config left in the request line: it is written from there into the body
// sent on, never built as an object of its own.
struct ApplicationOpenText {
  std::string ID;
  std::string ChainID;
  json::TextValue Config;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &ApplicationOpenText::ID),
                           json::F("chain_id", &ApplicationOpenText::ChainID),
                           json::F("config", &ApplicationOpenText::Config));
  }
};

}  // namespace

void addModelAndAdminMethods(std::map<std::string, MethodEntry>& t) {
  // ---- models ----
  t[protocol::kMethodModelList] =
      noParams([](const Services& s, const Context& ctx) -> Result<protocol::ModelListResult> {
        auto catalog = ModelCatalog(s.api(), ctx);
        if (!catalog) return Fail(catalog.error());
        protocol::ModelListResult out;
        out.CurrentModel =
            currentModelForPurpose(catalog->purposes, protocol::kPurposeBrainThinking);
        out.ModelPurposes = std::move(catalog->purposes);
        out.Models = std::move(catalog->models);
        return out;
      });
  t[protocol::kMethodModelSelect] = withParams<protocol::SelectModelParams>(
      [](const Services& s, const Context& ctx, const protocol::SelectModelParams& p) {
        // "model.selected" goes to every client before the answer, so the
        // requesting client sees the event first.
        return selectModel(s.api(), ctx, p.Purpose, p.ModelID, [&s](const ModelSelection& sel) {
          s.broadcast(protocol::kEventModelSelected, json::Any::Of(sel));
        });
      });

  // ---- providers ----
  t[protocol::kMethodProviderList] =
      noParams([](const Services& s, const Context& ctx) { return Providers(s.api(), ctx); });
  t[protocol::kMethodProviderAdd] = withParams<protocol::ProviderInput>(
      [](const Services& s, const Context& ctx, const protocol::ProviderInput& p) {
        return AddProvider(s.api(), ctx, p);
      });
  t[protocol::kMethodProviderUpdate] = withParams<protocol::ProviderUpdateParams>(
      [](const Services& s, const Context& ctx, const protocol::ProviderUpdateParams& p) {
        return UpdateProvider(s.api(), ctx, p.ID, p.Name, p.Type, p.APIBase, p.APIKey, p.Enabled);
      });
  t[protocol::kMethodProviderSync] = withParams<protocol::ProviderSyncParams>(
      [](const Services& s, const Context& ctx, const protocol::ProviderSyncParams& p) {
        return SyncProviderModels(s.api(), ctx, p.ProviderID);
      });

  // ---- configuration and token ----
  t[protocol::kMethodConfigSchema] =
      noParams([](const Services& s, const Context& ctx) -> Result<ConfigSchemaResult> {
        auto modules = ConfigSchema(s.api(), ctx);
        if (!modules) return Fail(modules.error());
        return ConfigSchemaResult{std::move(*modules)};
      });
  // The value stays text from the line to the answer: sent on and echoed
  // from where it lies, never built nor copied whole.
  t[protocol::kMethodConfigUpdate] = [](const Services& s, const Context& ctx,
                                        const json::TextValue& raw) -> Result<json::Any> {
    ConfigUpdateText p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    // Sent on as it stands, so checked here as reading it would have.
    if (auto st = p.Value.InRange("value"); !st) return Fail(st.error());
    if (auto st = UpdateConfig(s.api(), ctx, p.Key, p.Value); !st) return Fail(st.error());
    // The key and value exactly as received.
    return json::Any::Of(p, p.Key.size() + p.Value.text().size() + 32);
  };
  t[protocol::kMethodAuthTokenStatus] = withParams<AuthTokenStatusParams>(
      [](const Services& s, const Context& ctx, const AuthTokenStatusParams& p) {
        return AuthTokenStatus(s.api(), ctx, p.Reveal);
      });
  t[protocol::kMethodAuthTokenRegenerate] = noParams(
      [](const Services& s, const Context& ctx) { return RegenerateAuthToken(s.api(), ctx); });

  // ---- host plugins ----
  // Already written: the host's list is passed on without being held as
  // records.
  t[protocol::kMethodPluginsList] = [](const Services& s, const Context& ctx,
                                       const json::TextValue&) -> Result<json::Any> {
    return EncodedPlugins(s.api(), ctx);
  };
  for (auto entry : {std::pair{protocol::kMethodPluginsEnable, "enable"},
                     std::pair{protocol::kMethodPluginsDisable, "disable"},
                     std::pair{protocol::kMethodPluginsReload, "reload"}}) {
    const char* action = entry.second;
    t[entry.first] = withParams<PluginActionParams>(
        [action](const Services& s, const Context& ctx, const PluginActionParams& p) {
          return pluginAction(s.api(), ctx, p.ID, action);
        });
  }

  // ---- skills ----
  t[protocol::kMethodSkillsList] = withParams<SkillListParams>(
      [](const Services& s, const Context& ctx, const SkillListParams& p) {
        return ListSkills(s.api(), ctx, p.RoutingKey);
      });
  for (auto entry : {std::pair{protocol::kMethodSkillsActivate, "activate"},
                     std::pair{protocol::kMethodSkillsDeactivate, "deactivate"}}) {
    const char* action = entry.second;
    t[entry.first] = withParams<SkillActionParams>(
        [action](const Services& s, const Context& ctx, const SkillActionParams& p) {
          return skillAction(s.api(), ctx, p.Name, p.RoutingKey, action);
        });
  }

  // ---- applications ----
  t[protocol::kMethodApplicationsList] = noParams(
      [](const Services& s, const Context& ctx) { return ListApplications(s.api(), ctx); });
  t[protocol::kMethodApplicationsInstall] = withParams<ApplicationInstallParams>(
      [](const Services& s, const Context& ctx, const ApplicationInstallParams& p) {
        return InstallApplication(s.api(), ctx, p.Path);
      });
  t[protocol::kMethodApplicationsOpen] = [](const Services& s, const Context& ctx,
                                            const json::TextValue& raw) -> Result<json::Any> {
    ApplicationOpenText p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    Result<ApplicationInstance> res;
    if (!p.Config.Absent() && p.Config.doc->At(p.Config.at) != '{') {
      // Not an object: decoded as the record would be, for its error.
      ApplicationOpenParams full;
      if (auto st = decodeParams(raw, full); !st) return Fail(st.error());
      res = OpenApplication(s.api(), ctx, full.ID, full.ChainID, full.Config);
    } else {
      // Sent on as it stands, so checked here as reading it would have.
      if (auto st = p.Config.InRange("config"); !st) return Fail(st.error());
      res = OpenApplication(s.api(), ctx, p.ID, p.ChainID, p.Config);
    }
    if (!res) return Fail(res.error());
    return json::Any::Of(*res);
  };
  t[protocol::kMethodApplicationsClose] = withParams<ApplicationCloseParams>(
      [](const Services& s, const Context& ctx, const ApplicationCloseParams& p) {
        return CloseApplication(s.api(), ctx, p.Instance, p.ChainID);
      });
}

}  // namespace dovrin::bridge
