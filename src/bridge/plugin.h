// The bridge plugin: the object the plugin runtime drives.
//
// A load or configuration update builds and validates a Config and (re)starts
// the client socket Server; an unload stops it. The plugin also presents
// itself as the message platform "dovrin-code": messages the host asks it to
// deliver are acknowledged and dropped (clients follow the timeline instead).
//
//   auto plugin = std::make_shared<Plugin>();
//   auto sdk = pluginsdk::SDK::New(plugin);
//   plugin->SetSDK(sdk);
//
// Thread-safe: loads, updates and unloads are serialised.
#pragma once

#include <memory>
#include <optional>

#include "bridge/config.h"
#include "bridge/server/server.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"
#include "protocol/version.h"
#include "support/mutex.h"

namespace dovrin::bridge {

using protocol::kPluginID;

class Plugin : public pluginsdk::BasePlugin,
               public pluginsdk::Configurable,
               public pluginsdk::PTPlugin {
 public:
  Plugin();

  void SetSDK(std::weak_ptr<pluginsdk::SDK> sdk);

  // Applies the configuration and restarts the server. Validation errors
  // leave a running server as it was; a start error leaves none running.
  Status OnLoad(const Context& ctx, const json::Object& config) override;
  Status OnConfigUpdate(const Context& ctx, const json::Object& config) override;
  // Stops the server, if any. Never fails.
  Status OnUnload(const Context& ctx) override;

  std::string PlatformName() const override { return kPluginID; }
  // Succeeds with the id "dovrin-code-<unix nanoseconds>"; nothing is forwarded.
  Result<std::optional<pluginsdk::SendResult>> SendMessage(
      const Context& ctx, const pluginsdk::TransmissionTarget& target,
      const pluginsdk::UnifiedMessage& message) override;
  Status StartPerception(const Context&, EmitFunc) override { return Ok(); }
  Status StopPerception(const Context&) override { return Ok(); }

  // The configuration last applied, if any.
  std::optional<Config> CurrentConfig() const;
  std::shared_ptr<Server> CurrentServer() const;

 private:
  // Held across a whole load, update or unload, so they run one at a time.
  mutable Mutex mu_;
  std::weak_ptr<pluginsdk::SDK> sdk_ DOVRIN_GUARDED_BY(mu_);
  std::shared_ptr<Server> server_ DOVRIN_GUARDED_BY(mu_);
  std::optional<Config> config_ DOVRIN_GUARDED_BY(mu_);
};

}  // namespace dovrin::bridge
