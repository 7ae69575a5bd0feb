/*
 * Parses one line into a checked JSON-RPC message or an error to send back, and encodes the lines
 * that answer it. ReadMessage sets either the message or the error, never both. A request's params
 * are then read through ParamsReader, which carries on after a fault, so a handler can read its
 * members one after another and look at error() once at the end.
 */
#include "cli/acp_rpc.h"

#include <fmt/format.h>

namespace dovrin::cli::acp {

namespace {

Incoming Invalid(json::Value id, std::string message) {
  Incoming in;
  in.error = RpcError{kInvalidRequest, std::move(message)};
  in.id = std::move(id);
  return in;
}

}  // namespace

Incoming ReadMessage(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) {
    Incoming in;
    in.error = RpcError{kParseError, "parse error: " + parsed.error().message()};
    return in;
  }
  if (parsed->is_array()) return Invalid(nullptr, "batches are not supported: send one object");
  if (!parsed->is_object()) return Invalid(nullptr, "a message must be a JSON object");
  const json::Object& o = parsed->get_object();

  // The id first, so that the other faults are answered to it.
  Message m;
  // From here on a fault is answered with m.id, which stays null when the line has no id. An id of
  // a wrong type cannot be echoed, so that fault is answered with null.
  if (const json::Value* id = o.if_contains("id")) {
    if (!id->is_string() && !id->is_number() && !id->is_null()) {
      return Invalid(nullptr, "\"id\" must be a string, a number or null");
    }
    m.id = *id;
    m.has_id = true;
  }
  const json::Value* version = o.if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return Invalid(m.id, "\"jsonrpc\" must be \"2.0\"");
  }
  const json::Value* method = o.if_contains("method");
  if (method == nullptr) {
    // A response to a request of ours (the adapter sends none, so it is dropped).
    if (!m.has_id || (!o.contains("result") && !o.contains("error"))) {
      return Invalid(m.id, "\"method\" is required");
    }
    Incoming in;
    // The response's id stays in the message; Incoming::id is left null here. With an empty
    // method, the message is neither a request nor a notification.
    in.message = std::move(m);
    return in;
  }
  if (!method->is_string() || method->get_string().empty()) {
    return Invalid(m.id, "\"method\" must be a non-empty string");
  }
  m.method = std::string(method->get_string());
  if (const json::Value* params = o.if_contains("params")) {
    if (!params->is_object() && !params->is_array() && !params->is_null()) {
      return Invalid(m.id, "\"params\" must be an object or an array");
    }
    m.params = *params;
  }
  Incoming in;
  in.id = m.id;
  in.message = std::move(m);
  return in;
}

std::string ResultLine(const json::Value& id, json::Value result) {
  return json::Encode(
      json::Value(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

std::string ErrorLine(const json::Value& id, const RpcError& error) {
  return json::Encode(json::Value(
      json::Object{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"error", json::Object{{"code", error.code}, {"message", error.message}}}}));
}

std::string NotificationLine(std::string_view method, json::Value params) {
  return json::Encode(json::Value(
      json::Object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
}

// Keeps a pointer into params, so params must outlive the reader and the arrays it hands out. When
// params is not an object, obj_ stays null and later reads return empty values without a second
// fault.
ParamsReader::ParamsReader(const json::Value& params) {
  if (params.is_object()) {
    obj_ = &params.get_object();
  } else {
    fault(params.is_null() ? "params are required" : "params must be an object");
  }
}

void ParamsReader::fault(std::string message) {
  // The first fault wins; later ones are dropped.
  if (!error_) error_ = RpcError{kInvalidParams, std::move(message)};
}

std::string ParamsReader::String(std::string_view key, bool required) {
  if (obj_ == nullptr) return "";
  const json::Value* v = obj_->if_contains(key);
  // An explicit null is treated as an absent member, so it is a fault only when the member is
  // required.
  if (v == nullptr || v->is_null()) {
    if (required) fault(fmt::format("params.{} is required", key));
    return "";
  }
  if (!v->is_string()) {
    fault(fmt::format("params.{} must be a string", key));
    return "";
  }
  // An optional string may be empty; a required one that is empty records a fault, though the
  // empty value is still returned.
  if (required && v->get_string().empty()) fault(fmt::format("params.{} must not be empty", key));
  return std::string(v->get_string());
}

const json::Array* ParamsReader::Array(std::string_view key, bool required) {
  if (obj_ == nullptr) return nullptr;
  const json::Value* v = obj_->if_contains(key);
  if (v == nullptr || v->is_null()) {
    if (required) fault(fmt::format("params.{} is required", key));
    return nullptr;
  }
  if (!v->is_array()) {
    fault(fmt::format("params.{} must be an array", key));
    return nullptr;
  }
  return &v->get_array();
}

}  // namespace dovrin::cli::acp
