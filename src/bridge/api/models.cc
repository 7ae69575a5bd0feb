#include "bridge/api/models.h"

#include <map>
#include <unordered_map>

#include "protocol/protocol.h"
#include "support/text.h"

namespace dovrin::bridge {

namespace {

// Changes A to Z only, whatever the locale; other bytes, including those of multi-byte UTF-8
// characters, pass through untouched.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Short names users type for purposes. Exact forms only: "recall_query" is
// not "recall-query".
const std::map<std::string, std::string, std::less<>>& purposeAliases() {
  // Built on first use and never freed, so it stays usable while other statics are destroyed at
  // exit. Keys must be in lower case, because the name is lower-cased before the lookup.
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"think", "brain_thinking"},
      {"brain", "brain_thinking"},
      {"thinking", "brain_thinking"},
      {"media", "tool_multimodal"},
      {"vision", "tool_multimodal"},
      {"multimodal", "tool_multimodal"},
      {"context", "context_compression"},
      {"compress", "context_compression"},
      {"compression", "context_compression"},
      {"important", "importance_assessment"},
      {"importance", "importance_assessment"},
      {"narrative", "memory_narrative"},
      {"memory-narrative", "memory_narrative"},
      {"generator", "memory_generator"},
      {"memory-generator", "memory_generator"},
      {"episode", "memory_episode_extractor"},
      {"memory-episode", "memory_episode_extractor"},
      {"episode-extract", "memory_episode_extractor"},
      {"cognition", "memory_cognition_extractor"},
      {"memory-cognition", "memory_cognition_extractor"},
      {"cognition-extract", "memory_cognition_extractor"},
      {"recall", "recall_memory_summary"},
      {"recall-summary", "recall_memory_summary"},
      {"auto-query", "auto_recall_query"},
      {"recall-query", "auto_recall_query"},
      {"auto-recall-query", "auto_recall_query"},
      {"auto-refine", "auto_recall_refine"},
      {"recall-refine", "auto_recall_refine"},
      {"auto-recall-refine", "auto_recall_refine"},
      {"dedup", "memory_cognition_dedup"},
      {"cognition-dedup", "memory_cognition_dedup"},
      {"step", "memory_step_experience_extractor"},
      {"step-experience", "memory_step_experience_extractor"},
      {"task", "memory_task_experience_summarizer"},
      {"task-experience", "memory_task_experience_summarizer"},
      {"operation", "memory_operation_detail_learner"},
      {"operation-detail", "memory_operation_detail_learner"},
      {"tool-validator", "tool_param_validator"},
      {"param-validator", "tool_param_validator"},
      {"fallback", "default"},
  };
  return *table;
}

// Adds one route to the current model ids by purpose: the channel model of
// its first candidate (a later qualifying route of the same purpose wins).
void noteCurrentModel(std::unordered_map<std::string, uint64_t>& ids, routeView&& r) {
  if (r.Candidates.empty() || !r.Candidates.front().ChannelModelID) return;
  ids[std::move(r.Purpose)] = *r.Candidates.front().ChannelModelID;
}

}  // namespace

