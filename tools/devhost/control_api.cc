/*
 * Fills the route table once at construction; afterwards each request passes the token check
 * before it is dispatched. The token routes are behind that check too.
 */
#include "devhost/control_api.h"

#include "devhost/api_routes.h"

namespace dovrin::devhost {

ControlAPI::ControlAPI(Store* store, AuthToken* token) : token_(token) {
  AddChainRoutes(router_, store);
  AddModelRoutes(router_, store);
  // A callback rather than a value, because SetLoadedConfig can run only after the routes are
  // built.
  AddConfigRoutes(router_, store, [this] { return LoadedConfig(); });
  AddTokenRoutes(router_, token);
  AddRegistryRoutes(router_, store);
}

ApiReply ControlAPI::Handle(const ApiRequest& request) const {
  if (!token_->Accepts(request)) return ErrorReply(401, "unauthorized");
  return router_.Dispatch(request);
}

void ControlAPI::SetLoadedConfig(json::Object config) {
  MutexLock g(mu_);
  loaded_ = std::move(config);
}

json::Object ControlAPI::LoadedConfig() const {
  MutexLock g(mu_);
  return loaded_;
}

}  // namespace dovrin::devhost
