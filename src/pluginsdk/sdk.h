// SDK: the plugin side of the host protocol.
//
// It wraps one plugin object, serves it on a stream (standard input and
// output in production), performs the "system.hello" handshake, hands the
// host's requests and events to the plugin, offers the host's services, and
// tears everything down once.
//
//   auto sdk = SDK::New(plugin);
//   sdk->SetCapsWanted({"plugin.storage.get", "system.log"});
//   Status st = sdk->ServeStdio(Context::Background());  // returns when stdin closes
//
// Thread-safe. Every host service call waits at most 30 seconds and fails with
// pluginbus::kClosed ("pluginbus: connection closed") when there is no
// connection (before serving, after shutdown).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pluginbus/transport.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/log.h"
#include "support/mutex.h"
#include "support/tasks.h"

namespace dovrin::pluginsdk {

using EventHandler = std::function<void(const Context&, const RuntimeEvent&)>;

// The capabilities a runtime asks for when no list is set and
// DOVRIN_PLUGIN_CAPS is empty, in order.
const std::vector<std::string>& DefaultCapabilities();
// Splits at ",", trims each piece, drops empty pieces.
std::vector<std::string> splitCSV(std::string_view text);
// A received params/result value decoded into a record; absent leaves it zero.
// Received values are read where they are, without a copy.
template <class T>
Status decodePayload(const json::Any& value, T& out) {
  if (value.Absent()) return Ok();
  if (value.encoded.empty()) return json::Decode(value.v, out);
  return json::DecodeText(value.encoded, out);
}
// As above for a value no longer needed: its generic parts (maps, lists, any
// values) are moved into out rather than copied, and its text is let go.
template <class T>
Status decodePayload(json::Any&& value, T& out) {
  if (value.Absent()) return Ok();
  if (value.encoded.empty()) return json::DecodeTaking(std::move(value.v), out);
  // The text goes once it is decoded: a large payload is not held twice.
  const std::string text = std::move(value.encoded);
  value.encoded.clear();
  return json::DecodeText(text, out);
}

struct StorageGetResult {
  bool Found = false;
  std::optional<PluginStorageEntry> Entry;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("found", &StorageGetResult::Found),
                           json::F("entry", &StorageGetResult::Entry));
  }
};

struct StorageListResult {
  std::vector<PluginStorageEntry> Entries;
  std::string NextCursor;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("entries", &StorageListResult::Entries),
                           json::F("next_cursor", &StorageListResult::NextCursor));
  }
};

class SDK : public std::enable_shared_from_this<SDK> {
 public:
  static std::shared_ptr<SDK> New(std::shared_ptr<Plugin> plugin);
  SDK(const SDK&) = delete;
  SDK& operator=(const SDK&) = delete;

  // Serves standard input and output until the host closes standard input.
  Status ServeStdio(const Context& ctx);
  // Serves the stream until it ends. Fails only when serving cannot start
  // ("nil plugin connection", or the handshake's error).
  Status ServeRW(const Context& ctx, std::shared_ptr<pluginbus::Stream> rw);

  void SetCapsWanted(std::vector<std::string> caps);
  std::vector<std::string> CapsGranted() const;
  // The configuration last received from the host (empty map when none).
  json::Object Config() const;
  void SetConfig(const json::Object& config);

  // ---- host services ----
  Result<StorageGetResult> GetPluginStorage(const Context& ctx, const std::string& ns,
                                            const std::string& key);
  // GetPluginStorage for each key in turn, with up to `in_flight` reads
  // outstanding: `each` gets every key's index and outcome in key order,
  // until it returns false; reads still outstanding then are given up.
  using StorageEach = std::function<bool(size_t index, Result<StorageGetResult> got)>;
  void GetPluginStorageEach(const Context& ctx, const std::string& ns,
                            const std::vector<std::string>& keys, size_t in_flight,
                            const StorageEach& each);
  Result<std::optional<PluginStorageEntry>> PutPluginStorage(const Context& ctx,
                                                             const std::string& ns,
                                                             const std::string& key,
                                                             json::Any value);
  Result<StorageListResult> ListPluginStorage(const Context& ctx, const std::string& ns,
                                              const std::string& cursor, int64_t limit);
  Status EmitPerception(const Context& ctx, json::Any message);
  Status RoutePerception(const Context& ctx, json::Any message, const std::string& target_chain_id);
  Result<std::string> SubscribeAgentEvents(const Context& ctx, const std::string& pattern,
                                           EventHandler handler);
  Status UnsubscribeAgentEvents(const Context& ctx, const std::string& subscription_id);
  Status Log(const Context& ctx, const std::string& level, const std::string& message,
             json::Object data);
  Result<std::vector<ChainNode>> ListChainNodes(const Context& ctx, const std::string& chain_id,
                                                int64_t limit, int64_t from_seq,
                                                std::optional<bool> include_compressed = {});
  Result<ChildChainResult> CreateChildChain(const Context& ctx, const std::string& purpose,
                                            const std::string& routing_key);
  Status RegisterTools(const Context& ctx, const std::vector<ToolDef>& tools);
  Status RegisterHooks(const Context& ctx, const std::vector<HookDefinition>& hooks);
  Status UnregisterTools(const Context& ctx, const std::vector<std::string>& names);
  Status UnregisterHooks(const Context& ctx, const std::vector<std::string>& ids);

  std::vector<std::string> registeredToolNames() const;
  std::vector<std::string> registeredHookIDs() const;

