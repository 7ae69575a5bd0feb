#include "bridge/methods/view_methods.h"

#include "bridge/operations/hello.h"
#include "bridge/operations/history.h"
#include "bridge/operations/ownership.h"
#include "bridge/operations/services.h"
#include "protocol/protocol.h"
#include "protocol/view_records.h"

namespace dovrin::bridge {

void addViewMethods(std::map<std::string, MethodEntry>& t) {
  t[protocol::kMethodHello] = [](const Services& s, const Context& ctx,
                                 const json::TextValue& raw) -> Result<json::Any> {
    protocol::HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = hello(s, ctx, p.CWD);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
  t[protocol::kMethodSessionResume] = [](const Services& s, const Context& ctx,
                                         const json::TextValue& raw) -> Result<json::Any> {
    protocol::ResumeParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = resume(s, ctx, p.SessionID, p.ChainID, p.CWD);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
  t[protocol::kMethodChainList] = [](const Services& s, const Context& ctx,
                                     const json::TextValue& raw) -> Result<json::Any> {
    protocol::HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = chains(s, ctx, p.CWD);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
  t[protocol::kMethodChainStop] = [](const Services& s, const Context& ctx,
                                     const json::TextValue& raw) -> Result<json::Any> {
    protocol::StopChainParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto closed = stopChain(s, ctx, p.ChainID, p.CWD);
    if (!closed) return Fail(closed.error());
    return json::Any::Of(protocol::StopChainResult{std::move(*closed)});
  };
  t[protocol::kMethodChainNodes] = [](const Services& s, const Context& ctx,
                                      const json::TextValue& raw) -> Result<json::Any> {
    protocol::NodesParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    return recentNodes(s, ctx, p);
  };
  t[protocol::kMethodChainNodesPage] = [](const Services& s, const Context& ctx,
                                          const json::TextValue& raw) -> Result<json::Any> {
    protocol::NodesPageParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = olderNodesPage(s, ctx, p.ChainID, p.BeforeSeq, p.Limit);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
}

}  // namespace dovrin::bridge
