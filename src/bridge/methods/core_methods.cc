// "ping", "chain.resume" and "daemon.shutdown".
#include "bridge/methods/dispatch.h"
#include "bridge/operations/services.h"
#include "bridge/operations/shutdown.h"
#include "protocol/protocol.h"
#include "protocol/view_records.h"

namespace dovrin::bridge {

void addCoreMethods(std::map<std::string, MethodEntry>& t) {
  // Touches nothing but the answer: served on the loop.
  t[protocol::kMethodPing] = MethodEntry(
      [](const Services&, const Context&, const json::TextValue&) -> Result<json::Any> {
        return json::Any::Of(protocol::OkResult{true, protocol::kProtocolVersion});
      },
      /*loop=*/true);
  t[protocol::kMethodChainResume] = [](const Services& s, const Context& ctx,
                                       const json::TextValue& raw) -> Result<json::Any> {
    protocol::ResumeParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    if (auto st = s.api().ResumeChain(ctx, p.ChainID); !st) return Fail(st.error());
    return json::Any::Of(protocol::OkResult{true, std::nullopt});
  };
  t[protocol::kMethodDaemonShutdown] = [](const Services& s, const Context&,
                                          const json::TextValue&) -> Result<json::Any> {
    auto st = scheduleParentShutdown([&s](std::function<void()> fn) { s.go(std::move(fn)); },
                                     std::chrono::milliseconds(250), s.serverCloser());
    if (!st) return Fail(st.error());
    return json::Any::Of(protocol::OkResult{true, std::nullopt});
  };
}

}  // namespace dovrin::bridge
