// "ping", "chain.resume" and "daemon.shutdown".
#include "bridge/methods/dispatch.h"
#include "bridge/server/server.h"
#include "bridge/operations/views.h"

namespace dovrin::bridge {

namespace {

struct OkResult {
  bool OK = true;
  int Version = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("ok", &OkResult::OK),
                           json::F("version", &OkResult::Version, json::kOmitEmpty));
  }
};

}  // namespace

void addCoreMethods(std::map<std::string, Method>& t) {
  t["ping"] = [](Server&, const Context&, const json::RawValue&) -> Result<json::Any> {
    return json::Any::Of(OkResult{true, protocol::kProtocolVersion});
  };
  t["chain.resume"] = [](Server& s, const Context& ctx,
                         const json::RawValue& raw) -> Result<json::Any> {
    ResumeParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    if (auto st = s.api().ResumeChain(ctx, p.ChainID); !st) return Fail(st.error());
    return json::Any::Of(OkResult{true, 0});
  };
  t["daemon.shutdown"] = [](Server& s, const Context&, const json::RawValue&) -> Result<json::Any> {
    std::weak_ptr<Server> weak = s.weak_from_this();
    auto st = Server::scheduleParentShutdown(std::chrono::milliseconds(250), [weak] {
      if (auto self = weak.lock()) self->Close(Context::Background());
    });
    if (!st) return Fail(st.error());
    return json::Any::Of(OkResult{true, 0});
  };
}

}  // namespace dovrin::bridge
