// What a plugin object implements, and BasePlugin to embed.
//
// Every plugin implements Plugin. The optional interfaces are detected at run
// time (dynamic_cast) on the same object:
//
//   class MyPlugin : public BasePlugin, public Configurable { ... };
//
// Plugins must accept concurrent calls: the runtime handles host requests in
// parallel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "support/mutex.h"

namespace dovrin::pluginsdk {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Status OnLoad(const Context& ctx, const json::Object& config) = 0;
  virtual Status OnUnload(const Context& ctx) = 0;
  virtual std::string PluginID() const = 0;
};

class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual Status OnConfigUpdate(const Context& ctx, const json::Object& config) = 0;
};

class ToolPlugin {
 public:
  virtual ~ToolPlugin() = default;
  // The result is the host's answer as it is; a run that fails with output
  // of its own returns it with Success false. An error is answered as a
  // failed run carrying its text, and no result as one saying "nil tool result".
  virtual Result<std::optional<ToolResult>> Execute(const Context& ctx, const std::string& name,
                                                    const json::Object& args) = 0;
  virtual std::vector<ToolDef> GetTools() = 0;
};

class HookPlugin {
 public:
  virtual ~HookPlugin() = default;
  virtual Result<HookDecision> ExecuteHook(const Context& ctx, const std::string& id,
                                           const HookEvent& event) = 0;
  virtual std::vector<HookDefinition> GetHooks() = 0;
};

// A platform plugin: perceives messages from an outside platform and transmits
// the agent's messages to it.
class PTPlugin {
 public:
  using EmitFunc = std::function<void(const json::Object& message)>;
  virtual ~PTPlugin() = default;
  virtual std::string PlatformName() const = 0;
  // As ToolPlugin::Execute: an error or no result is answered as a failed
  // send ("nil send result" for none).
  virtual Result<std::optional<SendResult>> SendMessage(const Context& ctx,
                                                        const TransmissionTarget& target,
                                                        const UnifiedMessage& message) = 0;
  virtual Status StartPerception(const Context& ctx, EmitFunc emit) = 0;
  virtual Status StopPerception(const Context& ctx) = 0;
};

// The embeddable base: holds the id and the last configuration stored.
// Thread-safe.
class BasePlugin : public Plugin {
 public:
  explicit BasePlugin(std::string id) : ID(std::move(id)) {}

  std::string PluginID() const override { return ID; }
  // Stores the configuration and succeeds.
  Status OnLoad(const Context& ctx, const json::Object& config) override;
  Status OnUnload(const Context& ctx) override;
  // Stores a shallow copy (an empty map for an absent or empty one).
  void SetConfig(const json::Object& config);
  json::Object StoredConfig() const;

  const std::string ID;

 private:
  mutable SharedMutex mu_;
  json::Object config_ DOVRIN_GUARDED_BY(mu_);
};

}  // namespace dovrin::pluginsdk
