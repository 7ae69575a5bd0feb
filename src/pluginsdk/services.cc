// Host services: one correlated bus call each, with a 30-second limit.
#include "pluginsdk/sdk.h"

#include <algorithm>
#include <deque>

namespace dovrin::pluginsdk {

namespace {
// Sends the plugin's requests to the host over the current bus connection and turns each answer
// into a record or a plain status. The two storage reads use the connection directly and share
// their parameter and decoding helpers; the other services go through one common call that looks
// the connection up afresh. Subscribing and registering change the SDK's own tables only once the
// host has accepted, so those tables follow the host. The lock on the tables is not held here
// while a bus call is waiting. Failures come back as values in Result or Status.
constexpr std::chrono::milliseconds kServiceTimeout{30000};

// An answer without the id decodes to an empty string, which subscribeEvents turns into an error.
struct SubscribeResult {
  std::string SubscriptionID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("subscription_id", &SubscribeResult::SubscriptionID));
  }
};

struct StoragePutResult {
  std::optional<PluginStorageEntry> Entry;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("entry", &StoragePutResult::Entry));
  }
};
}  // namespace

// The local shared_ptr keeps the connection object alive for the whole wait, even if another
// thread replaces or clears the SDK's own pointer meanwhile.
Result<pluginbus::Envelope> SDK::call(const Context& ctx, const std::string& subject,
                                      Params params) {
  auto conn = connection();
  if (!conn) return Fail(pluginbus::kClosed);
  return conn->Call(ctx, subject, json::Any::Of(params), kServiceTimeout);
}

namespace {
// Used by the single and the windowed read, so both send the same request for a key.
json::Any storageKeyParams(const std::string& ns, const std::string& key) {
  return json::Any::Of(std::map<std::string, json::Any>{{"key", json::Any::Of(key)},
                                                        {"namespace", json::Any::Of(ns)}});
}

// Takes the answer by value so that its payload can be moved out. A failed call passes its error
// on undecoded, and an answer without a result is a success with Found false and no Entry.
Result<StorageGetResult> storageGetResult(Result<pluginbus::Envelope> answer) {
  if (!answer) return Fail(answer.error());
  StorageGetResult out;
  if (auto st = decodePayload(std::move(answer->Result), out); !st) return Fail(st.error());
  return out;
}
}  // namespace

// Success only means that the host answered; callers must look at Found before using Entry.
Result<StorageGetResult> SDK::GetPluginStorage(const Context& ctx, const std::string& ns,
                                               const std::string& key) {
  auto conn = connection();
  if (!conn) return Fail(pluginbus::kClosed);
  return storageGetResult(
      conn->Call(ctx, "plugin.storage.get", storageKeyParams(ns, key), kServiceTimeout));
}

// Keeps a sliding window of started reads and awaits the oldest one, so outcomes arrive in key
// order even when a later read is answered first. The callback runs on the calling thread while
// the rest of the window stays outstanding, and one connection serves all the keys.
void SDK::GetPluginStorageEach(const Context& ctx, const std::string& ns,
                               const std::vector<std::string>& keys, size_t in_flight,
                               const StorageEach& each) {
  if (keys.empty()) return;
  auto conn = connection();
  if (!conn) {
    (void)each(0, Fail(pluginbus::kClosed));
    return;
  }
  // Zero would start nothing and leave the window empty when its front is taken below. One reads
  // the keys strictly one after another.
  in_flight = std::max<size_t>(in_flight, 1);
  // The calls for keys [next_await, next_start), oldest first. Dropping the
  // window gives up the calls in it.
  std::deque<Result<std::unique_ptr<pluginbus::Conn::PendingCall>>> window;
  // The first key not yet started. At the top of each round the window holds next_start - i calls.
  size_t next_start = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // With 5 keys and in_flight 3, round 0 starts keys 0, 1 and 2, round 1 starts key 3, round 2
    // starts key 4, and the last two rounds only await.
    while (next_start < keys.size() && next_start < i + in_flight) {
      // A start that fails is queued too, so its error is reported at its own index and the order
      // holds.
      window.push_back(conn->Start(ctx, "plugin.storage.get",
                                   storageKeyParams(ns, keys[next_start]), kServiceTimeout));
      ++next_start;
    }
    // The window cannot be empty here: in_flight is at least 1, so key i has been started by now.
    auto started = std::move(window.front());
    window.pop_front();
    Result<pluginbus::Envelope> answer =
        started ? conn->Await(**started) : Result<pluginbus::Envelope>(Fail(started.error()));
    // An error for one key does not end the loop; only the callback returning false does.
    if (!each(i, storageGetResult(std::move(answer)))) return;
  }
}

