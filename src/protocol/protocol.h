// The client line protocol: one JSON object per line each way.
//
// Clients send Request objects; the bridge answers with Response objects that
// carry either the answer to one request or a pushed event.
#pragma once

#include <optional>
#include <string>

#include "support/json.h"

namespace dovrin::protocol {

// The protocol version reported by "ping" and "hello".
inline constexpr int kProtocolVersion = 4;

// Error codes of failed requests.
inline constexpr const char* kInvalidJSON = "invalid_json";
inline constexpr const char* kMethodNotFound = "method_not_found";
inline constexpr const char* kRequestFailed = "request_failed";

// Pushed events.
inline constexpr const char* kEventNodeAppended = "node.appended";
inline constexpr const char* kEventSessionUpdated = "session.updated";
inline constexpr const char* kEventModelSelected = "model.selected";

struct Request {
  std::string ID;
  std::string Method;
  json::RawValue Params;  // kept undecoded until dispatch
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Request::ID), json::F("method", &Request::Method),
                           json::F("params", &Request::Params, json::kOmitEmpty));
  }
};

struct RPCError {
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("code", &RPCError::Code),
                           json::F("message", &RPCError::Message));
  }
};

struct Response {
  std::string ID;
  json::Any Result;
  std::optional<RPCError> Error;
  std::string Event;
  json::Any Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Response::ID, json::kOmitEmpty),
                           json::F("result", &Response::Result, json::kOmitEmpty),
                           json::F("error", &Response::Error, json::kOmitEmpty),
                           json::F("event", &Response::Event, json::kOmitEmpty),
                           json::F("data", &Response::Data, json::kOmitEmpty));
  }
};

}  // namespace dovrin::protocol
