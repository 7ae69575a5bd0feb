// A fake Dovrin host for process tests.
//
// It starts a real plugin binary with pipes, speaks the bus with it, answers
// the plugin's requests from scriptable handlers (by default from the
// in-memory services of HostServices: plugin storage with cursor paging,
// child chains with their nodes, perceptions, event subscriptions, logs),
// sends host requests and events, and records every envelope and all of
// standard error.
//
//   FakeHost host;
//   host.Start(PluginBinary(), {{"HOME", tmp}});
//   auto load = host.Request("lifecycle.load", json::Object{{"config", cfg}});
//   host.CloseStdin();
//   EXPECT_EQ(host.Wait(), 0);
//
// Handlers run on the host's reader thread; Set/On* may be called at any time.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/bus_peer.h"
#include "kit/child_process.h"
#include "kit/host_services.h"
#include "support/json.h"

namespace dovrin::testkit {

// The path of the built dovrin-code binary.
inline std::string PluginBinary() { return BuiltProgram("dovrin-code"); }

using HostHandler = std::function<HostReply(const Envelope& request)>;

class FakeHost {
 public:
  FakeHost() = default;
  ~FakeHost();  // kills the child if it still runs
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Starts the binary with extra environment variables (others are inherited).
  void Start(const std::string& binary, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& args = {});

  // Replaces the handler of a subject the plugin calls (e.g. "system.hello").
  void On(const std::string& subject, HostHandler handler);
  // The next `count` calls of subject fail with code/message.
  void FailNext(const std::string& subject, const std::string& code, const std::string& message,
                int count = 1);
  // Capabilities granted in the hello answer (default: the wanted list).
  void SetGrantedCaps(std::optional<std::vector<std::string>> caps) {
    services_.SetGrantedCaps(std::move(caps));
  }

  // Sends a request to the plugin and waits for its answer (RESPONSE or ERROR).
  std::optional<Envelope> Request(const std::string& method, json::Any params,
                                  std::chrono::milliseconds timeout = 10s);
  // Sends a request without waiting; returns its id.
  std::string SendRequest(const std::string& method, json::Any params);
  // Waits for the plugin's answer to request id.
  std::optional<Envelope> WaitAnswer(const std::string& id,
                                     std::chrono::milliseconds timeout = 10s);
  // Sends any envelope.
  void Send(const Envelope& env);
  // Sends raw frame bytes (for malformed input).
  void SendRaw(const std::string& bytes);
  // Sends one frame around an encoded body, as it stands.
  void SendBody(std::string_view body);
  // Delivers an event to a subscription.
  void DeliverEvent(const std::string& subscription_id, json::Object event);
  // Delivers an "agent.chain.node.appended" event to every agent subscription.
  void DeliverAgentNode(json::Object node_data);

  // Waits until the hello was answered. Requests sent after that are served
  // with the grant (the plugin holds back any that overtake its handshake).
  bool WaitHelloAnswered(std::chrono::milliseconds timeout = 10s);

  void CloseStdin();
  // Stops and resumes reading the plugin's standard output (see BusPeer).
  void PauseReading();
  void ResumeReading();
  // Waits for the child to exit; its exit status, or -1 on timeout (then kills it).
  int Wait(std::chrono::milliseconds timeout = 10s) { return child_.Wait(timeout); }
  pid_t pid() const { return child_.pid(); }

  // Everything the plugin sent, in order, and the bytes of each frame body.
  std::vector<Envelope> Received() const;
  std::vector<std::string> ReceivedBodies() const;
  // Waits for the plugin's answer to request id; the bytes of its body.
  std::optional<std::string> AnswerBody(const std::string& id,
                                        std::chrono::milliseconds timeout = 10s) const;
  // Requests the plugin sent with this subject.
  std::vector<Envelope> Calls(const std::string& subject) const;
  // Waits until pred(received) holds; false on timeout.
  bool WaitUntil(const std::function<bool(const std::vector<Envelope>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) const;
  // Waits until at least n calls of subject were made.
  bool WaitCalls(const std::string& subject, size_t n,
                 std::chrono::milliseconds timeout = 10s) const;
  std::string Stderr() const { return child_.Err(); }
  bool WaitStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    return child_.WaitStderr(needle, timeout);
  }

  // ---- host state (also used by the default handlers) ----
  std::map<std::string, StoredEntry> Storage(const std::string& ns) const {
    return services_.Storage(ns);
  }
  void PutStorage(const std::string& ns, const std::string& key, json::Value value) {
    services_.PutStorage(ns, key, std::move(value));
  }
  std::vector<json::Object> ChainNodes(const std::string& chain_id) const {
    return services_.ChainNodes(chain_id);
  }
  void AppendNode(const std::string& chain_id, json::Object node) {
    services_.AppendNode(chain_id, std::move(node));
  }
  std::vector<std::string> Subscriptions() const { return services_.Subscriptions(); }
  std::vector<json::Object> Logs() const { return services_.Logs(); }

 private:
  void handleRequest(BusPeer& bus, const Envelope& req);

  ChildProcess child_;
  HostServices services_;
  std::mutex starting_mu_;        // held by Start until bus_ is set
  std::unique_ptr<BusPeer> bus_;  // set by Start

  mutable std::mutex mu_;  // guards the scripting below
  std::map<std::string, HostHandler> handlers_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> fail_next_;
  std::atomic<bool> hello_answered_{false};
};

}  // namespace dovrin::testkit
