/*
 * Keeps the last configuration given to OnLoad or SetConfig under a reader-writer lock and hands
 * out copies, so callers never hold a reference into it.
 */
#include "pluginsdk/plugin.h"

#include <mutex>

namespace dovrin::pluginsdk {

Status BasePlugin::OnLoad(const Context&, const json::Object& config) {
  SetConfig(config);
  return Ok();
}

Status BasePlugin::OnUnload(const Context&) { return Ok(); }

void BasePlugin::SetConfig(const json::Object& config) {
  WriterLock g(mu_);
  config_ = config;
}

json::Object BasePlugin::StoredConfig() const {
  ReaderLock g(mu_);
  return config_;
}

}  // namespace dovrin::pluginsdk
