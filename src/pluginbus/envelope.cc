#include "pluginbus/envelope.h"

#include "support/uuid.h"

namespace dovrin::pluginbus {

namespace {
Envelope Base(std::string_view kind) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.Kind = kind;
  return e;
}
}  // namespace

Envelope NewRequest(std::string subject, json::Any params) {
  Envelope e = Base(kKindRequest);
  e.ID = NewUUID();
  e.Method = std::move(subject);
  e.Params = std::move(params);
  return e;
}

Envelope NewCancel(const std::string& id) {
  Envelope e = Base(kKindCancel);
  e.ID = id;
  e.ReplyTo = id;
  return e;
}

Envelope NewResponse(const std::string& id, json::Any result) {
  Envelope e = Base(kKindResponse);
  // Unlike a cancel, an answer names its request by ID alone; the empty ReplyTo is omitted from
  // the JSON.
  e.ID = id;
  e.Result = std::move(result);
  return e;
}

Envelope NewErrorAnswer(const std::string& id, std::string message) {
  Envelope e = Base(kKindError);
  e.ID = id;
  // The empty details are omitted when encoded, but retryable is written even when false.
  e.Error = EnvelopeErrorPayload{"INTERNAL", std::move(message), false, {}};
  return e;
}

}  // namespace dovrin::pluginbus
