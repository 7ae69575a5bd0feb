// "ping", "chain.resume" and "daemon.shutdown".
#include "bridge/methods/dispatch.h"
#include "bridge/operations/services.h"
#include "bridge/operations/views.h"
#include "bridge/server/shutdown.h"
#include "protocol/protocol.h"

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
  t["ping"] = [](const Services&, const Context&, const json::RawValue&) -> Result<json::Any> {
    return json::Any::Of(OkResult{true, protocol::kProtocolVersion});
  };
  t["chain.resume"] = [](const Services& s, const Context& ctx,
                         const json::RawValue& raw) -> Result<json::Any> {
    ResumeParams p;
    if (auto st = decodeParams(raw, p); !st) return Fail(st.error());
    if (auto st = s.api().ResumeChain(ctx, p.ChainID); !st) return Fail(st.error());
    return json::Any::Of(OkResult{true, 0});
  };
  t["daemon.shutdown"] = [](const Services& s, const Context&,
                            const json::RawValue&) -> Result<json::Any> {
    auto st = scheduleParentShutdown([&s](std::function<void()> fn) { s.go(std::move(fn)); },
                                     std::chrono::milliseconds(250), s.serverCloser());
    if (!st) return Fail(st.error());
    return json::Any::Of(OkResult{true, 0});
  };
}

}  // namespace dovrin::bridge
