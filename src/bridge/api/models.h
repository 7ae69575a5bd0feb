// The model catalog and model selection, over the host's control API.
//
// The host keeps models under channels and, per purpose, a route of candidate
// models. The catalog lists the models and tells each purpose which model its
// route uses first; selecting a model rewrites the purpose's route so that the
// model is its one candidate:
//
//   auto catalog = ModelCatalog(api, ctx);           // models + 17 purposes
//   auto sel = selectModel(api, ctx, "vision", 7, announce);  // announce: "model.selected"
//
// Nothing is cached: every call reads the host anew. The functions keep no
// state and may run concurrently; the last route write for a purpose wins.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/api_client.h"
#include "protocol/llm_records.h"
#include "protocol/model_records.h"
#include "protocol/purposes.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

using protocol::channelModelView;
using protocol::Model;
using protocol::ModelPurpose;
using protocol::ModelSelection;
using protocol::routeCandidate;
using protocol::routeView;

// The canonical purpose for a free-form name (trimmed, lower-cased; empty
// means "brain_thinking"; a few aliases such as "vision" are accepted), or ""
// when the name is unsupported.
std::string NormalizeModelPurpose(std::string_view name);

// The first argument that is not blank, trimmed; "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// A host channel model as a client Model; Selected is false.
Model modelFromChannelModel(const channelModelView& m);

// The catalog: every model in the host's order (Selected marks the model of
// "brain_thinking") and the 17 purposes with their current models.
struct ModelCatalogResult {
  std::vector<Model> models;
  std::vector<ModelPurpose> purposes;
};

// Reads the models, then the routes. Any failure is returned as it is and
// nothing of the catalog is.
Result<ModelCatalogResult> ModelCatalog(const APIClient& api, const Context& ctx);

// Makes `model` the one candidate of the purpose's route, keeping the route's
// other settings (or defaults when the host has no route for the purpose) but
// always enabling it. Errors: "unsupported model purpose", "model %s is not
// marked as vision capable", and the host's.
Status SelectModel(const APIClient& api, const Context& ctx, std::string_view purpose,
                   const Model& model);

// The current model of the first entry of `purposes` named `purpose`; none
// when no entry matches or it has no current model.
std::optional<Model> currentModelForPurpose(const std::vector<ModelPurpose>& purposes,
                                            std::string_view purpose);

// Selects the catalog model `model_id` for `purpose` and calls announce with
// the selection before returning it. Errors: "unsupported model purpose",
// "model %d not found", and those of ModelCatalog and SelectModel; a failed
// selection announces nothing.
Result<ModelSelection> selectModel(const APIClient& api, const Context& ctx,
                                   std::string_view purpose, uint64_t model_id,
                                   const std::function<void(const ModelSelection&)>& announce);

}  // namespace dovrin::bridge
