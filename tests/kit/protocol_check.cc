/*
 * Checks both directions of a line protocol against one JSON schema. Sent remembers which method
 * each request id named; Received checks a line as a Response, then checks event data by the
 * event's name or a result by the remembered method. Sent must see a request before Received sees
 * its answer, or the result's own schema is not applied. Mismatches are collected as text and stop
 * nothing.
 */
#include "kit/protocol_check.h"

#include "protocol/json_validate.h"
#include "protocol/schema.h"
#include "support/json.h"

namespace dovrin::testkit {
namespace {

const json::Value& Schema() {
  // Built once, on first use, and never deleted, so it stays valid for threads still checking
  // while the program exits.
  static const json::Value* doc = new json::Value(protocol::ProtocolSchema());
  return *doc;
}

std::string Shorten(std::string_view line) {
  constexpr size_t kShown = 400;
  if (line.size() <= kShown) return std::string(line);
  std::string shown(line.substr(0, kShown));
  shown += "...";
  return shown;
}

}  // namespace

void ProtocolCheck::Sent(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return;
  const json::Object& o = v->get_object();
  const json::Value* id = o.if_contains("id");
  const json::Value* method = o.if_contains("method");
  if (id == nullptr || !id->is_string() || method == nullptr || !method->is_string()) return;
  MutexLock g(mu_);
  // A reused id takes the newer method.
  methods_[std::string(id->get_string())] = std::string(method->get_string());
}

void ProtocolCheck::Received(std::string_view line) {
  auto fail = [&](const std::string& why) {
    // Locks mu_ itself, so fail must not be called with mu_ held; the lookup of the method below
    // ends its lock first.
    MutexLock g(mu_);
    violations_.push_back(why + "\n  in: " + Shorten(line));
  };
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return fail("a line from the bridge is not a JSON object");
  const json::Value& doc = Schema();
  // Comes first because the code below reads event and id as strings without testing their type.
  if (auto st = json::Validate(doc, "Response", *v, "line"); !st) return fail(st.error().message());
  const json::Object& o = v->get_object();

  if (const json::Value* event = o.if_contains("event"); event != nullptr) {
    // The name becomes part of a schema path: "node.appended" gives "#/events/node.appended/data".
    std::string where = "#/events/" + std::string(event->get_string()) + "/data";
    if (json::FindPointer(doc, where) == nullptr) {
      return fail("unknown event " + json::Encode(*event));
    }
    const json::Value* data = o.if_contains("data");
    // Missing data is checked as null, so it passes only where the event's schema accepts null.
    if (auto st = json::Validate(doc, where, data ? *data : json::Value(), "data"); !st) {
      fail(st.error().message());
    }
    return;
  }
  const json::Value* id = o.if_contains("id");
  const json::Value* result = o.if_contains("result");
  if (id == nullptr || result == nullptr) return;  // an error: checked with the envelope
  std::string method;
  {
    MutexLock g(mu_);
    auto it = methods_.find(std::string(id->get_string()));
    if (it == methods_.end()) return;  // not a request of ours (or sent raw)
    // The entry is kept, so a second answer with the same id is checked as well.
    method = it->second;
  }
  std::string where = "#/methods/" + method + "/result";
  if (json::FindPointer(doc, where) == nullptr) {
    return fail("a result for the unknown method " + method);
  }
  if (auto st = json::Validate(doc, where, *result, method + " result"); !st) {
    fail(st.error().message());
  }
}

std::vector<std::string> ProtocolCheck::Violations() const {
  MutexLock g(mu_);
  return violations_;
}

std::string CheckTrace(std::string_view stderr_text, ProtocolCheck& check) {
  std::string rest;
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    // The last line may lack a newline. It is still handled, and rest then gets none either, so
    // the text returned matches the input apart from the trace lines: "> a\nwarn" gives "warn".
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view line = stderr_text.substr(start, end - start);
    if (line.substr(0, 2) == "> ") {
      check.Sent(line.substr(2));
    } else if (line.substr(0, 2) == "< ") {
      check.Received(line.substr(2));
    } else {
      rest.append(line);
      if (end < stderr_text.size()) rest += '\n';
    }
    start = end + 1;
  }
  return rest;
}

}  // namespace dovrin::testkit
