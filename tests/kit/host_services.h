// The host's bus services, answered from memory, for tests that play the host:
// the handshake, plugin storage with cursor paging, child chains and their
// nodes, perception routing (the message becomes a node of the target chain),
// agent event subscriptions, logs, and registrations that are simply accepted.
//
//   HostServices services;
//   BusPeer bus([&](BusPeer& bus, const Envelope& req) {
//     if (auto reply = services.Answer(req)) SendReply(bus, req, *reply);
//   });
//   services.PutStorage("sessions", "s1", session);
//
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/bus_peer.h"
#include "support/json.h"

namespace dovrin::testkit {

// How the host answers one request of the plugin.
struct HostReply {
  json::Any result;                                          // RESPONSE with this result
  std::optional<std::pair<std::string, std::string>> error;  // or ERROR code, message
  bool drop = false;                                         // or no answer at all
  bool error_without_payload = false;                        // or ERROR with no "error"
  static HostReply Ok(json::Any r = json::Object{}) {
    return HostReply{std::move(r), {}, false, false};
  }
  static HostReply Err(std::string code, std::string msg) {
    return HostReply{{}, std::make_pair(std::move(code), std::move(msg)), false, false};
  }
  static HostReply Drop() { return HostReply{{}, {}, true, false}; }
};

// Writes reply as the answer to request (nothing for a dropped one).
void SendReply(BusPeer& bus, const Envelope& request, const HostReply& reply);

// One stored plugin storage entry.
struct StoredEntry {
  json::Value value;
  std::string created_at;
  std::string updated_at;
};

class HostServices {
 public:
  // The answer to a request for one of the services above; none for any
  // other subject.
  std::optional<HostReply> Answer(const Envelope& request);

  // Capabilities granted in the hello answer: by default the wanted list;
  // none leaves "caps_granted" out.
  void SetGrantedCaps(std::optional<std::vector<std::string>> caps);

  std::map<std::string, StoredEntry> Storage(const std::string& ns) const;
  void PutStorage(const std::string& ns, const std::string& key, json::Value value);
  // Nodes of a chain, in sequence order.
  std::vector<json::Object> ChainNodes(const std::string& chain_id) const;
  // Appends node as the chain's next sequence (its id, when missing, is
  // "<chain>-n<sequence>").
  void AppendNode(const std::string& chain_id, json::Object node);
  // Active agent event subscription ids.
  std::vector<std::string> Subscriptions() const;
  // "system.log" calls as {level, message, data}.
  std::vector<json::Object> Logs() const;

 private:
  std::optional<HostReply> answerLocked(const std::string& method, const std::string& request_id,
                                        const json::Object& params);
  void putLocked(const std::string& ns, const std::string& key, json::Value value);

  mutable std::mutex mu_;  // guards the state below
  std::optional<std::vector<std::string>> granted_;
  bool granted_set_ = false;
  std::map<std::string, std::map<std::string, StoredEntry>> storage_;
  std::map<std::string, std::vector<json::Object>> chains_;
  std::vector<std::string> subscriptions_;
  std::vector<json::Object> logs_;
};

}  // namespace dovrin::testkit
