/*
 * Checks one frame body in stages and gives the first violation found as text, with the body
 * attached. A scan of the raw bytes rejects white space outside strings, then the body is parsed
 * into a document whose members are offsets into that same text. CheckKeys then applies one rule
 * of order, uniqueness and presence to the envelope, flags, meta and error objects in turn. The
 * envelope must pass first, because the later lookups of flags and meta rely on both being there.
 */
#include "kit/envelope_check.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <span>

#include "support/json.h"

namespace dovrin::testkit {

namespace {

// An entry's index in these arrays is the rank CheckKeys compares, so moving an entry changes
// which layouts pass.
constexpr std::array<std::string_view, 10> kEnvelopeKeys = {
    "jsonrpc", "id", "reply_to", "kind", "method", "result", "error", "params", "flags", "meta"};
constexpr std::array<std::string_view, 6> kMetaKeys = {"plugin_id", "trace_id", "seq",
                                                       "deadline",  "caps",     "idem_key"};
constexpr std::array<std::string_view, 4> kErrorKeys = {"code", "message", "retryable",
                                                        "details"};

// Outside strings, compact JSON has no white space.
bool Compact(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in "a\" b" does not end the string and the space
      // after it still counts as inside.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  // Text that ends inside a string passes too; judging that is left to the parse that follows.
  return true;
}

// The keys of the object at `at`, each once and in the order of `order`;
// `required` of them present. Gives what is wrong, or "".
std::string CheckKeys(const json::TextDoc& doc, size_t at, std::span<const std::string_view> order,
                      std::span<const std::string_view> required, std::string_view what) {
  if (doc.At(at) != '{') return fmt::format("{} is not an object", what);
  json::TextDoc::MemberList members;
  doc.Members(at, members);
  std::string scratch;
  size_t next = 0;  // the first position the next key may take
  std::vector<std::string> seen;
  for (const auto& m : members) {
    const std::string key(doc.Key(m, scratch));
    auto it = std::find(order.begin(), order.end(), key);
    if (it == order.end()) return fmt::format("{} has a member \"{}\" it must not have", what, key);
    const size_t pos = static_cast<size_t>(it - order.begin());
    // With the envelope's order, kind is at 3 and sets next to 4, so a later id (1) or a second
    // kind (3) fails, while leaving out optional keys only skips ranks.
    if (pos < next) return fmt::format("{} member \"{}\" is out of order (or given twice)", what, key);
    next = pos + 1;
    seen.push_back(key);
  }
  for (auto want : required) {
    if (std::find(seen.begin(), seen.end(), want) == seen.end()) {
      return fmt::format("{} lacks the member \"{}\"", what, want);
    }
  }
  return "";
}

// The pointer given points into ms, so it is valid only while that list lives unchanged; null when
// the key is absent.
const json::TextDoc::Member* Find(const json::TextDoc& doc, const json::TextDoc::MemberList& ms,
                                  std::string_view key) {
  std::string scratch;
  for (const auto& m : ms) {
    if (doc.Key(m, scratch) == key) return &m;
  }
  return nullptr;
}

// The raw text of the value, so a string keeps its quotes and escapes.
std::string_view ValueText(const json::TextDoc& doc, const json::TextDoc::Member& m) {
  return doc.text().substr(m.value_at, m.value_end - m.value_at);
}

}  // namespace

std::optional<std::string> EnvelopeLayoutViolation(std::string_view body) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    return fmt::format("bus frame: {}: {}", why,
                       body.size() > 2000 ? std::string(body.substr(0, 2000)) + "..."
                                          : std::string(body));
  };
  if (!Compact(body)) return fail("not compact");
  auto doc = json::TextDoc::Read(body, json::OutOfRange::kMark);
  if (!doc) return fail("not JSON (" + doc.error().message() + ")");
  const size_t root = doc->Root().at;
  static constexpr std::array<std::string_view, 4> kAlways = {"jsonrpc", "kind", "flags", "meta"};
  if (auto why = CheckKeys(*doc, root, kEnvelopeKeys, kAlways, "envelope"); !why.empty()) {
    return fail(why);
  }
  json::TextDoc::MemberList members;
  doc->Members(root, members);
  for (std::string_view key : {"id", "reply_to", "method"}) {
    if (const auto* m = Find(*doc, members, key)) {
      const auto text = ValueText(*doc, *m);
      // An empty string is two quotes, so 3 is the shortest length accepted, as in "a"; the quote
      // test also turns away null and numbers.
      if (text.size() < 3 || text[0] != '"') return fail(fmt::format("{} is written but empty", key));
    }
  }
  static constexpr std::array<std::string_view, 4> kFlagKeys = {"one_way", "needs_ack", "compress",
                                                                 "urgent"};
  // Find cannot give null here, since kAlways made flags required. No single flag is required, so
  // an empty object passes.
  if (auto why = CheckKeys(*doc, Find(*doc, members, "flags")->value_at, kFlagKeys, {}, "flags");
      !why.empty()) {
    return fail(why);
  }
  if (auto why = CheckKeys(*doc, Find(*doc, members, "meta")->value_at, kMetaKeys, {}, "meta");
      !why.empty()) {
    return fail(why);
  }
  // An error may be absent, and its details may be left out, but the other three members must be
  // there.
  if (const auto* error = Find(*doc, members, "error")) {
    static constexpr std::array<std::string_view, 3> kPresent = {"code", "message", "retryable"};
    if (auto why = CheckKeys(*doc, error->value_at, kErrorKeys, kPresent, "error"); !why.empty()) {
      return fail(why);
    }
  }
  return std::nullopt;
}

}  // namespace dovrin::testkit
