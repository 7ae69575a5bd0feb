// The host's side of the plugin's calls: the handshake, plugin storage, child
// chains, chain nodes, perceptions (answered by the agent), agent event
// subscriptions, the plugin's log lines, ping, and tool and hook registration.
//
//   HostServices services(store, [&](const Envelope& e) { conn->Send(e); });
//   services.Serve(request);   // sends the RESPONSE or ERROR through the sender
//
// Failed calls are answered with an ERROR whose code tells the kind:
// "INVALID_ARGUMENT", "NOT_FOUND", "FAILED_PRECONDITION" (a closed chain),
// "UNKNOWN_SUBJECT" or "INTERNAL".
//
// Thread-safe. *store must outlive the services; the sender may be called from
// the serving thread and from the agent's thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devhost/agent.h"
#include "devhost/store.h"
#include "pluginbus/envelope.h"
#include "support/context.h"
#include "support/json.h"
#include "support/mutex.h"

namespace dovrin::devhost {

// Why a call failed, as the bus reports it.
struct ServiceError {
  std::string Code;
  std::string Message;
};

// True when an agent event named `type` ("agent." + name) is delivered to a
// subscription with `pattern`: "" and "*" take everything; "a.*" takes every
// name below "a."; anything else must equal the name, with or without the
// "agent." prefix.
bool PatternMatches(std::string_view pattern, std::string_view type);

class HostServices {
 public:
  using Sender = std::function<void(const pluginbus::Envelope&)>;

  HostServices(Store* store, Sender send,
               std::chrono::milliseconds agent_step = std::chrono::milliseconds(5),
               Turn agent_turn = Turn::kShort);
  ~HostServices();  // stops the agent
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  // Answers one REQUEST of the plugin. A routed perception is answered before
  // the agent starts its reply.
  void Serve(const pluginbus::Envelope& request);

  // The answer value for a subject and its params, or the failure; the
  // agent's reply to a perception is queued at once.
  tl::expected<json::Any, ServiceError> Handle(const std::string& subject,
                                               const json::Object& params);

  // Sends an agent event to every subscription whose pattern takes it.
  void Publish(const std::string& type, json::Object data);

  // Waits until the handshake was answered, or ctx ended (false).
  bool WaitHello(const Context& ctx);
  // The capabilities granted in the handshake.
  std::vector<std::string> Granted() const;
  // Subscription ids, in subscription order.
  std::vector<std::string> Subscriptions() const;

  // Stops the agent: no further nodes or events. Safe to call twice.
  void StopAgent();
  Agent& agent() { return *agent_; }

 private:
  // As Handle; a recorded perception's reply is left in followup.
  tl::expected<json::Any, ServiceError> dispatch(const std::string& subject,
                                                 const json::Object& params,
                                                 std::optional<Agent::Job>& followup);
  tl::expected<json::Any, ServiceError> perceive(const std::string& chain_id,
                                                 const json::Object& message,
                                                 std::optional<Agent::Job>& followup);

  Store* const store_;
  const Sender send_;

  mutable Mutex mu_;
  std::condition_variable_any hello_cv_;
  bool hello_done_ DOVRIN_GUARDED_BY(mu_) = false;
  std::vector<std::string> granted_ DOVRIN_GUARDED_BY(mu_);
  // id, pattern
  std::vector<std::pair<std::string, std::string>> subscriptions_ DOVRIN_GUARDED_BY(mu_);

  std::unique_ptr<Agent> agent_;  // last: it calls Publish until stopped
};

}  // namespace dovrin::devhost
