// A fake Dovrin host for process tests.
//
// It starts a real plugin binary with pipes, speaks the bus with it, answers
// the plugin's requests from scriptable handlers (plugin storage with cursor
// paging, child chains with their nodes, perceptions, event subscriptions,
// logs), sends host requests and events, and records every envelope and all
// of standard error.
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

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "pluginbus/stream.h"
#include "support/json.h"

namespace dovrin::testkit {

using pluginbus::Envelope;
using namespace std::chrono_literals;

// The path of the built dovrin-code binary (next to the test binaries' build tree).
std::string PluginBinary();

// How the host answers one request of the plugin.
struct HostReply {
  json::Any result;                                         // RESPONSE with this result
  std::optional<std::pair<std::string, std::string>> error;  // or ERROR code, message
  bool drop = false;                                         // or no answer at all
  bool error_without_payload = false;                        // or ERROR with no "error"
  static HostReply Ok(json::Any r = json::Object{}) { return HostReply{std::move(r), {}, false, false}; }
  static HostReply Err(std::string code, std::string msg) {
    return HostReply{{}, std::make_pair(std::move(code), std::move(msg)), false, false};
  }
  static HostReply Drop() { return HostReply{{}, {}, true, false}; }
};

using HostHandler = std::function<HostReply(const Envelope& request)>;

// One stored plugin storage entry.
struct StoredEntry {
  json::Value value;
  std::string created_at;
  std::string updated_at;
};

class FakeHost {
 public:
  FakeHost();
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
  void SetGrantedCaps(std::optional<std::vector<std::string>> caps);

  // Sends a request to the plugin and waits for its answer (RESPONSE or ERROR).
  std::optional<Envelope> Request(const std::string& method, json::Any params,
                                  std::chrono::milliseconds timeout = 10s);
  // Sends a request without waiting; returns its id.
  std::string SendRequest(const std::string& method, json::Any params);
  // Waits for the plugin's answer to request id.
  std::optional<Envelope> WaitAnswer(const std::string& id, std::chrono::milliseconds timeout = 10s);
  // Sends any envelope.
  void Send(const Envelope& env);
  // Sends raw frame bytes (for malformed input).
  void SendRaw(const std::string& bytes);
  // Delivers an event to a subscription.
  void DeliverEvent(const std::string& subscription_id, json::Object event);
  // Delivers an "agent.chain.node.appended" event to every agent subscription.
  void DeliverAgentNode(json::Object node_data);

  // Waits until the hello was answered and the plugin had a moment to take
  // the granted capabilities in (a real host sends nothing before that).
  bool WaitHelloAnswered(std::chrono::milliseconds timeout = 10s);

  void CloseStdin();
  // Waits for the child to exit; its exit status, or -1 on timeout (then kills it).
  int Wait(std::chrono::milliseconds timeout = 10s);
  pid_t pid() const { return pid_; }

  // Everything the plugin sent, in order.
  std::vector<Envelope> Received() const;
  // Requests the plugin sent with this subject.
  std::vector<Envelope> Calls(const std::string& subject) const;
  // Waits until pred(received) holds; false on timeout.
  bool WaitUntil(const std::function<bool(const std::vector<Envelope>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) const;
  // Waits until at least n calls of subject were made.
  bool WaitCalls(const std::string& subject, size_t n, std::chrono::milliseconds timeout = 10s) const;
  std::string Stderr() const;
  bool WaitStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;

  // ---- host state (also used by the default handlers) ----
  std::map<std::string, StoredEntry> Storage(const std::string& ns) const;
  void PutStorage(const std::string& ns, const std::string& key, json::Value value);
  // Nodes of a chain, in sequence order.
  std::vector<json::Object> ChainNodes(const std::string& chain_id) const;
  void AppendNode(const std::string& chain_id, json::Object node);
  // Active agent event subscription ids.
  std::vector<std::string> Subscriptions() const;
  // "system.log" calls as {level, message, data}.
  std::vector<json::Object> Logs() const;

 private:
  void readLoop();
  void stderrLoop();
  void handleRequest(const Envelope& req);
  HostReply defaultReply(const Envelope& req);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::shared_ptr<pluginbus::FdStream> to_plugin_;
  std::shared_ptr<pluginbus::FdStream> from_plugin_;
  std::unique_ptr<pluginbus::FrameWriter> writer_;
  std::thread reader_;
  std::thread stderr_reader_;

  std::mutex write_mu_;  // guards stdin_closed_ and writes to the plugin
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Envelope> received_;
  std::map<std::string, Envelope> answers_;
  std::string stderr_;
  std::map<std::string, HostHandler> handlers_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> fail_next_;
  std::optional<std::vector<std::string>> granted_;
  bool granted_set_ = false;
  std::map<std::string, std::map<std::string, StoredEntry>> storage_;
  std::map<std::string, std::vector<json::Object>> chains_;
  std::vector<std::string> subscriptions_;
  std::vector<json::Object> logs_;
  int next_id_ = 0;
  bool hello_answered_ = false;
  bool stdin_closed_ = false;
  bool exited_ = false;
  int exit_status_ = -1;
};

}  // namespace dovrin::testkit
