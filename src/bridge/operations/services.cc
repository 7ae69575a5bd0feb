/*
 * Builds the host-facing clients once at construction and passes client events, background tasks
 * and server shutdown on to optional hooks, each with a fallback when its hook is unset.
 */
#include "bridge/operations/services.h"

#include <chrono>

namespace dovrin::bridge {

// The initialisers read config_ and sdk_, not the moved-from parameters, so those two members must
// stay declared before api_ and sessions_.
Services::Services(std::shared_ptr<pluginsdk::SDK> sdk, Config config, ServerHooks hooks)
    : sdk_(std::move(sdk)),
      config_(std::move(config)),
      api_(NewAPIClientWithToken(config_.APIBase, config_.APIToken)),
      sessions_(std::make_unique<SessionStore>(sdk_)),
      hooks_(std::move(hooks)) {}

Services::~Services() {
  // The tasks use these services: they end before the members go.
  own_tasks_.Close(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

void Services::broadcast(const std::string& event, json::Any data) const {
  if (hooks_.broadcast) hooks_.broadcast(event, std::move(data));
}

void Services::go(std::function<void()> fn) const {
  if (hooks_.go) {
    hooks_.go(std::move(fn));
  } else {
    own_tasks_.Go(std::move(fn));
  }
}

std::function<void()> Services::serverCloser() const {
  if (!hooks_.closer) return [] {};
  return hooks_.closer();
}

}  // namespace dovrin::bridge