// An answer without an entry is a success holding an empty optional, which callers must tell apart
// from an error.
Result<std::optional<PluginStorageEntry>> SDK::PutPluginStorage(const Context& ctx,
                                                                const std::string& ns,
                                                                const std::string& key,
                                                                json::Any value) {
  auto answer = call(ctx, "plugin.storage.put",
                     {{"key", json::Any::Of(key)},
                      {"namespace", json::Any::Of(ns)},
                      {"value", std::move(value)}});
  if (!answer) return Fail(answer.error());
  StoragePutResult out;
  if (auto st = decodePayload(std::move(answer->Result), out); !st) return Fail(st.error());
  return out.Entry;
}

// Fetches a single page; NextCursor is handed back to the caller and not followed here. An empty
// cursor and a zero limit are sent as they are.
Result<StorageListResult> SDK::ListPluginStorage(const Context& ctx, const std::string& ns,
                                                 const std::string& cursor, int64_t limit) {
  auto answer = call(ctx, "plugin.storage.list",
                     {{"cursor", json::Any::Of(cursor)},
                      {"limit", json::Any::Of(limit)},
                      {"namespace", json::Any::Of(ns)}});
  if (!answer) return Fail(answer.error());
  StorageListResult out;
  if (auto st = decodePayload(std::move(answer->Result), out); !st) return Fail(st.error());
  return out;
}

// The answer's payload is not read: any answer without an error counts as success.
Status SDK::EmitPerception(const Context& ctx, json::Any message) {
  auto answer = call(ctx, "perception.emit", {{"message", std::move(message)}});
  if (!answer) return Fail(answer.error());
  return Ok();
}

Status SDK::RoutePerception(const Context& ctx, json::Any message,
                            const std::string& target_chain_id) {
  auto answer = call(ctx, "perception.route",
                     {{"message", std::move(message)},
                      {"target_chain_id", json::Any::Of(target_chain_id)}});
  if (!answer) return Fail(answer.error());
  return Ok();
}

Result<std::string> SDK::SubscribeAgentEvents(const Context& ctx, const std::string& pattern,
                                              EventHandler handler) {
  return subscribeEvents(ctx, "agent.event.subscribe", pattern, std::move(handler));
}

Status SDK::UnsubscribeAgentEvents(const Context& ctx, const std::string& subscription_id) {
  return unsubscribeEvents(ctx, "agent.event.unsubscribe", subscription_id);
}

// The handler is stored after the answer because the table is keyed by the id the host assigns.
Result<std::string> SDK::subscribeEvents(const Context& ctx, const std::string& subject,
                                         const std::string& pattern, EventHandler handler) {
  // Tested first so that a missing connection is reported ahead of a missing handler. The call
  // below looks the connection up again and can still fail as closed.
  if (!connection()) return Fail(pluginbus::kClosed);
  // Invoking an empty std::function throws, so it is refused before the host is asked.
  if (!handler) return Failf("nil event handler");
  auto answer = call(ctx, subject, {{"pattern", json::Any::Of(pattern)}});
  if (!answer) return Fail(answer.error());
  SubscribeResult out;
  if (auto st = decodePayload(std::move(answer->Result), out); !st) return Fail(st.error());
  // An empty id could never be cancelled, since unsubscribeEvents treats it as nothing to do.
  if (out.SubscriptionID.empty()) return Failf("empty subscription id");
  auto sub = std::make_shared<Subscription>();
  sub->handler = std::move(handler);
  MutexLock g(mu_);
  // If the host returns an id already in the table, the new handler and an empty queue replace the
  // old entry.
  event_handlers_[out.SubscriptionID] = std::move(sub);
  return out.SubscriptionID;
}

