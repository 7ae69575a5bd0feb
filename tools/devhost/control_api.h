// The host's control API: every endpoint the bridge calls, answered from the
// store, behind the access token when one is set.
//
//   ControlAPI api(store, &token);
//   HttpServer http([&](const ApiRequest& r) { return api.Handle(r); });
//   api.SetLoadedConfig(config);   // shown as the plugin's current settings
//
// Handle is thread-safe. *store and *token must outlive the API.
#pragma once


#include "devhost/auth.h"
#include "devhost/router.h"
#include "devhost/store.h"
#include "support/mutex.h"

namespace dovrin::devhost {

class ControlAPI {
 public:
  ControlAPI(Store* store, AuthToken* token);
  ControlAPI(const ControlAPI&) = delete;
  ControlAPI& operator=(const ControlAPI&) = delete;

  // The reply; 401 {"error": "unauthorized"} when a token is set and the
  // request does not carry it.
  ApiReply Handle(const ApiRequest& request) const;
  // The configuration the plugin was loaded with.
  void SetLoadedConfig(json::Object config);
  json::Object LoadedConfig() const;

 private:
  AuthToken* const token_;
  Router router_;
  mutable Mutex mu_;
  json::Object loaded_ DOVRIN_GUARDED_BY(mu_);
};

}  // namespace dovrin::devhost
