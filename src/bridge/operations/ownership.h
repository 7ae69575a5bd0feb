// Chain ownership, the annotated chain list, and stopping a session's chains.
//
// A session is bound to one host chain; the agent may spawn chains below it.
// A chain belongs to the session bound to it or to its nearest bound ancestor:
//
//   std::optional<Session> owner = owningSession("child-7", chains, sessions);
//   chains = annotateChains(std::move(chains), sessions, "/srv/app");  // display order
//   Result<std::vector<std::string>> closed = stopChain(services, ctx, "child-7", "/srv/app");
//
// The pure functions work only on the lists passed in (every index is rebuilt
// per call) and may run concurrently.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/operations/sessions.h"
#include "protocol/chain.h"
#include "protocol/session_records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

class Services;

// The session owning chain_id: the one bound to the chain itself, else to its
// nearest ancestor reachable through the parent links of `chains`. When several
// sessions are bound to one chain the last in `sessions` wins. No owner for an
// empty id, a walk that reaches a chain without parent, or a cycle.
std::optional<protocol::Session> owningSession(std::string_view chain_id,
                                               const std::vector<protocol::Chain>& chains,
                                               const std::vector<protocol::Session>& sessions);

// Fills Depth, SessionID and InCurrentCWD of every chain (owner fields are left
// as they were for chains without owner) and returns the chains in display
// order: main chains, then chains in `cwd`, then by owning session id (unowned
// first), then oldest first when both have a creation time; otherwise stable.
std::vector<protocol::Chain> annotateChains(std::vector<protocol::Chain> chains,
                                            const std::vector<protocol::Session>& sessions,
                                            std::string_view cwd);

// The chain and everything below it, each descendant before its parent,
// children in list order, the chain itself last. "selected chain cannot be
// stopped" when chain_id is not listed or is a main chain.
Result<std::vector<protocol::Chain>> stoppableChains(std::string_view chain_id,
                                                     const std::vector<protocol::Chain>& chains);

// Closes one chain on the host.
using CloseChainFunc = std::function<Status(const std::string& chain_id)>;

// Closes, through `close`, every active non-main chain of the session-owned
// subtree of chain_id, descendants first, appending each id to `closed` once
// its close succeeded. Fails with "no Dovrin Code session owns the selected
// chain" (checked first), the errors of stoppableChains, or the first failed
// close: earlier closes stay done, and `closed` names them.
Status closeOwnedChains(std::string_view chain_id, const std::vector<protocol::Chain>& chains,
                        const std::vector<protocol::Session>& sessions, const CloseChainFunc& close,
                        std::vector<std::string>& closed);

// "chain.stop": trims chain_id ("chain id is required" when blank), takes the
// snapshot for cwd and closes the chains with the control API's CloseChain, as
// closeOwnedChains does. The ids closed, in closing order; after a failed close
// only the error (the chains closed before it stay closed).
Result<std::vector<std::string>> stopChain(const Services& services, const Context& ctx,
                                           std::string_view chain_id, std::string_view cwd);

}  // namespace dovrin::bridge