Status SDK::unsubscribeEvents(const Context& ctx, const std::string& subject,
                              const std::string& subscription_id) {
  if (!connection()) return Fail(pluginbus::kClosed);
  if (subscription_id.empty()) return Ok();
  auto answer = call(ctx, subject, {{"subscription_id", json::Any::Of(subscription_id)}});
  {
    MutexLock g(mu_);
    // Erased whatever the host answered, so a failed call still drops the local handler. Erasing
    // an unknown id does nothing, which makes a retry harmless.
    event_handlers_.erase(subscription_id);
  }
  if (!answer) return Fail(answer.error());
  return Ok();
}

// Waits for the host's answer like any other service, so a slow host holds up the code that logs.
Status SDK::Log(const Context& ctx, const std::string& level, const std::string& message,
                json::Object data) {
  auto answer = call(ctx, "system.log",
                     {{"data", json::Any(std::move(data))},
                      {"level", json::Any::Of(level)},
                      {"message", json::Any::Of(message)}});
  if (!answer) return Fail(answer.error());
  return Ok();
}

Result<std::vector<ChainNode>> SDK::ListChainNodes(const Context& ctx, const std::string& chain_id,
                                                   int64_t limit, int64_t from_seq,
                                                   std::optional<bool> include_compressed) {
  Params params{{"chain_id", json::Any::Of(chain_id)},
                {"from_seq", json::Any::Of(from_seq)},
                {"limit", json::Any::Of(limit)}};
  // Unset and false produce the same request; the key is sent only when true.
  if (include_compressed.value_or(false)) params["include_compressed"] = json::Any::Of(true);
  auto answer = call(ctx, "chain.nodes.list", std::move(params));
  if (!answer) return Fail(answer.error());
  std::vector<ChainNode> out;
  if (auto st = decodePayload(std::move(answer->Result), out); !st) return Fail(st.error());
  return out;
}

Result<ChildChainResult> SDK::CreateChildChain(const Context& ctx, const std::string& purpose,
                                               const std::string& routing_key) {
  auto answer = call(ctx, "chain.child.create",
                     {{"purpose", json::Any::Of(purpose)},
                      {"routing_key", json::Any::Of(routing_key)}});
  if (!answer) return Fail(answer.error());
  ChildChainResult out;
  if (auto st = decodePayload(std::move(answer->Result), out); !st) return Fail(st.error());
  return out;
}

// An empty list succeeds without a connection, as there is nothing to send.
Status SDK::RegisterTools(const Context& ctx, const std::vector<ToolDef>& tools) {
  if (tools.empty()) return Ok();
  // Without a connection nothing was attempted: the bare closed error, like
  // every other service; only a failed call is wrapped.
  if (!connection()) return Fail(pluginbus::kClosed);
  auto answer = call(ctx, "tool.register", {{"tools", json::Any::Of(tools)}});
  if (!answer) return Fail(Wrap(answer.error(), "register tools"));
  setRegisteredToolNames(tools);
  return Ok();
}

Status SDK::RegisterHooks(const Context& ctx, const std::vector<HookDefinition>& hooks) {
  if (hooks.empty()) return Ok();
  // Tested before the call so that the closed error is returned without the "register hooks"
  // wrapping.
  if (!connection()) return Fail(pluginbus::kClosed);
  auto answer = call(ctx, "hook.register", {{"hooks", json::Any::Of(hooks)}});
  if (!answer) return Fail(Wrap(answer.error(), "register hooks"));
  addRegisteredHookIDs(hooks);
  return Ok();
}

// Unlike registration, an empty list is still sent to the host. A failed call leaves the recorded
// names as they were.
Status SDK::UnregisterTools(const Context& ctx, const std::vector<std::string>& names) {
  if (!connection()) return Fail(pluginbus::kClosed);
  auto answer = call(ctx, "tool.unregister", {{"names", json::Any::Of(names)}});
  if (!answer) return Fail(Wrap(answer.error(), "unregister tools"));
  clearRegisteredToolNames(names);
  return Ok();
}

// The recorded ids are cleared only after the host agreed, so after a failure they still list
// these hooks.
Status SDK::UnregisterHooks(const Context& ctx, const std::vector<std::string>& ids) {
  if (!connection()) return Fail(pluginbus::kClosed);
  auto answer = call(ctx, "hook.unregister", {{"ids", json::Any::Of(ids)}});
  if (!answer) return Fail(Wrap(answer.error(), "unregister hooks"));
  clearRegisteredHookIDs(ids);
  return Ok();
}

}  // namespace dovrin::pluginsdk
