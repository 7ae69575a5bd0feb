// The control API's endpoints, by area. Each function adds its routes to the
// table; the handlers read and change the store and reply JSON, failures as
// {"error": "..."} with a 4xx status for a refused request and 500 for a store
// failure.
//
// *store, *token and the config source must outlive the router.
#pragma once

#include <functional>

#include "devhost/auth.h"
#include "devhost/router.h"
#include "devhost/store.h"

namespace dovrin::devhost {

// GET /api/chains; POST /api/chains/{id}/resume and /close;
// GET /api/chains/{id}/nodes?limit=&include_compressed=.
void AddChainRoutes(Router& r, Store* store);

// /api/llm/routes, /api/llm/models and /api/llm/channels with their models
// and model sync.
void AddModelRoutes(Router& r, Store* store);

// GET /api/config/schema and PUT /api/config/{key}. loaded() gives the
// configuration the plugin was loaded with; a setting changed here is stored
// and reaches the plugin at the host's next start.
void AddConfigRoutes(Router& r, Store* store, std::function<json::Object()> loaded);

// GET /api/auth/token (?reveal=1) and POST /api/auth/token/regenerate.
void AddTokenRoutes(Router& r, AuthToken* token);

// /api/plugins, /api/skills and /api/applications.
void AddRegistryRoutes(Router& r, Store* store);

// The 500 reply for a failure of the store.
ApiReply StoreFailure(const Error& err);

}  // namespace dovrin::devhost
