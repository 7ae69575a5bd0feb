// Model routes, models and channels over the control API.
#include <algorithm>
#include <charconv>

#include "devhost/api_routes.h"
#include "protocol/purposes.h"
#include "support/text.h"

namespace dovrin::devhost {

namespace {

// Matched exactly and by case: "OpenAI" is refused.
const char* const kProtocols[] = {"openai", "anthropic", "openai_responses"};

// Unsigned parsing refuses a minus sign, empty text, trailing characters and values above 2^64 -
// 1. Leading zeros pass, so "007" names id 7, and replies print the parsed number, not the
// original text.
std::optional<uint64_t> parseID(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool knownPurpose(std::string_view purpose) {
  for (const auto& p : protocol::SupportedModelPurposes()) {
    if (p.Purpose == purpose) return true;
  }
  return false;
}

// The body of a route update. Missing members take the values of a fresh
// route: one attempt, no budget, fail fast, enabled.
struct RouteBody {
  bool UseStreaming = false;
  int64_t MaxAttempts = 1;
  double TotalBudgetSeconds = 0;
  std::string AllCoolingPolicy = "fail_fast";
  bool Enabled = true;
  std::vector<routeCandidate> Candidates;
  // Ties each JSON key to its member. A member left out here would keep its default whatever the
  // body says.
  static constexpr auto JsonFields() {
    using V = RouteBody;
    return std::make_tuple(F("use_streaming", &V::UseStreaming), F("max_attempts", &V::MaxAttempts),
                           F("total_budget_seconds", &V::TotalBudgetSeconds),
                           F("all_cooling_policy", &V::AllCoolingPolicy), F("enabled", &V::Enabled),
                           F("candidates", &V::Candidates));
  }
};

// Checks a channel body; a missing provider takes the name.
std::optional<ApiReply> checkChannel(ChannelInput& in) {
  // The name is trimmed for this test only and is stored as sent.
  if (TrimSpace(in.Name).empty()) return ErrorReply(400, "name is required");
  if (std::find(std::begin(kProtocols), std::end(kProtocols), in.Protocol) ==
      std::end(kProtocols)) {
    return ErrorReply(400, "unsupported protocol " + Quote(in.Protocol));
  }
  // Changes the caller's input, so this check has to run before the body goes to CreateChannel or
  // UpdateChannel.
  if (in.Provider.empty()) in.Provider = in.Name;
  return std::nullopt;
}

// Replaces the route as a whole: the stored one is not read, so a member missing from the body
// falls back to its default instead of keeping its old value. All candidates are resolved before
// PutRoute, so one bad candidate leaves the stored route untouched.
ApiReply putRoute(Store* store, const std::string& purpose, const ApiRequest& req) {
  if (!knownPurpose(purpose)) return ErrorReply(404, "unknown model purpose " + Quote(purpose));
  auto body = DecodeBody<RouteBody>(req);
  if (!body) return body.error();
  routeView route;
  route.Purpose = purpose;
  route.UseStreaming = body->UseStreaming;
  route.MaxAttempts = body->MaxAttempts;
  route.TotalBudgetSeconds = body->TotalBudgetSeconds;
  route.AllCoolingPolicy = body->AllCoolingPolicy;
  route.Enabled = body->Enabled;
  for (size_t i = 0; i < body->Candidates.size(); ++i) {
    routeCandidate c = body->Candidates[i];
    // The order of the list decides: whatever position the body gives is overwritten, so three
    // candidates get 0, 1 and 2.
    c.Position = static_cast<int64_t>(i);
    if (c.TargetType.empty()) c.TargetType = "channel";
    // A candidate that names a model takes its channel from that model. One without a model id
    // skips this block and keeps its channel and key as sent.
    if (c.ChannelModelID) {
      auto model = store->GetModel(*c.ChannelModelID);
      if (!model) return StoreFailure(model.error());
      if (!*model)
        return ErrorReply(400, "model " + std::to_string(*c.ChannelModelID) + " not found");
      // With model 7 on channel 2, a candidate that says channel 3 is refused with 400, while one
      // that names no channel gets 2 below.
      if (c.ChannelID && *c.ChannelID != (*model)->ChannelID) {
        return ErrorReply(400, "model " + std::to_string(*c.ChannelModelID) +
                                   " is not on channel " + std::to_string(*c.ChannelID));
      }
      c.ChannelID = (*model)->ChannelID;
      // A key given in the body is kept; only an empty one is filled from the model.
      if (c.ModelKey.empty()) c.ModelKey = (*model)->ModelKey;
    }
    route.Candidates.push_back(std::move(c));
  }
  auto stored = store->PutRoute(route);
  if (!stored) return StoreFailure(stored.error());
  return JSONReply(*stored);
}

}  // namespace

// Each handler follows one order: parse the id, decode and check the body, then call the store.
// Input errors therefore give 4xx before anything is written. The handlers hold the raw store
// pointer, so the store must outlive the router.
void AddModelRoutes(Router& r, Store* store) {
  r.Add("GET", "/api/llm/routes", [store](const RouteMatch&, const ApiRequest&) {
    auto routes = store->ListRoutes();
    if (!routes) return StoreFailure(routes.error());
    return JSONReply(*routes);
  });
  r.Add("PUT", "/api/llm/routes/{}", [store](const RouteMatch& m, const ApiRequest& req) {
    return putRoute(store, m.segments[0], req);
  });
  r.Add("GET", "/api/llm/models", [store](const RouteMatch&, const ApiRequest&) {
    // nullopt means no channel filter; the sync handler passes an id to get one channel's models.
    auto models = store->ListModels(std::nullopt);
    if (!models) return StoreFailure(models.error());
    return JSONReply(*models);
  });
  r.Add("GET", "/api/llm/channels", [store](const RouteMatch&, const ApiRequest&) {
    auto channels = store->ListChannels();
    if (!channels) return StoreFailure(channels.error());
    return JSONReply(*channels);
  });
  r.Add("POST", "/api/llm/channels", [store](const RouteMatch&, const ApiRequest& req) {
    auto body = DecodeBody<ChannelInput>(req);
    if (!body) return body.error();
    // Also fills in a missing provider, so the body stored below may differ from the one sent.
    if (auto bad = checkChannel(*body)) return *bad;
    auto created = store->CreateChannel(*body);
    if (!created) return StoreFailure(created.error());
    return JSONReply(*created, 201);
  });
  r.Add("PUT", "/api/llm/channels/{}", [store](const RouteMatch& m, const ApiRequest& req) {
    auto id = parseID(m.segments[0]);
    if (!id) return ErrorReply(400, "invalid channel id " + Quote(m.segments[0]));
    auto body = DecodeBody<ChannelInput>(req);
    if (!body) return body.error();
    if (auto bad = checkChannel(*body)) return *bad;
    auto updated = store->UpdateChannel(*id, *body);
    if (!updated) return StoreFailure(updated.error());
    // The store signals an unknown id by an empty value, not an error, so it is told apart from a
    // 500 here.
    if (!*updated) return ErrorReply(404, "channel " + std::to_string(*id) + " not found");
    return JSONReply(**updated);
  });
  r.Add("DELETE", "/api/llm/channels/{}", [store](const RouteMatch& m, const ApiRequest&) {
    auto id = parseID(m.segments[0]);
    if (!id) return ErrorReply(400, "invalid channel id " + Quote(m.segments[0]));
    auto deleted = store->DeleteChannel(*id);
    if (!deleted) return StoreFailure(deleted.error());
    // Deleting the same channel again ends here with 404, as the store then reports that nothing
    // was deleted.
    if (!*deleted) return ErrorReply(404, "channel " + std::to_string(*id) + " not found");
    return JSONReply(json::Object{{"deleted", true}, {"id", *id}});
  });
  r.Add("POST", "/api/llm/channels/{}/models", [store](const RouteMatch& m, const ApiRequest& req) {
    auto id = parseID(m.segments[0]);
    if (!id) return ErrorReply(400, "invalid channel id " + Quote(m.segments[0]));
    auto body = DecodeBody<ModelInput>(req);
    if (!body) return body.error();
    if (TrimSpace(body->UpstreamModelID).empty()) {
      return ErrorReply(400, "upstream_model_id is required");
    }
    // One id is enough to create a model: a body with only upstream_model_id "m1" also gets "m1"
    // as its key and display name. This runs after the blank check, so neither default can be
    // blank.
    if (body->ModelKey.empty()) body->ModelKey = body->UpstreamModelID;
    if (body->DisplayName.empty()) body->DisplayName = body->UpstreamModelID;
    auto created = store->CreateModel(*id, *body);
    if (!created) return StoreFailure(created.error());
    // An empty result means that the channel to hold the model does not exist.
    if (!*created) return ErrorReply(404, "channel " + std::to_string(*id) + " not found");
    return JSONReply(**created, 201);
  });
  r.Add("POST", "/api/llm/channels/{}/sync-models",
        [store](const RouteMatch& m, const ApiRequest&) {
          // No upstream is reachable from here; a sync reports what the channel has.
          auto id = parseID(m.segments[0]);
          if (!id) return ErrorReply(400, "invalid channel id " + Quote(m.segments[0]));
          // The channel is looked up on its own because a model list cannot tell an unknown
          // channel from one without models; the first must give 404, the second an empty list.
          auto channel = store->GetChannel(*id);
          if (!channel) return StoreFailure(channel.error());
          if (!*channel) return ErrorReply(404, "channel " + std::to_string(*id) + " not found");
          auto models = store->ListModels(*id);
          if (!models) return StoreFailure(models.error());
          return JSONReply(*models);
        });
}

}  // namespace dovrin::devhost
