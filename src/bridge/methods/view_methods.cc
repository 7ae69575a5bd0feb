#include "bridge/methods/view_methods.h"

#include "bridge/operations/hello.h"
#include "bridge/operations/history.h"
#include "bridge/operations/ownership.h"
#include "bridge/operations/services.h"
#include "bridge/operations/views.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {

void addViewMethods(std::map<std::string, Method>& t) {
  t["hello"] = [](const Services& s, const Context& ctx,
                  const json::RawValue& raw) -> Result<json::Any> {
    HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = hello(s, ctx, p.CWD);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
  t["session.resume"] = [](const Services& s, const Context& ctx,
                           const json::RawValue& raw) -> Result<json::Any> {
    ResumeParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = resume(s, ctx, p.SessionID, p.ChainID, p.CWD);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
  t["chain.list"] = [](const Services& s, const Context& ctx,
                       const json::RawValue& raw) -> Result<json::Any> {
    HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = chains(s, ctx, p.CWD);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
  t["chain.stop"] = [](const Services& s, const Context& ctx,
                       const json::RawValue& raw) -> Result<json::Any> {
    StopChainParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto closed = stopChain(s, ctx, p.ChainID, p.CWD);
    if (!closed) return Fail(closed.error());
    return json::Any::Of(StopChainResult{std::move(*closed)});
  };
  t["chain.nodes"] = [](const Services& s, const Context& ctx,
                        const json::RawValue& raw) -> Result<json::Any> {
    NodesParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    return recentNodes(s, ctx, p);
  };
  t["chain.nodes.page"] = [](const Services& s, const Context& ctx,
                             const json::RawValue& raw) -> Result<json::Any> {
    NodesPageParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = olderNodesPage(s, ctx, p.ChainID, p.BeforeSeq, p.Limit);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
}

}  // namespace dovrin::bridge