  // For tests: the handshake's time limit (30 seconds by default).
  void SetHelloTimeout(std::chrono::milliseconds t) { hello_timeout_ = t; }

 private:
  explicit SDK(std::shared_ptr<Plugin> plugin);

  using Params = std::map<std::string, json::Any>;
  std::shared_ptr<pluginbus::Conn> connection() const;
  void setConnection(std::shared_ptr<pluginbus::Conn> c);
  Result<pluginbus::Envelope> call(const Context& ctx, const std::string& subject, Params params);
  Result<std::string> subscribeEvents(const Context& ctx, const std::string& subject,
                                      const std::string& pattern, EventHandler handler);
  Status unsubscribeEvents(const Context& ctx, const std::string& subject,
                           const std::string& subscription_id);

  Status hello(const Context& ctx);
  // Stores what the hello answer grants: "decode hello: %w" when its result
  // is not a HelloResponse.
  Status grant(const pluginbus::Envelope& answer);
  std::vector<std::string> resolveCapsWanted() const;
  void shutdown(const Context& ctx);
  Context serviceContext() const;

  // Moves from env only when the envelope is kept (a request for a worker).
  void handleIncoming(pluginbus::Conn& from, pluginbus::Envelope&& env);
  void handleRequest(pluginbus::Envelope env);
  // How each host subject is served: on a task of its own and answered with
  // what serve gives, or, for a subject that waits for nothing, answered at
  // once on the bus loop, where it was read, by answer_on_loop. A subject
  // not in the table is answered "unknown subject: %s".
  struct HostSubject {
    Result<json::Any> (SDK::*serve)(const Context&, pluginbus::Envelope&) = nullptr;
    void (SDK::*answer_on_loop)(pluginbus::Conn&, const pluginbus::Envelope&) = nullptr;
  };
  static const HostSubject* hostSubject(std::string_view method);
  Result<json::Any> dispatchRequest(const Context& ctx, pluginbus::Envelope& env);
  // The encoded answer to "lifecycle.config.get".
  std::shared_ptr<const std::string> configAnswer();
  void answerConfig(pluginbus::Conn& on, const pluginbus::Envelope& env);
  Result<json::Any> load(const Context& ctx, pluginbus::Envelope& env);
  Result<json::Any> unload(const Context& ctx, pluginbus::Envelope& env);
  Result<json::Any> configUpdate(const Context& ctx, pluginbus::Envelope& env);
  Result<json::Any> executeTool(const Context& ctx, pluginbus::Envelope& env);
  Result<json::Any> executeHook(const Context& ctx, pluginbus::Envelope& env);
  Result<json::Any> transmit(const Context& ctx, pluginbus::Envelope& env);
  void deliverEvent(const pluginbus::Envelope& env);
  void startPerception(const Context& request_ctx);

  void setRegisteredToolNames(const std::vector<ToolDef>& tools);
  void clearRegisteredToolNames(const std::vector<std::string>& names);
  void addRegisteredHookIDs(const std::vector<HookDefinition>& hooks);
  void clearRegisteredHookIDs(const std::vector<std::string>& ids);

  // Events of one subscription are handed to its handler one at a time, in
  // the order the host sent them.
  // The queue and the flag are the SDK's data, guarded by mu_ (the analysis
  // cannot name a lock of the enclosing object here).
  struct Subscription {
    EventHandler handler;
    std::vector<RuntimeEvent> queue;
    bool draining = false;
  };
  void drainSubscription(const std::string& id);

  const std::shared_ptr<Plugin> plugin_;
  const Logger log_;
  std::chrono::milliseconds hello_timeout_{30000};

  mutable Mutex mu_;
  json::Object cfg_ DOVRIN_GUARDED_BY(mu_);
  // The encoding of the "lifecycle.config.get" answer for cfg_, made on the
  // first request after a change: the host may ask often, and a large
  // configuration is then copied once per answer instead of rebuilt.
  std::shared_ptr<const std::string> config_answer_ DOVRIN_GUARDED_BY(mu_);
  std::vector<std::string> tool_names_ DOVRIN_GUARDED_BY(mu_);
  std::vector<std::string> hook_ids_ DOVRIN_GUARDED_BY(mu_);
  std::vector<std::string> caps_wanted_ DOVRIN_GUARDED_BY(mu_);
  std::vector<std::string> caps_granted_ DOVRIN_GUARDED_BY(mu_);
  std::map<std::string, CancelFunc> running_ DOVRIN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Subscription>> event_handlers_ DOVRIN_GUARDED_BY(mu_);
  std::optional<Context> service_ctx_ DOVRIN_GUARDED_BY(mu_);
  CancelFunc service_cancel_ DOVRIN_GUARDED_BY(mu_);
  std::shared_ptr<pluginbus::Stream> rw_ DOVRIN_GUARDED_BY(mu_);

  mutable SharedMutex conn_mu_;
  std::shared_ptr<pluginbus::Conn> conn_ DOVRIN_GUARDED_BY(conn_mu_);

  // The bus reading task, one task per host request and per event delivery,
  // the perception task: serving waits for them before it returns.
  WorkerPool tasks_;

  std::atomic<bool> stopped_{false};
  // Set once the first shutdown has run to its end; later callers wait for it
  // so that serving does not return (and the process end) halfway through.
  Mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  bool shutdown_done_ DOVRIN_GUARDED_BY(shutdown_mu_) = false;
};

}  // namespace dovrin::pluginsdk
