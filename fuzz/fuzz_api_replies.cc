// Reply bodies of the host's control API, decoded into every record the API
// client reads from HTTP (chains and nodes; configuration schema, token,
// plugins, skills and applications; channels, channel models, routes and a
// created channel), with the same decoding APIClient::request applies to a
// 2xx body; then turned into what terminal clients are shown (models and
// providers).
//
// Checked for each record that decodes: text that does not parse as JSON is
// never taken; what is written reads back as the same record; a body cut short
// (as a reply over the size cap is) does not decode; a provider's type label
// reads back as its protocol.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/managers_api.h"
#include "bridge/api/models.h"
#include "bridge/api/providers.h"
#include "check.h"
#include "protocol/chain.h"
#include "support/text.h"

namespace {

using namespace dovrin;

// A reply body cut somewhere inside its JSON text, or none when there is no
// such place. The body was read whole: only its last non-space byte and
// beyond is left off, at the least.
std::optional<std::string_view> CutInside(std::string_view body) {
  const std::string_view text = TrimSpace(body);
  if (text.size() < 2) return std::nullopt;
  const size_t start = static_cast<size_t>(text.data() - body.data());
  // Somewhere after the first byte of the text and before its last.
  const size_t keep = 1 + body.size() % (text.size() - 1);
  return body.substr(0, start + keep);
}

template <class T>
bool Reply(const char* name, std::string_view body, bool parses, T* out = nullptr) {
  T rec{};
  Status st = json::DecodeText(body, rec);
  if (!st) return false;
  if (!parses) fuzz::Violation(std::string(name) + ": took a body that is no JSON", body);
  fuzz::ExpectRoundTrip(name, rec);
  if (auto cut = CutInside(body)) {
    T partial{};
    if (json::DecodeText(*cut, partial)) {
      fuzz::Violation(std::string(name) + ": a body cut short decodes", *cut);
    }
  }
  if (out != nullptr) *out = std::move(rec);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The client skips decoding an empty body altogether.
  if (body.empty()) return 0;
  // JSON text, a number no double can hold included: such a number fails
  // only a field that reads it.
  const bool parses = json::Parse(body, json::OutOfRange::kMark).has_value();

  Reply<protocol::ChainList>("chain list", body, parses);
  Reply<protocol::NodeList>("node list", body, parses);
  Reply<bridge::ConfigSchemaResult>("config schema", body, parses);
  Reply<bridge::AuthTokenStatusRecord>("token status", body, parses);
  Reply<bridge::AuthTokenRegenerateResult>("token regeneration", body, parses);
  Reply<std::vector<bridge::HostPlugin>>("plugins", body, parses);
  Reply<bridge::PluginActionResult>("plugin action", body, parses);
  Reply<std::vector<bridge::Skill>>("skills", body, parses);
  Reply<bridge::SkillActionResult>("skill action", body, parses);
  Reply<std::vector<bridge::Application>>("applications", body, parses);
  Reply<bridge::Application>("application", body, parses);
  Reply<bridge::ApplicationInstance>("application instance", body, parses);
  Reply<std::vector<protocol::routeView>>("routes", body, parses);
  Reply<bridge::createdChannel>("created channel", body, parses);

  std::vector<protocol::channelModelView> models;
  if (Reply("channel models", body, parses, &models)) {
    for (const auto& m : models) fuzz::ExpectRoundTrip("model", bridge::modelFromChannelModel(m));
  }
  protocol::channelModelView model;
  if (Reply("channel model", body, parses, &model)) {
    fuzz::ExpectRoundTrip("model", bridge::modelFromChannelModel(model));
  }
  std::vector<protocol::channelView> channels;
  protocol::channelView channel;
  if (Reply("channel", body, parses, &channel)) channels.push_back(channel);
  Reply("channels", body, parses, &channels);
  for (const auto& c : channels) {
    protocol::Provider p = bridge::providerFromChannel(c);
    fuzz::ExpectRoundTrip("provider", p);
    const std::string protocol = bridge::normalizeProviderType(c.Protocol);
    if (!protocol.empty() && bridge::normalizeProviderType(p.Type) != protocol) {
      fuzz::Violation("a provider's type label does not read back as its protocol", c.Protocol,
                      p.Type);
    }
  }
  return 0;
}
