// The bus message record and the envelopes the plugin originates.
//
// Every frame on the bus carries one Envelope. The plugin builds requests with
// NewRequest and cancels with NewCancel; answers are built by the runtime.
//
//   Envelope req = NewRequest("plugin.storage.get", json::Object{{"key", "k"}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/time.h"

namespace dovrin::pluginbus {

// The six kinds the bus knows. (Views: comparing a kind with one looks at
// the lengths first, which tells most kinds apart.)
inline constexpr std::string_view kKindRequest = "REQUEST";
inline constexpr std::string_view kKindResponse = "RESPONSE";
inline constexpr std::string_view kKindError = "ERROR";
inline constexpr std::string_view kKindEvent = "EVENT";
inline constexpr std::string_view kKindCancel = "CANCEL";
inline constexpr std::string_view kKindAck = "ACK";

struct Flags {
  bool OneWay = false;
  bool NeedsAck = false;
  bool Compress = false;
  bool Urgent = false;
  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("one_way", &Flags::OneWay, json::kOmitEmpty),
                           F("needs_ack", &Flags::NeedsAck, json::kOmitEmpty),
                           F("compress", &Flags::Compress, json::kOmitEmpty),
                           F("urgent", &Flags::Urgent, json::kOmitEmpty));
  }
};

struct Meta {
  std::string PluginID;
  std::string TraceID;
  uint64_t Seq = 0;
  std::optional<Time> Deadline;
  std::vector<std::string> Caps;
  std::string IdemKey;
  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("plugin_id", &Meta::PluginID, json::kOmitEmpty),
                           F("trace_id", &Meta::TraceID, json::kOmitEmpty),
                           F("seq", &Meta::Seq, json::kOmitEmpty),
                           F("deadline", &Meta::Deadline, json::kOmitEmpty),
                           F("caps", &Meta::Caps, json::kOmitEmpty),
                           F("idem_key", &Meta::IdemKey, json::kOmitEmpty));
  }
};

struct EnvelopeErrorPayload {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  json::Object Details;
  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("code", &EnvelopeErrorPayload::Code),
                           F("message", &EnvelopeErrorPayload::Message),
                           F("retryable", &EnvelopeErrorPayload::Retryable),
                           F("details", &EnvelopeErrorPayload::Details, json::kOmitEmpty));
  }
};

struct Envelope {
  std::string JSONRPC;
  std::string ID;
  std::string ReplyTo;
  std::string Kind;
  std::string Method;
  // A received envelope holds these as their encoding (Any::encoded), read
  // when its handler decodes them: a large value passed over is not built.
  json::Any Result;
  std::optional<EnvelopeErrorPayload> Error;
  json::Any Params;
  Flags Flags_;
  Meta Meta_;
  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(
        F("jsonrpc", &Envelope::JSONRPC), F("id", &Envelope::ID, json::kOmitEmpty),
        F("reply_to", &Envelope::ReplyTo, json::kOmitEmpty), F("kind", &Envelope::Kind),
        F("method", &Envelope::Method, json::kOmitEmpty),
        F("result", &Envelope::Result, json::kOmitEmpty),
        F("error", &Envelope::Error, json::kOmitEmpty),
        F("params", &Envelope::Params, json::kOmitEmpty), F("flags", &Envelope::Flags_),
        F("meta", &Envelope::Meta_));
  }
};

// A request with a fresh UUID id, kind REQUEST, method = subject.
Envelope NewRequest(std::string subject, json::Any params);
// A cancel for the request `id`: id and reply_to both carry it.
Envelope NewCancel(const std::string& id);
// The RESPONSE to request `id` carrying `result`.
Envelope NewResponse(const std::string& id, json::Any result);
// The ERROR answer to request `id`: code "INTERNAL", the message, retryable false.
Envelope NewErrorAnswer(const std::string& id, std::string message);

}  // namespace dovrin::pluginbus
