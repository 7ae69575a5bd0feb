// JSON-RPC 2.0 as the Agent Client Protocol frames it: one JSON object per
// line on the agent's stdin and stdout, no batches.
//
//   auto in = acp::ReadMessage(line);
//   if (in.error) out << acp::ErrorLine(in.id, *in.error) << "\n";    // answer the fault
//   else if (in.message->IsRequest()) out << acp::ResultLine(in.message->id, result) << "\n";
//
// Errors name what is wrong: the member, the method. Nothing here does I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace dovrin::cli::acp {

// The standard codes, and the protocol's "resource not found".
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

struct RpcError {
  int code = kInternalError;
  std::string message;
};

// One well-formed message from the editor.
struct Message {
  json::Value id;  // null for a notification
  bool has_id = false;
  std::string method;  // empty for a response to a request of ours
  json::Value params;  // null when absent
  bool IsRequest() const { return has_id && !method.empty(); }
  bool IsNotification() const { return !has_id && !method.empty(); }
};

// A line read: a message, or the error to answer it with (id is the line's
// id when one could be read, else null).
struct Incoming {
  std::optional<Message> message;
  std::optional<RpcError> error;
  json::Value id;
};

// Reads one line: -32700 for text that is not JSON, -32600 for JSON that is
// not a request, notification or response (a batch, a wrong "jsonrpc", an id
// or method of the wrong type), each message naming the member.
Incoming ReadMessage(std::string_view line);

// The lines written back, without the line feed.
std::string ResultLine(const json::Value& id, json::Value result);
std::string ErrorLine(const json::Value& id, const RpcError& error);
std::string NotificationLine(std::string_view method, json::Value params);

// Reads the members of a request's params, keeping the first fault as a
// -32602 error that names the member ("params.sessionId must be a string").
class ParamsReader {
 public:
  explicit ParamsReader(const json::Value& params);

  // A string member; required ones must be present and not empty.
  std::string String(std::string_view key, bool required);
  // An array member; a required one must be present.
  const json::Array* Array(std::string_view key, bool required);

  const std::optional<RpcError>& error() const { return error_; }

 private:
  void fault(std::string message);
  const json::Object* obj_ = nullptr;
  std::optional<RpcError> error_;
};

}  // namespace dovrin::cli::acp
