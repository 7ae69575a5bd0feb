// The client method table.
//
// Each entry decodes its parameters record, runs one operation under the
// request's 45-second deadline, and gives a result or an RPCError
// ("method_not_found" or "request_failed").
#pragma once

#include <functional>
#include <map>
#include <string>

#include "protocol/protocol.h"
#include "support/context.h"
#include "support/json.h"

namespace dovrin::bridge {

class Services;

// One method: the services, the request context and the params as they
// arrived (text of the request line; absent when none or null). A method
// without parameters never looks at them. The params borrow the connection's
// line buffer: they, and every json::TextValue decoded from them, are valid
// only until the method returns; what a method keeps past that (in a task,
// in the answer) it decodes or copies first. The answer it gives owns its
// bytes.
using Method =
    std::function<Result<json::Any>(const Services&, const Context&, const json::TextValue&)>;

// An entry of the table: the method, and whether it may be answered on the
// I/O loop where its line was read (it waits for nothing and does little)
// rather than on a task of its own.
struct MethodEntry {
  Method run;
  bool on_loop = false;
  MethodEntry() = default;
  template <class F>
    requires std::is_constructible_v<Method, F>
  MethodEntry(F f, bool loop = false) : run(std::move(f)), on_loop(loop) {}  // NOLINT: implicit
};

// Decodes params into rec straight from their text: absent or null leaves
// rec as it is. Members held as json::Any keep the encoding of what arrived
// (written back the same; ToValue() builds it), so a value only passed on is
// never built.
template <class T>
Status decodeParams(const json::TextValue& params, T& rec) {
  if (params.Absent()) return Ok();
  return json::DecodeTextValue(params, rec, json::GenericAs::kEncoded);
}

// The table, built once. Method names match exactly.
const std::map<std::string, MethodEntry>& methodTable();

// True when the method's entry says it is answered on the I/O loop.
bool answeredOnLoop(std::string_view method);

// Answers one request: the method's result, or an RPCError ("method_not_found"
// for a name not in the table, "request_failed" with the operation's message).
// The method runs under ctx narrowed to the 45-second request deadline.
tl::expected<json::Any, protocol::RPCError> dispatch(const Services& services, const Context& ctx,
                                                     const std::string& method,
                                                     const json::TextValue& params);

// Adds the entries of each area of the bridge to the table.
void addCoreMethods(std::map<std::string, MethodEntry>& table);
void addSessionMethods(std::map<std::string, MethodEntry>& table);

}  // namespace dovrin::bridge
