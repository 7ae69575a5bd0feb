// "workspace.context", "session.list" and "message.send".
#include "bridge/methods/dispatch.h"
#include "bridge/operations/message.h"
#include "bridge/operations/project_context.h"
#include "bridge/operations/services.h"
#include "bridge/operations/views.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {

namespace {
struct WorkspaceContextParams {
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("cwd", &WorkspaceContextParams::CWD));
  }
};
}  // namespace

void addSessionMethods(std::map<std::string, Method>& t) {
  t["workspace.context"] = [](const Services&, const Context&,
                              const json::RawValue& raw) -> Result<json::Any> {
    WorkspaceContextParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    return json::Any::Of(loadProjectInstructionSnapshot(p.CWD).Context);
  };
  t["session.list"] = [](const Services& s, const Context& ctx,
                         const json::RawValue& raw) -> Result<json::Any> {
    HelloParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto list = s.sessions().List(ctx, p.CWD);
    if (!list) return Fail(list.error());
    return json::Any::Of(*list);
  };
  t["message.send"] = [](const Services& s, const Context& ctx,
                         const json::RawValue& raw) -> Result<json::Any> {
    SendMessageParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    auto r = sendMessage(s, ctx, p);
    if (!r) return Fail(r.error());
    return json::Any::Of(*r);
  };
}

}  // namespace dovrin::bridge
