#include "bridge/methods/admin_methods.h"

#include "bridge/api/managers_api.h"
#include "bridge/api/models.h"
#include "bridge/api/providers.h"
#include "bridge/operations/services.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {

namespace {

// An entry that decodes Params and hands them to op, which returns a
// Result<R>; the result is written with its members in declaration order.
template <class Params, class Op>
Method withParams(Op op) {
  return
      [op](const Services& s, const Context& ctx, const json::RawValue& raw) -> Result<json::Any> {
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
  return [op](const Services& s, const Context& ctx, const json::RawValue&) -> Result<json::Any> {
    auto res = op(s, ctx);
    if (!res) return Fail(res.error());
    return json::Any::Of(*res);
  };
}

}  // namespace

void addModelAndAdminMethods(std::map<std::string, Method>& t) {
  // ---- models ----
  t["model.list"] = noParams([](const Services& s, const Context& ctx) -> Result<ModelListResult> {
    auto catalog = ModelCatalog(s.api(), ctx);
    if (!catalog) return Fail(catalog.error());
    ModelListResult out;
    out.CurrentModel = currentModelForPurpose(catalog->purposes, protocol::kPurposeBrainThinking);
    out.ModelPurposes = std::move(catalog->purposes);
    out.Models = std::move(catalog->models);
    return out;
  });
  t["model.select"] = withParams<SelectModelParams>(
      [](const Services& s, const Context& ctx, const SelectModelParams& p) {
        // "model.selected" goes to every client before the answer, so the
        // requesting client sees the event first.
        return selectModel(s.api(), ctx, p.Purpose, p.ModelID, [&s](const ModelSelection& sel) {
          s.broadcast(protocol::kEventModelSelected, json::Any::Of(sel));
        });
      });

  // ---- providers ----
  t["provider.list"] =
      noParams([](const Services& s, const Context& ctx) { return Providers(s.api(), ctx); });
  t["provider.add"] =
      withParams<ProviderInput>([](const Services& s, const Context& ctx, const ProviderInput& p) {
        return AddProvider(s.api(), ctx, p);
      });
  t["provider.update"] = withParams<ProviderUpdateParams>(
      [](const Services& s, const Context& ctx, const ProviderUpdateParams& p) {
        return UpdateProvider(s.api(), ctx, p.ID, p.Name, p.Type, p.APIBase, p.APIKey, p.Enabled);
      });
  t["provider.sync"] = withParams<ProviderSyncParams>(
      [](const Services& s, const Context& ctx, const ProviderSyncParams& p) {
        return SyncProviderModels(s.api(), ctx, p.ProviderID);
      });

  // ---- configuration and token ----
  t["config.schema"] =
      noParams([](const Services& s, const Context& ctx) -> Result<ConfigSchemaResult> {
        auto modules = ConfigSchema(s.api(), ctx);
        if (!modules) return Fail(modules.error());
        return ConfigSchemaResult{std::move(*modules)};
      });
  t["config.update"] =
      withParams<ConfigUpdateParams>([](const Services& s, const Context& ctx,
                                        const ConfigUpdateParams& p) -> Result<ConfigUpdateResult> {
        if (auto st = UpdateConfig(s.api(), ctx, p.Key, p.Value); !st) return Fail(st.error());
        return p;  // the key and value exactly as received
      });
  t["auth.token.status"] = withParams<AuthTokenStatusParams>(
      [](const Services& s, const Context& ctx, const AuthTokenStatusParams& p) {
        return AuthTokenStatus(s.api(), ctx, p.Reveal);
      });
  t["auth.token.regenerate"] = noParams(
      [](const Services& s, const Context& ctx) { return RegenerateAuthToken(s.api(), ctx); });

  // ---- host plugins ----
  t["plugins.list"] =
      noParams([](const Services& s, const Context& ctx) { return ListPlugins(s.api(), ctx); });
  for (const char* action : {"enable", "disable", "reload"}) {
    t[std::string("plugins.") + action] = withParams<PluginActionParams>(
        [action](const Services& s, const Context& ctx, const PluginActionParams& p) {
          return pluginAction(s.api(), ctx, p.ID, action);
        });
  }

  // ---- skills ----
  t["skills.list"] = withParams<SkillListParams>(
      [](const Services& s, const Context& ctx, const SkillListParams& p) {
        return ListSkills(s.api(), ctx, p.RoutingKey);
      });
  for (const char* action : {"activate", "deactivate"}) {
    t[std::string("skills.") + action] = withParams<SkillActionParams>(
        [action](const Services& s, const Context& ctx, const SkillActionParams& p) {
          return skillAction(s.api(), ctx, p.Name, p.RoutingKey, action);
        });
  }

  // ---- applications ----
  t["applications.list"] = noParams(
      [](const Services& s, const Context& ctx) { return ListApplications(s.api(), ctx); });
  t["applications.install"] = withParams<ApplicationInstallParams>(
      [](const Services& s, const Context& ctx, const ApplicationInstallParams& p) {
        return InstallApplication(s.api(), ctx, p.Path);
      });
  t["applications.open"] = withParams<ApplicationOpenParams>(
      [](const Services& s, const Context& ctx, const ApplicationOpenParams& p) {
        return OpenApplication(s.api(), ctx, p.ID, p.ChainID, p.Config);
      });
  t["applications.close"] = withParams<ApplicationCloseParams>(
      [](const Services& s, const Context& ctx, const ApplicationCloseParams& p) {
        return CloseApplication(s.api(), ctx, p.Instance, p.ChainID);
      });
}

}  // namespace dovrin::bridge
