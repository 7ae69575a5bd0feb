#include "bridge/methods/dispatch.h"

#include "bridge/methods/admin_methods.h"
#include "bridge/methods/view_methods.h"
#include "bridge/operations/services.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {

namespace {
constexpr auto kRequestDeadline = std::chrono::seconds(45);
}

const std::map<std::string, MethodEntry>& methodTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, MethodEntry>();
    addCoreMethods(*t);
    addSessionMethods(*t);
    addViewMethods(*t);
    addModelAndAdminMethods(*t);
    return t;
  }();
  return *table;
}

bool answeredOnLoop(std::string_view method) {
  const auto& table = methodTable();
  auto it = table.find(std::string(method));
  return it != table.end() && it->second.on_loop;
}

tl::expected<json::Any, protocol::RPCError> dispatch(const Services& services, const Context& ctx,
                                                     const std::string& method,
                                                     const json::TextValue& params) {
  auto [req_ctx, cancel] = WithTimeout(ctx, kRequestDeadline);
  const auto& table = methodTable();
  auto it = table.find(method);
  if (it == table.end()) {
    cancel();
    return tl::unexpected(
        protocol::RPCError{protocol::kMethodNotFound, "unknown method " + method});
  }
  auto result = it->second.run(services, req_ctx, params);
  cancel();
  if (!result) {
    return tl::unexpected(protocol::RPCError{protocol::kRequestFailed, result.error().message()});
  }
  return std::move(*result);
}

}  // namespace dovrin::bridge
