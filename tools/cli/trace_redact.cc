#include "cli/trace_redact.h"

#include <array>

#include "support/json.h"

namespace dovrin::cli {

namespace {

constexpr std::string_view kMask = "***";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isUnset(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_string().empty());
}

// Masks the secrets in v; whether there were any.
bool redact(json::Value& v) {
  bool masked = false;
  if (auto* arr = v.if_array()) {
    for (auto& item : *arr) masked = redact(item) || masked;
    return masked;
  }
  auto* obj = v.if_object();
  if (obj == nullptr) return false;
  // A configuration field says itself whether its value is a secret.
  const auto* secret = obj->if_contains("secret");
  const bool secret_value = secret != nullptr && secret->is_bool() && secret->get_bool();
  for (auto& member : *obj) {
    const bool hidden = IsSecretMember(member.key()) || (secret_value && member.key() == "value");
    if (hidden) {
      if (!isUnset(member.value())) {
        member.value() = kMask;
        masked = true;
      }
      continue;
    }
    masked = redact(member.value()) || masked;
  }
  return masked;
}

}  // namespace

bool IsSecretMember(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "api_key", "api_token", "token", "password", "secret_value", "authorization"};
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return endsWith(name, "_api_key") || endsWith(name, "_token") || endsWith(name, "_password");
}

std::string RedactSecrets(std::string_view line) {
  auto parsed = json::Parse(line, json::OutOfRange::kMark);
  if (!parsed) return "(not JSON, " + std::to_string(line.size()) + " bytes)";
  // A line without secrets is shown byte for byte as it went over the wire.
  if (!redact(*parsed)) return std::string(line);
  std::string out;
  json::Writer(out).Ordered(*parsed);  // members in the order they came
  return out;
}

}  // namespace dovrin::cli
