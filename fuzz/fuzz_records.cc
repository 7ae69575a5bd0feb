// JSON text as the host and clients send it, decoded into the main records:
// the protocol's Chain and Node (and their lists), the bus envelope, the
// host's node, event and storage records, the stored session, request
// parameter and result records, and the envelope as a client writes and reads
// it; plus generic values and the agent event to node step.
//
// Checked for each record: reading the parsed document by copy (json::Decode),
// by taking (json::DecodeTaking) and straight from the text (json::DecodeText)
// agree, error for error, and what is written reads back as the same record;
// and the generic encoding written from text is the one written from the
// value.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/operations/history.h"
#include "bridge/operations/message.h"
#include "bridge/operations/sessions.h"
#include "check.h"
#include "pluginbus/envelope.h"
#include "pluginsdk/records.h"
#include "protocol/admin_records.h"
#include "protocol/chain.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"
#include "support/json.h"
#include "support/json_text.h"

namespace {

using namespace dovrin;

template <class T>
void Check(const char* name, const json::Value& doc, std::string_view text) {
  T copied{};
  Status by_copy = json::Decode(doc, copied);
  T from_text{};
  Status by_text = json::DecodeText(text, from_text);
  if (by_copy.has_value() != by_text.has_value() ||
      (!by_copy && by_copy.error().message() != by_text.error().message())) {
    fuzz::Violation(std::string(name) + ": decoding the text and the parsed value disagree",
                    by_copy ? "ok" : by_copy.error().message(),
                    by_text ? "ok" : by_text.error().message());
  }
  T taken{};
  Status by_taking = json::DecodeTaking(json::Value(doc), taken);
  if (by_copy.has_value() != by_taking.has_value()) {
    fuzz::Violation(std::string(name) + ": decoding by copy and by taking disagree",
                    by_copy ? "ok" : by_copy.error().message(),
                    by_taking ? "ok" : by_taking.error().message());
  }
  if (!by_copy) return;
  std::string written = fuzz::ExpectRoundTrip(name, copied);
  if (json::Encode(taken) != written) {
    fuzz::Violation(std::string(name) + ": decoding by copy and by taking give different records",
                    written, json::Encode(taken));
  }
  if (by_text && json::Encode(from_text) != written) {
    fuzz::Violation(std::string(name) + ": decoding the text and the value give different records",
                    written, json::Encode(from_text));
  }
}

void CheckGeneric(const json::Value& doc) {
  std::string first = json::Encode(doc);
  auto again = json::Parse(first);
  if (!again) fuzz::Violation("written value does not parse", first, again.error().message());
  fuzz::ExpectSameJSON("value changed on a round trip", first, json::Encode(*again));
  // The generic form (numbers as doubles) is stable as well.
  std::string generic = json::Encode(json::ToGeneric(doc));
  auto parsed = json::Parse(generic);
  if (!parsed) fuzz::Violation("written value does not parse", generic, parsed.error().message());
  fuzz::ExpectSameJSON("generic value changed on a round trip", generic,
                       json::Encode(json::ToGeneric(*parsed)));
}

void CheckAgentEvent(const json::Value& doc) {
  if (!doc.is_object()) return;
  auto node = bridge::nodeFromAgentEvent(json::ToGeneric(doc).get_object());
  if (!node) return;
  if (node->ChainID.empty()) fuzz::Violation("agent event node without chain id");
  fuzz::ExpectRoundTrip("node from agent event", *node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text is decoded with numbers beyond the range of a double marked (they
  // fail only the fields that read them), so it is parsed so here.
  bool marked = false;
  auto doc = json::Parse(text, json::OutOfRange::kMark, &marked);
  protocol::Chain probe;
  Status direct = json::DecodeText(text, probe);
  if (!doc) {
    if (direct) fuzz::Violation("DecodeText accepted text that Parse refuses", text);
    return 0;
  }
  // A marked number has no value a parsed document can write; the text
  // ladder's handling of it is covered by the unit tests.
  if (marked) return 0;
  CheckGeneric(*doc);
  // The generic encoding written straight from the text is the parsed
  // value's, made generic, written.
  if (auto text_doc = json::TextDoc::Read(text)) {
    const std::string from_text = json::GenericText(text_doc->Root());
    const std::string from_value = json::Encode(json::ToGeneric(*doc));
    if (from_text != from_value) {
      fuzz::Violation("the generic encoding written from text differs", from_text, from_value);
    }
  }
  Check<protocol::Chain>("chain", *doc, text);
  Check<protocol::ChainList>("chain list", *doc, text);
  Check<protocol::Node>("node", *doc, text);
  Check<protocol::NodeList>("node list", *doc, text);
  Check<pluginbus::Envelope>("envelope", *doc, text);
  Check<protocol::Request>("request", *doc, text);
  Check<protocol::Response>("response", *doc, text);
  Check<protocol::ClientRequest>("client request", *doc, text);
  Check<protocol::ClientResponse>("client response", *doc, text);
  Check<pluginsdk::ChainNode>("host node", *doc, text);
  Check<std::vector<pluginsdk::ChainNode>>("host node list", *doc, text);
  Check<pluginsdk::RuntimeEvent>("runtime event", *doc, text);
  Check<pluginsdk::PluginStorageEntry>("storage entry", *doc, text);
  Check<pluginsdk::HelloResponse>("hello response", *doc, text);
  Check<protocol::Session>("session", *doc, text);
  Check<protocol::SendMessageParams>("send message params", *doc, text);
  Check<protocol::NodesParams>("nodes params", *doc, text);
  Check<protocol::NodesPageParams>("nodes page params", *doc, text);
  Check<protocol::ResumeParams>("resume params", *doc, text);
  Check<protocol::SendMessageResult>("send message result", *doc, text);
  Check<protocol::HelloResult>("hello result", *doc, text);
  Check<protocol::ConfigUpdateParams>("config update params", *doc, text);
  Check<protocol::ApplicationOpenParams>("application open params", *doc, text);
  CheckAgentEvent(*doc);
  return 0;
}
