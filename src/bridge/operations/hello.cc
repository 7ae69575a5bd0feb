#include "bridge/operations/hello.h"

#include "bridge/operations/ownership.h"
#include "bridge/operations/services.h"
#include "protocol/protocol.h"
#include "protocol/version.h"
#include "support/paths.h"

namespace dovrin::bridge {

namespace {

// Model and provider failures must not fail "hello": they go to the host's
// log, under a context of their own so an ending request does not drop them.
void logUnavailable(const Services& services, const std::string& event, const Error& err) {
  // Without an SDK handle the event is dropped, and a failed Log is ignored, so logging cannot
  // change the answer.
  if (const auto& sdk = services.sdk()) {
    (void)sdk->Log(Context::Background(), "warn", event, json::Object{{"error", err.message()}});
  }
}

}  // namespace

Result<Snapshot> snapshot(const Services& services, const Context& ctx, std::string_view cwd) {
  auto sessions = services.sessions().List(ctx, cwd);
  if (!sessions) return Fail(sessions.error());
  auto chains = services.api().ListChains(ctx);
  if (!chains) return Fail(chains.error());
  static const std::vector<protocol::Chain> kNoChains;
  const size_t listed = sessions->size();
  // Discovery takes over the first listing, which is why its size was saved beforehand: *sessions
  // must not be read after this call. An unset chain list is passed on as an empty one.
  auto discovered = services.sessions().Discover(ctx, chains->has_value() ? **chains : kNoChains,
                                                 std::move(*sessions));
  if (!discovered) return Fail(discovered.error());
  // Listing costs one host call per session; list again only when discovery
  // stored sessions that the first listing could not have seen.
  if (discovered->size() == listed) {
    return Snapshot{std::move(*discovered), std::move(*chains)};
  }
  auto again = services.sessions().List(ctx, cwd);
  if (!again) return Fail(again.error());
  return Snapshot{std::move(*again), std::move(*chains)};
}

Result<protocol::ChainList> chains(const Services& services, const Context& ctx,
                                   std::string_view cwd) {
  auto snap = snapshot(services, ctx, cwd);
  if (!snap) return Fail(snap.error());
  if (!snap->chains) return protocol::ChainList{};
  return annotateChains(std::move(*snap->chains), snap->sessions, cwd);
}

Result<protocol::HelloResult> hello(const Services& services, const Context& ctx,
                                    std::string_view cwd) {
  // The host may still be starting its control API when a client connects.
  auto snap = snapshot(services, ctx, cwd);
  for (int attempt = 1; !snap; ++attempt) {
    if (!SleepFor(ctx, kHelloRetryDelay)) return Fail(*ctx.Err());
    if (attempt == kHelloSnapshotAttempts) return Fail(snap.error());
    snap = snapshot(services, ctx, cwd);
  }

  protocol::HelloResult out;
  out.PluginID = protocol::kPluginID;
  if (auto catalog = ModelCatalog(services.api(), ctx)) {
    out.Models = std::move(catalog->models);
    out.ModelPurposes = std::move(catalog->purposes);
  } else {
    logUnavailable(services, "dovrin_code.models_unavailable", catalog.error());
  }
  if (auto providers = Providers(services.api(), ctx)) {
    out.Providers = std::move(*providers);
  } else {
    logUnavailable(services, "dovrin_code.providers_unavailable", providers.error());
  }
  out.WorkspaceContext_ = loadProjectInstructionSnapshot(cwd).Context;
  out.CWD = normalizeCWD(cwd);
  out.Sessions = std::move(snap->sessions);
  if (snap->chains) out.Chains = annotateChains(std::move(*snap->chains), out.Sessions, cwd);
  if (out.ModelPurposes) {
    out.CurrentModel = currentModelForPurpose(*out.ModelPurposes, protocol::kPurposeBrainThinking);
  }
  return out;
}

Result<protocol::SendMessageResult> resume(const Services& services, const Context& ctx,
                                           std::string_view session_id, std::string_view chain_id,
                                           std::string_view cwd) {
  auto snap = snapshot(services, ctx, cwd);
  if (!snap) return Fail(snap.error());
  std::optional<protocol::Session> found;
  if (!session_id.empty()) {
    auto got = services.sessions().Get(ctx, session_id);
    if (!got) return Fail(got.error());
    found = std::move(*got);
  } else {
    // An empty chain_id finds no owner, so a request with neither id ends in the error below.
    found = owningSession(chain_id, snap->chains.value_or(std::vector<protocol::Chain>{}),
                          snap->sessions);
  }
  if (!found) return Failf("no Dovrin Code session owns the selected chain");
  protocol::SendMessageResult out;
  // The session's own chain id has to be copied before the next line moves the session away.
  out.ChainID = chain_id.empty() ? found->ChainID : std::string(chain_id);
  out.Session_ = std::move(*found);
  return out;
}

}  // namespace dovrin::bridge