std::string NormalizeModelPurpose(std::string_view name) {
  std::string key = lowerASCII(TrimSpace(name));
  // Blank input gets the default purpose, so an empty result means only that the name is
  // unsupported, which is what callers test for.
  if (key.empty()) return protocol::kPurposeBrainThinking;
  // Supported names are tried before aliases and come back unchanged, so normalising such a name
  // twice does no harm. " Vision " becomes "vision" and reaches "tool_multimodal" through the
  // alias table.
  for (const ModelPurpose& p : protocol::SupportedModelPurposes()) {
    if (p.Purpose == key) return key;
  }
  const auto& aliases = purposeAliases();
  if (auto it = aliases.find(key); it != aliases.end()) return it->second;
  return "";
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

Model modelFromChannelModel(const channelModelView& m) {
  Model out;
  out.ID = m.ID;
  out.ChannelID = m.ChannelID;
  out.ChannelName = m.ChannelName;
  // The channel's name also serves as the provider, just as the upstream id below fills both
  // ModelID and UpstreamModelID.
  out.Provider = m.ChannelName;
  out.Protocol = m.Protocol;
  out.ModelID = m.UpstreamModelID;
  out.UpstreamModelID = m.UpstreamModelID;
  out.ModelKey = m.ModelKey;
  out.DisplayName = m.DisplayName;
  out.SupportsTools = m.SupportsTools;
  // When the host does not say, vision counts as absent and streaming as present. A model with
  // unknown vision support is therefore refused by SelectModel for "tool_multimodal".
  out.SupportsVision = m.SupportsVision.value_or(false);
  out.SupportsStreaming = m.SupportsStreaming.value_or(true);
  out.Enabled = m.Enabled;
  return out;
}

Result<ModelCatalogResult> ModelCatalog(const APIClient& api, const Context& ctx) {
  std::vector<channelModelView> host_models;
  if (auto st = api.request(ctx, "GET", "/api/llm/models", kNoBody, &host_models); !st) {
    return Fail(st.error());
  }
  // Folded as they are read: only what the catalog uses of each route is kept.
  std::unordered_map<std::string, uint64_t> current;
  if (auto st = api.requestEach<routeView>(
          ctx, "GET", "/api/llm/routes", kNoBody,
          [&](routeView&& r) { noteCurrentModel(current, std::move(r)); });
      !st) {
    return Fail(st.error());
  }
  auto currentOf = [&](const std::string& purpose) -> uint64_t {
    auto it = current.find(purpose);
    return it == current.end() ? 0 : it->second;
  };

  ModelCatalogResult out;
  const uint64_t selected = currentOf(protocol::kPurposeBrainThinking);
  std::unordered_map<uint64_t, size_t> index;  // model id -> its last position in out.models
  out.models.reserve(host_models.size());
  for (const channelModelView& m : host_models) {
    Model model = modelFromChannelModel(m);
    model.Selected = model.ID == selected;
    index[model.ID] = out.models.size();
    out.models.push_back(std::move(model));
  }
  out.purposes = protocol::SupportedModelPurposes();
  for (ModelPurpose& p : out.purposes) {
    p.CurrentModelID = currentOf(p.Purpose);
    if (auto it = index.find(p.CurrentModelID); it != index.end()) {
      p.CurrentModel = out.models[it->second];
    }
  }
  return out;
}

Status SelectModel(const APIClient& api, const Context& ctx, std::string_view purpose_name,
                   const Model& model) {
  const std::string purpose = NormalizeModelPurpose(purpose_name);
  if (purpose.empty()) return Failf("unsupported model purpose");
  if (purpose == protocol::kPurposeToolMultimodal && !model.SupportsVision) {
    return Failf("model {} is not marked as vision capable",
                 firstNonEmpty({model.DisplayName, model.ModelID, model.ModelKey}));
  }

  routeView route;
  route.UseStreaming = purpose == protocol::kPurposeBrainThinking;
  route.MaxAttempts = 1;
  route.TotalBudgetSeconds = 0;
  route.AllCoolingPolicy = "fail_fast";
  // The purpose's first route is kept, not the list.
  bool found = false;
  auto keepFirst = [&](routeView&& r) {
    if (found || r.Purpose != purpose) return;
    route = std::move(r);
    found = true;
  };
  if (auto st = api.requestEach<routeView>(ctx, "GET", "/api/llm/routes", kNoBody, keepFirst);
      !st) {
    return Fail(st.error());
  }
  // A selection always leaves a usable route behind.
  route.Enabled = true;
  if (route.MaxAttempts < 1) route.MaxAttempts = 1;
  if (TrimSpace(route.AllCoolingPolicy).empty()) route.AllCoolingPolicy = "fail_fast";

  json::Object candidate{{"target_type", "channel"},
                         {"channel_id", model.ChannelID},
                         {"channel_model_id", model.ID},
                         {"model_key", model.ModelKey}};
  json::Object body{{"use_streaming", route.UseStreaming},
                    {"max_attempts", route.MaxAttempts},
                    {"total_budget_seconds", route.TotalBudgetSeconds},
                    {"all_cooling_policy", route.AllCoolingPolicy},
                    {"enabled", true},
                    {"candidates", json::Array{std::move(candidate)}}};
  return api.request(ctx, "PUT", "/api/llm/routes/" + escapePathSegment(purpose), body);
}

std::optional<Model> currentModelForPurpose(const std::vector<ModelPurpose>& purposes,
                                            std::string_view purpose) {
  for (const ModelPurpose& p : purposes) {
    // Ends the search even when CurrentModel is empty; later entries with the same name are not
    // looked at.
    if (p.Purpose == purpose) return p.CurrentModel;
  }
  return std::nullopt;
}

Result<ModelSelection> selectModel(const APIClient& api, const Context& ctx,
                                   std::string_view purpose_name, uint64_t model_id,
                                   const std::function<void(const ModelSelection&)>& announce) {
  const std::string purpose = NormalizeModelPurpose(purpose_name);
  if (purpose.empty()) return Failf("unsupported model purpose");
  auto catalog = ModelCatalog(api, ctx);
  if (!catalog) return Fail(catalog.error());
  // Points into catalog->models, so the catalog must stay alive and unchanged until the model has
  // been copied into the selection.
  const Model* found = nullptr;
  for (const Model& m : catalog->models) {
    if (m.ID == model_id) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) return Failf("model {} not found", model_id);
  // The purpose is already canonical here; SelectModel normalises it again because it can also be
  // called directly.
  if (auto st = SelectModel(api, ctx, purpose, *found); !st) return Fail(st.error());

  ModelSelection sel;
  sel.Purpose = purpose;
  sel.Model = *found;
  // The catalog was read before the route was written, so its flag is out of date: a model newly
  // chosen for "brain_thinking" was still unselected there and has to be marked here.
  sel.Model.Selected = purpose == protocol::kPurposeBrainThinking;
  // Reached only after the host accepted the write. The test lets callers pass an empty function,
  // which would throw std::bad_function_call if called.
  if (announce) announce(sel);
  return sel;
}

}  // namespace dovrin::bridge
