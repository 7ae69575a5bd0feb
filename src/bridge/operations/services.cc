#include "bridge/operations/services.h"

#include "support/tasks.h"

namespace dovrin::bridge {

Services::Services(std::shared_ptr<pluginsdk::SDK> sdk, Config config, ServerHooks hooks)
    : sdk_(std::move(sdk)),
      config_(std::move(config)),
      api_(NewAPIClientWithToken(config_.APIBase, config_.APIToken)),
      sessions_(std::make_unique<SessionStore>(sdk_)),
      hooks_(std::move(hooks)) {}

void Services::broadcast(const std::string& event, json::Any data) const {
  if (hooks_.broadcast) hooks_.broadcast(event, std::move(data));
}

void Services::go(std::function<void()> fn) const {
  if (hooks_.go) {
    hooks_.go(std::move(fn));
  } else {
    Go(std::move(fn));
  }
}

std::function<void()> Services::serverCloser() const {
  if (!hooks_.closer) return [] {};
  return hooks_.closer();
}

}  // namespace dovrin::bridge
