// The configuration the host loads the plugin with.
//
// The client socket and the history limit come from the host's flags, else
// from the settings stored through the control API (module "dovrin-code"),
// else as the plugin itself would choose them; the control API's address and
// token are always the host's own.
//
//   LoadSettings s{.socket_path = "/tmp/dc.sock", .api_base = base, .api_token = token};
//   auto config = BuildLoadConfig(s, store);
//   // {"api_base": ..., "api_token": ..., "socket_path": "/tmp/dc.sock"}
#pragma once

#include <cstdint>
#include <string>

#include "devhost/store.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::devhost {

// The configuration module of the plugin, and its settings a client may change.
inline constexpr const char* kPluginModule = "dovrin-code";
inline constexpr const char* kSocketPathKey = "socket_path";
inline constexpr const char* kHistoryLimitKey = "history_limit";
inline constexpr const char* kDefaultSocketPath = "~/.dovrin/run/dovrin-code.sock";
inline constexpr int64_t kMaxHistoryLimit = 1000;

struct LoadSettings {
  std::string socket_path;    // --socket; "" when not given
  int64_t history_limit = 0;  // --history-limit; 0 when not given
  std::string api_base;       // the host's control API
  std::string api_token;      // "" when the API is open
};

// The "lifecycle.load" configuration. socket_path is always set (the plugin's
// own default resolution is applied here, so the host can name the socket);
// history_limit only when a flag or a stored setting gives one; api_token only
// when non-empty.
Result<json::Object> BuildLoadConfig(const LoadSettings& s, Store* store);

}  // namespace dovrin::devhost
