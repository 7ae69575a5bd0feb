/*
 * Resolves the socket path and history limit sent with lifecycle.load, each from the first source
 * that gives one: the flag, the stored setting, then for the socket the environment and the
 * default. A failed store read ends the build instead of falling through.
 */
#include "devhost/plugin_config.h"

#include <algorithm>
#include <cstdlib>

#include "support/paths.h"
#include "support/text.h"

namespace dovrin::devhost {

Result<json::Object> BuildLoadConfig(const LoadSettings& s, Store* store) {
  json::Object config{{"api_base", s.api_base}};
  if (!s.api_token.empty()) config["api_token"] = s.api_token;

  // Trimmed at each source, so a value of blanks counts as not given.
  std::string socket = TrimSpaceCopy(s.socket_path);
  if (socket.empty()) {
    auto stored = store->GetConfig(kPluginModule, kSocketPathKey);
    if (!stored) return Fail(stored.error());
    if (*stored && (*stored)->is_string()) {
      socket = TrimSpaceCopy(std::string_view((*stored)->get_string()));
    }
  }
  if (socket.empty()) {
    const char* env = std::getenv("DOVRIN_CODE_SOCKET");
    if (env != nullptr) socket = TrimSpaceCopy(env);
  }
  if (socket.empty()) socket = kDefaultSocketPath;
  config["socket_path"] = expandUser(socket);

  int64_t limit = s.history_limit;
  if (limit <= 0) {
    auto stored = store->GetConfig(kPluginModule, kHistoryLimitKey);
    if (!stored) return Fail(stored.error());
    if (*stored && (*stored)->is_number())
      limit = static_cast<int64_t>((*stored)->to_number<double>());
  }
  // A stored 5000 is sent as 1000; zero or a negative number leaves the key out.
  if (limit > 0) config["history_limit"] = std::min(limit, kMaxHistoryLimit);
  return config;
}

}  // namespace dovrin::devhost
