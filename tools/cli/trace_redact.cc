#include "cli/trace_redact.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "support/json.h"

namespace dovrin::cli {

namespace {

constexpr std::string_view kMask = "***";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Collects the spans of the secret values in the value at `at`.
void collectSecrets(const json::TextDoc& doc, size_t at,
                    std::vector<std::pair<size_t, size_t>>& spans) {
  if (doc.At(at) == '[') {
    doc.Elements(at, [&](size_t value_at, size_t) { collectSecrets(doc, value_at, spans); });
    return;
  }
  if (doc.At(at) != '{') return;
  // (On the heap: this recurses as deep as the line nests.)
  const auto list = std::make_unique<json::TextDoc::MemberList>();
  const json::TextDoc::MemberList& members = *list;
  doc.Members(at, *list);
  std::string scratch;
  // A configuration field says itself whether its value is a secret.
  bool secret_value = false;
  for (const auto& m : members) {
    if (doc.Key(m, scratch) == "secret" && doc.text().substr(m.value_at, 4) == "true") {
      secret_value = true;
    }
  }
  for (const auto& m : members) {
    const std::string_view key = doc.Key(m, scratch);
    if (IsSecretMember(key) || (secret_value && key == "value")) {
      // A null or empty value tells that nothing is set.
      const std::string_view value = doc.text().substr(m.value_at, m.value_end - m.value_at);
      if (value != "null" && value != "\"\"") spans.emplace_back(m.value_at, m.value_end);
      continue;
    }
    collectSecrets(doc, m.value_at, spans);
  }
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
  auto doc = json::TextDoc::Read(line, json::OutOfRange::kMark);
  if (!doc) return "(not JSON, " + std::to_string(line.size()) + " bytes)";
  std::vector<std::pair<size_t, size_t>> spans;  // in text order
  collectSecrets(*doc, doc->Root().at, spans);
  // A line without secrets is shown byte for byte as it went over the wire;
  // one with some, so too but for their values.
  if (spans.empty()) return std::string(line);
  const std::string_view text = doc->text();
  std::string out;
  size_t from = 0;
  for (const auto& [at, end] : spans) {
    out.append(text.substr(from, at - from));
    out += '"';
    out += kMask;
    out += '"';
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace dovrin::cli
