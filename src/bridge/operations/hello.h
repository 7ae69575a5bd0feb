// The read-mostly views: "hello", "chain.list" and "session.resume".
//
// Each starts from one combined read of the session store and the host's
// chain list, which also lets the store adopt session chains it has no record
// of yet:
//
//   auto h = hello(services, ctx, "~/src/app");   // retries until the host answers
//   std::string line = json::Encode(*h);         // keys in protocol order
//
// The functions keep no state; concurrent calls are fine (the session store
// serialises its own writes). `services` must outlive each call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/models.h"
#include "bridge/api/providers.h"
#include "bridge/operations/message.h"
#include "bridge/operations/project_context.h"
#include "bridge/operations/sessions.h"
#include "protocol/chain.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

class Services;

// One consistent read: the sessions (those discovery just adopted included),
// in display order for the directory, and the host's chains, not annotated.
struct Snapshot {
  std::vector<protocol::Session> sessions;
  protocol::ChainList chains;
};

// Lists the sessions for cwd, lists the host's chains, lets the store adopt
// unbound session chains, then lists the sessions again when it adopted any
// (so they take their place in display order). The first failure is returned
// as it is.
Result<Snapshot> snapshot(const Services& services, const Context& ctx, std::string_view cwd);

// "chain.list": the snapshot's chains annotated for cwd (null when the host
// listed null).
Result<protocol::ChainList> chains(const Services& services, const Context& ctx,
                                   std::string_view cwd);

// How often, and how far apart, "hello" tries the snapshot.
inline constexpr int kHelloSnapshotAttempts = 40;
inline constexpr std::chrono::milliseconds kHelloRetryDelay{250};

// "hello": the snapshot, retried while the host is not ready (ctx's error as
// soon as ctx ends, else the last failure after the last attempt), then the
// model catalog and providers (failures logged to the host as warnings and
// answered as null lists), the workspace context and the annotated chains.
Result<protocol::HelloResult> hello(const Services& services, const Context& ctx,
                                    std::string_view cwd);

// "session.resume": the session with session_id when given, else the owner of
// chain_id; answered with chain_id when given, else the session's own chain.
// "no Dovrin Code session owns the selected chain" when none is found.
Result<protocol::SendMessageResult> resume(const Services& services, const Context& ctx,
                                           std::string_view session_id, std::string_view chain_id,
                                           std::string_view cwd);

}  // namespace dovrin::bridge
