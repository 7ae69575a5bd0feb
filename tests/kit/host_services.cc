/*
 * Plays the host's side of the bus from memory: Answer unpacks a request's params, takes the mutex
 * and picks a branch by method name, and SendReply turns the resulting HostReply into one envelope
 * or none. Tests read and change the same state through the public accessors, which take that
 * mutex too and hand out copies, so a test thread can look on while requests are answered. The
 * functions ending in Locked expect mu_ to be held already; it is not recursive, so calling a
 * public method from them would deadlock.
 */
#include "kit/host_services.h"

#include <algorithm>

#include "support/time.h"

namespace dovrin::testkit {

// The fields of a reply are tried in a fixed order: drop wins over error_without_payload, that
// over error, and result is sent only when none of them is set.
void SendReply(BusPeer& bus, const Envelope& request, const HostReply& reply) {
  if (reply.drop) return;
  if (reply.error_without_payload) {
    // Built by hand because RespondError wants a code and a message, and this answer must carry
    // neither.
    Envelope answer;
    answer.JSONRPC = "2.0";
    answer.Kind = pluginbus::kKindError;
    answer.ID = request.ID;
    bus.Send(answer);
  } else if (reply.error) {
    bus.RespondError(request, reply.error->first, reply.error->second);
  } else {
    bus.Respond(request, reply.result);
  }
}

namespace {

std::string str(const json::Object& o, const char* key) {
  return std::string(json::StringAt(o, key));
}

// Accepts a number stored either way and cuts a fraction off, so 7.9 reads as 7. A missing key or
// a value of another type reads as 0, which the callers treat as "not given".
int64_t num(const json::Object& o, const char* key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  if (v->is_int64()) return v->get_int64();
  return 0;
}

}  // namespace

std::optional<HostReply> HostServices::Answer(const Envelope& request) {
  json::Value pv = request.Params.ToValue();
  // Params that are not an object count as empty, so the branches below see missing keys instead
  // of failing on the type.
  json::Object params = pv.is_object() ? pv.get_object() : json::Object{};
  std::lock_guard g(mu_);
  return answerLocked(request.Method, request.ID, params);
}

std::optional<HostReply> HostServices::answerLocked(const std::string& m,
                                                    const std::string& request_id,
                                                    const json::Object& params) {
  if (m == "system.hello") {
    json::Array caps;
    // Three cases: never set echoes caps_want, set to a list grants that list, and set to nullopt
    // leaves caps_granted out of the answer.
    if (granted_set_) {
      if (granted_) {
        for (const auto& c : *granted_) caps.push_back(json::Value(c));
      }
    } else if (const auto* want = params.if_contains("caps_want"); want && want->is_array()) {
      caps = want->get_array();
    }
    json::Object r{{"protocol_version", 1}, {"server_version", "fake"}};
    if (!granted_set_ || granted_) r["caps_granted"] = caps;
    return HostReply::Ok(r);
  }
  if (m == "plugin.storage.get") {
    auto& ns = storage_[str(params, "namespace")];
    auto it = ns.find(str(params, "key"));
    if (it == ns.end()) return HostReply::Ok(json::Object{{"found", false}});
    return HostReply::Ok(
        json::Object{{"found", true},
                     {"entry", json::Object{{"namespace", str(params, "namespace")},
                                            {"key", it->first},
                                            {"value", it->second.value},
                                            {"created_at", it->second.created_at},
                                            {"updated_at", it->second.updated_at}}}});
  }
  if (m == "plugin.storage.put") {
    json::Value value = params.contains("value") ? params.at("value") : json::Value();
    putLocked(str(params, "namespace"), str(params, "key"), value);
    return HostReply::Ok(
        json::Object{{"entry", json::Object{{"namespace", str(params, "namespace")},
                                            {"key", str(params, "key")},
                                            {"value", value}}}});
  }
  if (m == "plugin.storage.list") {
    auto& ns = storage_[str(params, "namespace")];
    std::string cursor = str(params, "cursor");
    // A missing, zero or negative limit becomes 1, so each page over remaining keys holds an entry
    // and the cursor moves on.
    int64_t limit = std::max<int64_t>(1, num(params, "limit"));
    json::Array entries;
    std::string last;
    // The cursor is the last key already returned, and upper_bound starts after it, whether or not
    // that key is still stored. With keys a, b, c and limit 2, the first page is a, b with
    // next_cursor "b", and the second is c with an empty next_cursor.
    auto it = cursor.empty() ? ns.begin() : ns.upper_bound(cursor);
    for (; it != ns.end() && static_cast<int64_t>(entries.size()) < limit; ++it) {
      entries.push_back(json::Object{{"namespace", str(params, "namespace")},
                                     {"key", it->first},
                                     {"value", it->second.value}});
      last = it->first;
    }
    // Keys left over are what make a next cursor; a page that ends exactly at the last key reports
    // the end at once, with no empty page after it.
    std::string next = (it != ns.end()) ? last : "";
    return HostReply::Ok(json::Object{{"entries", entries}, {"next_cursor", next}});
  }
  if (m == "chain.child.create") {
    // Chains are not removed, so the count keeps growing and the number is not handed out twice.
    // substr copes with a request id shorter than eight characters.
    std::string id = "chain-" + std::to_string(chains_.size() + 1) + "-" + request_id.substr(0, 8);
    chains_[id];
    return HostReply::Ok(json::Object{{"chain_id", id},
                                      {"purpose", str(params, "purpose")},
                                      {"routing_key", str(params, "routing_key")},
                                      {"status", "active"},
                                      {"created", true}});
  }
  if (m == "chain.nodes.list") {
    // Indexing creates an unknown chain, which then lists as empty and counts towards the number
    // in the next created id.
    auto& nodes = chains_[str(params, "chain_id")];
    int64_t from = num(params, "from_seq");
    int64_t limit = num(params, "limit");
    json::Array out;
    for (const auto& n : nodes) {
      // from_seq is exclusive and a limit of 0 means no limit: of five nodes, from_seq 2 with
      // limit 2 gives sequences 3 and 4.
      if (num(n, "sequence") <= from) continue;
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(n);
    }
    return HostReply::Ok(json::Value(out));
  }
  if (m == "perception.route") {
    std::string chain = str(params, "target_chain_id");
    json::Object content;
    if (const auto* msg = params.if_contains("message"); msg && msg->is_object()) {
      const auto* vp = msg->get_object().if_contains("visible_payload");
      // The visible payload becomes the node's content when it is an object; otherwise the whole
      // message does, and a missing message leaves the content empty.
      content = (vp && vp->is_object()) ? vp->get_object() : msg->get_object();
    }
    auto& nodes = chains_[chain];
    // Sequences start at 1 and follow the vector's size, so the node has to be built before it is
    // pushed.
    json::Object node{{"id", chain + "-n" + std::to_string(nodes.size() + 1)},
                      {"chain_id", chain},
                      {"sequence", static_cast<int64_t>(nodes.size() + 1)},
                      {"node_type", "perception"},
                      {"role", "user"},
                      {"content", content},
                      {"importance_score", 0},
                      {"is_compressed", false}};
    nodes.push_back(node);
    return HostReply::Ok();
  }
  if (m == "agent.event.subscribe") {
    // Unsubscribing shrinks the list, so the number can come round again: after two subscriptions
    // and one removal the next is "sub-2-" once more. The piece of the request id is what tells
    // such ids apart.
    std::string id =
        "sub-" + std::to_string(subscriptions_.size() + 1) + "-" + request_id.substr(0, 8);
    subscriptions_.push_back(id);
    return HostReply::Ok(json::Object{{"subscription_id", id}});
  }
  if (m == "agent.event.unsubscribe") {
    // An id that is not subscribed removes nothing and still gets a successful answer.
    std::erase(subscriptions_, str(params, "subscription_id"));
    return HostReply::Ok();
  }
  if (m == "system.log") {
    logs_.push_back(params);
    return HostReply::Ok();
  }
  if (m == "tool.register" || m == "tool.unregister" || m == "hook.register" ||
      m == "hook.unregister" || m == "perception.emit") {
    return HostReply::Ok();
  }
  return std::nullopt;
}

void HostServices::SetGrantedCaps(std::optional<std::vector<std::string>> caps) {
  std::lock_guard g(mu_);
  granted_ = std::move(caps);
  // Kept apart from granted_, since nullopt there is itself a choice and must differ from never
  // having been called.
  granted_set_ = true;
}

std::map<std::string, StoredEntry> HostServices::Storage(const std::string& ns) const {
  std::lock_guard g(mu_);
  auto it = storage_.find(ns);
  return it == storage_.end() ? std::map<std::string, StoredEntry>{} : it->second;
}

void HostServices::PutStorage(const std::string& ns, const std::string& key, json::Value value) {
  std::lock_guard g(mu_);
  putLocked(ns, key, std::move(value));
}

void HostServices::putLocked(const std::string& ns, const std::string& key, json::Value value) {
  std::string now = FormatRFC3339(Now());
  auto& e = storage_[ns][key];
  // A fresh entry has an empty created_at; an overwrite finds it filled and moves only updated_at.
  if (e.created_at.empty()) e.created_at = now;
  e.updated_at = now;
  e.value = std::move(value);
}

std::vector<json::Object> HostServices::ChainNodes(const std::string& chain_id) const {
  std::lock_guard g(mu_);
  auto it = chains_.find(chain_id);
  return it == chains_.end() ? std::vector<json::Object>{} : it->second;
}

void HostServices::AppendNode(const std::string& chain_id, json::Object node) {
  std::lock_guard g(mu_);
  auto& nodes = chains_[chain_id];
  // The chain id and sequence given by the caller are overwritten to keep the numbering gapless;
  // only an id of its own is kept.
  node["chain_id"] = chain_id;
  node["sequence"] = static_cast<int64_t>(nodes.size() + 1);
  if (!node.contains("id")) node["id"] = chain_id + "-n" + std::to_string(nodes.size() + 1);
  nodes.push_back(std::move(node));
}

std::vector<std::string> HostServices::Subscriptions() const {
  std::lock_guard g(mu_);
  return subscriptions_;
}

std::vector<json::Object> HostServices::Logs() const {
  std::lock_guard g(mu_);
  return logs_;
}

}  // namespace dovrin::testkit
