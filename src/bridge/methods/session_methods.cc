// "workspace.context", "session.list", "session.create" and "message.send".
#include "bridge/methods/dispatch.h"
#include "bridge/operations/message.h"
#include "bridge/operations/project_context.h"
#include "bridge/operations/services.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"

namespace dovrin::bridge {

void addSessionMethods(std::map<std::string, MethodEntry>& t) {
  t[protocol::kMethodWorkspaceContext] = [](const Services&, const Context&,
                                            const json::TextValue& raw) -> Result<json::Any> {
    protocol::WorkspaceContextParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    return json::Any::Of(loadProjectInstructionSnapshot(p.CWD).Context);
  };
  t[protocol::kMethodSessionList] = [](const Services& s, const Context& ctx,
                                       const json::TextValue& raw) -> Result<json::Any> {
    protocol::HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto list = s.sessions().List(ctx, p.CWD);
    if (!list) return Fail(list.error());
    return json::Any::Of(*list);
  };
  t[protocol::kMethodSessionCreate] = [](const Services& s, const Context& ctx,
                                         const json::TextValue& raw) -> Result<json::Any> {
    protocol::HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto session = s.sessions().Create(ctx, p.CWD);
    if (!session) return Fail(session.error());
    return json::Any::Of(*session);
  };
  t[protocol::kMethodMessageSend] = [](const Services& s, const Context& ctx,
                                       const json::TextValue& raw) -> Result<json::Any> {
    protocol::SendMessageParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = sendMessage(s, ctx, p);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
}

}  // namespace dovrin::bridge
