/*
 * Turns raw JSON settings into a running client socket server. SetSDK must come before the first
 * load, which fails without a live SDK. A load validates the settings, closes the old server, and
 * records the new one only once it has started; an update takes the same path, so even unchanged
 * settings restart it.
 */
#include "bridge/plugin.h"

#include "support/time.h"

namespace dovrin::bridge {

Plugin::Plugin() : BasePlugin(kPluginID) {}

void Plugin::SetSDK(std::weak_ptr<pluginsdk::SDK> sdk) {
  MutexLock g(mu_);
  sdk_ = std::move(sdk);
}

Status Plugin::OnLoad(const Context& ctx, const json::Object& raw) {
  MutexLock g(mu_);
  auto sdk = sdk_.lock();
  if (!sdk) return Failf("dovrin plugin SDK is not initialized");
  Config cfg = normalizeConfig(raw);
  if (auto st = cfg.validate(); !st) return st;
  if (server_) {
    server_->Close(Context::Background());
    server_.reset();
  }
  auto server = std::make_shared<Server>(sdk, cfg);
  // On failure the new server is dropped and server_ stays null, while config_ keeps the settings
  // of the last successful start.
  if (auto st = server->Start(ctx); !st) return st;
  server_ = std::move(server);
  config_ = cfg;
  SetConfig(raw);
  return Ok();
}

Status Plugin::OnConfigUpdate(const Context& ctx, const json::Object& config) {
  return OnLoad(ctx, config);
}

Status Plugin::OnUnload(const Context& ctx) {
  std::shared_ptr<Server> server;
  {
    MutexLock g(mu_);
    server.swap(server_);
  }
  if (server) server->Close(ctx);
  return Ok();
}

Result<std::optional<pluginsdk::SendResult>> Plugin::SendMessage(
    const Context&, const pluginsdk::TransmissionTarget&, const pluginsdk::UnifiedMessage&) {
  pluginsdk::SendResult r;
  r.Success = true;
  r.PlatformMessageID = "dovrin-code-" + std::to_string(Now().UnixNano());
  return r;
}

// Empty until a first load succeeds; an unload does not clear it.
std::optional<Config> Plugin::CurrentConfig() const {
  MutexLock g(mu_);
  return config_;
}

std::shared_ptr<Server> Plugin::CurrentServer() const {
  MutexLock g(mu_);
  return server_;
}

}  // namespace dovrin::bridge
