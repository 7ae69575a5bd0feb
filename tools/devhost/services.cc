#include "devhost/services.h"

#include "pluginbus/framing.h"
#include "support/log.h"
#include "support/time.h"
#include "support/uuid.h"

namespace dovrin::devhost {

namespace {

using Answer = tl::expected<json::Any, ServiceError>;

tl::unexpected<ServiceError> refuse(std::string code, std::string message) {
  return tl::unexpected<ServiceError>(ServiceError{std::move(code), std::move(message)});
}

// Store and agent failures all reach the plugin under this one code, with the error's own text as
// the message.
tl::unexpected<ServiceError> internal(const Error& err) {
  return refuse("INTERNAL", err.message());
}

// Decodes into a fresh T, so a failure leaves nothing half-filled with the caller. The error is
// ready to be returned as the answer.
template <class T>
tl::expected<T, ServiceError> decodeParams(const json::Object& params) {
  T out;
  if (auto st = json::Decode(json::Value(params), out); !st) {
    return refuse("INVALID_ARGUMENT", "invalid params: " + st.error().message());
  }
  return out;
}

// One record serves all the storage subjects; each reads just the fields it needs, and requireKey
// checks those that must not be empty.
struct StorageParams {
  std::string Namespace;
  std::string Key;
  json::Value Value;
  std::string Cursor;
  int64_t Limit = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("namespace", &StorageParams::Namespace), F("key", &StorageParams::Key),
                           F("value", &StorageParams::Value), F("cursor", &StorageParams::Cursor),
                           F("limit", &StorageParams::Limit));
  }
};

// A missing entry is a successful answer with found false and no entry field, not an error.
struct GetAnswer {
  bool Found = false;
  std::optional<PluginStorageEntry> Entry;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("found", &GetAnswer::Found),
                           F("entry", &GetAnswer::Entry, kOmitEmpty));
  }
};

struct PutAnswer {
  PluginStorageEntry Entry;
  static constexpr auto JsonFields() { return std::make_tuple(F("entry", &PutAnswer::Entry)); }
};

struct ChildChainParams {
  std::string Purpose;
  std::string RoutingKey;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("purpose", &ChildChainParams::Purpose),
                           F("routing_key", &ChildChainParams::RoutingKey));
  }
};

struct NodesParams {
  std::string ChainID;
  int64_t FromSeq = 0;
  int64_t Limit = 0;
  bool IncludeCompressed = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("chain_id", &NodesParams::ChainID),
                           F("from_seq", &NodesParams::FromSeq), F("limit", &NodesParams::Limit),
                           F("include_compressed", &NodesParams::IncludeCompressed));
  }
};

struct PerceptionParams {
  json::Object Message;
  std::string TargetChainID;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("message", &PerceptionParams::Message),
                           F("target_chain_id", &PerceptionParams::TargetChainID));
  }
};

struct SubscriptionParams {
  std::string Pattern;
  std::string SubscriptionID;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("pattern", &SubscriptionParams::Pattern),
                           F("subscription_id", &SubscriptionParams::SubscriptionID));
  }
};

struct LogParams {
  std::string Level;
  std::string Message;
  json::Object Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("level", &LogParams::Level), F("message", &LogParams::Message),
                           F("data", &LogParams::Data));
  }
};

// Unknown or empty level names fall back to info, so the message is still logged.
LogLevel logLevel(std::string_view level) {
  if (level == "debug") return LogLevel::kDebug;
  if (level == "warn" || level == "warning") return LogLevel::kWarn;
  if (level == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

// The value on success is an empty placeholder; callers look only at whether it failed and then
// return the refusal as their own answer. Listing passes false because it works on a whole
// namespace.
Answer requireKey(const StorageParams& p, bool key_too) {
  if (p.Namespace.empty()) return refuse("INVALID_ARGUMENT", "namespace is required");
  if (key_too && p.Key.empty()) return refuse("INVALID_ARGUMENT", "key is required");
  return json::Any();
}

}  // namespace

// A pattern may be written with or without the "agent." prefix of the event type: both
// "chain.node.appended" and "agent.chain.node.appended" match the latter type. An empty pattern or
// "*" matches everything.
bool PatternMatches(std::string_view pattern, std::string_view type) {
  constexpr std::string_view kPrefix = "agent.";
  std::string_view name = type;
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  if (pattern.empty() || pattern == "*") return true;
  if (pattern == name || pattern == type) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    // For "chain.*" the stem is "chain.", which fits "agent.chain.node.appended" once the prefix
    // is off but not "agent.chains.x". Trying the full type as well lets "agent.*" match by its
    // own prefix.
    std::string_view stem = pattern.substr(0, pattern.size() - 1);  // keeps the dot
    return name.substr(0, stem.size()) == stem || type.substr(0, stem.size()) == stem;
  }
  return false;
}

HostServices::HostServices(Store* store, Sender send, std::chrono::milliseconds agent_step,
                           Turn agent_turn)
    : store_(store), send_(std::move(send)) {
  agent_ = std::make_unique<Agent>(
      store_,
      [this](const std::string& type, json::Object data) { Publish(type, std::move(data)); },
      agent_step, agent_turn);
}

// The agent's callback holds a pointer to this object, so the agent is stopped before any member
// is destroyed.
HostServices::~HostServices() { StopAgent(); }

void HostServices::StopAgent() { agent_->Stop(); }

// Sends exactly one answer per request, under the request's ID, and only then starts what follows
// from it.
void HostServices::Serve(const pluginbus::Envelope& request) {
  // Parameters that are not a JSON object are replaced by an empty one, leaving the decision to
  // the checks of the subject.
  json::Value params = request.Params.ToValue();
  std::optional<Agent::Job> followup;
  Answer answer =
      dispatch(request.Method, params.is_object() ? params.get_object() : json::Object{}, followup);
  if (answer) {
    send_(pluginbus::NewResponse(request.ID, std::move(*answer)));
  } else {
    pluginbus::Envelope err = pluginbus::NewErrorAnswer(request.ID, answer.error().Message);
    // The refusal's own code replaces the one the new error answer came with, so the plugin sees
    // for example NOT_FOUND.
    err.Error->Code = answer.error().Code;
    send_(err);
  }
  // The flag is raised after the answer has gone to the sender, so whoever waits for the hello
  // cannot get ahead of it. Moving the value out above leaves the answer still marked as a
  // success, which keeps this test valid; a refused hello wakes nobody.
  if (request.Method == "system.hello" && answer) {
    {
      MutexLock g(mu_);
      hello_done_ = true;
    }
    hello_cv_.notify_all();
  }
  // The job is queued after the answer so the plugin can learn the perception's node_id before
  // events of the agent's reply arrive.
  if (followup) agent_->Reply(std::move(*followup));
}

// The same services without a bus envelope: the result goes back to the caller instead of the
// sender. A follow-up job is handed over before this returns, and a hello made this way does not
// release WaitHello.
Answer HostServices::Handle(const std::string& subject, const json::Object& params) {
  std::optional<Agent::Job> followup;
  Answer answer = dispatch(subject, params, followup);
  if (followup) agent_->Reply(std::move(*followup));
  return answer;
}

// Sends no answer itself. Subjects are tested in turn, and followup is filled only by an accepted
// perception; the caller must pass it to the agent, or the perception gets no reply.
Answer HostServices::dispatch(const std::string& subject, const json::Object& params,
                              std::optional<Agent::Job>& followup) {
  if (subject == "system.hello") {
    auto p = decodeParams<HelloRequest>(params);
    if (!p) return tl::unexpected(p.error());
    HelloResponse a;
    a.ProtocolVersion = 1;
    a.ServerVersion = "dovrin-devhost";
    a.ServerTime = FormatRFC3339(Now());
    a.CapsGranted = p->CapsWanted;  // the devhost grants whatever the plugin asks for
    a.HeartbeatInterval = 0;
    a.MaxFrameBytes = pluginbus::kMaxFrameBytes;
    {
      // A repeated hello replaces the earlier grants instead of adding to them.
      MutexLock g(mu_);
      granted_ = a.CapsGranted;
    }
    return json::Any::Of(a);
  }
  if (subject == "system.ping") {
    return json::Any(json::Object{{"pong", true}, {"server_time", FormatRFC3339(Now())}});
  }
  if (subject == "system.log") {
    auto p = decodeParams<LogParams>(params);
    if (!p) return tl::unexpected(p.error());
    Logger()
        .With("component", "plugin")
        .Log(logLevel(p->Level), "plugin.log",
             {{"level", p->Level}, {"message", p->Message}, {"data", json::Encode(p->Data)}});
    return json::Any(json::Object{});
  }
  // Parameters are decoded once for the whole family. A storage subject that none of the branches
  // below knows falls through to the UNKNOWN_SUBJECT refusal at the end.
  if (subject.rfind("plugin.storage.", 0) == 0) {
    auto p = decodeParams<StorageParams>(params);
    if (!p) return tl::unexpected(p.error());
    if (subject == "plugin.storage.get") {
      if (auto ok = requireKey(*p, true); !ok) return ok;
      auto e = store_->GetEntry(p->Namespace, p->Key);
      if (!e) return internal(e.error());
      // The outer result tells whether the store worked, the inner optional whether the key
      // exists; here the inner one becomes the found flag.
      return json::Any::Of(GetAnswer{e->has_value(), *e});
    }
    if (subject == "plugin.storage.put") {
      if (auto ok = requireKey(*p, true); !ok) return ok;
      auto e = store_->PutEntry(p->Namespace, p->Key, p->Value);
      if (!e) return internal(e.error());
      return json::Any::Of(PutAnswer{*e});
    }
    if (subject == "plugin.storage.list") {
      if (auto ok = requireKey(*p, false); !ok) return ok;
      auto page = store_->ListEntries(p->Namespace, p->Cursor, p->Limit);
      if (!page) return internal(page.error());
      return json::Any::Of(*page);
    }
    if (subject == "plugin.storage.delete") {
      if (auto ok = requireKey(*p, true); !ok) return ok;
      auto deleted = store_->DeleteEntry(p->Namespace, p->Key);
      if (!deleted) return internal(deleted.error());
      return json::Any(json::Object{{"deleted", *deleted}});
    }
  }
  if (subject == "chain.child.create") {
    auto p = decodeParams<ChildChainParams>(params);
    if (!p) return tl::unexpected(p.error());
    auto c = store_->CreateChildChain(p->Purpose, p->RoutingKey);
    if (!c) return internal(c.error());
    return json::Any::Of(
        ChildChainResult{c->ID, c->ParentChainID, c->Purpose, c->RoutingKey, c->Status, true});
  }
  if (subject == "chain.nodes.list") {
    auto p = decodeParams<NodesParams>(params);
    if (!p) return tl::unexpected(p.error());
    if (p->ChainID.empty()) return refuse("INVALID_ARGUMENT", "chain_id is required");
    // Looked up first so that an unknown chain is refused as NOT_FOUND, apart from a store
    // failure, which is INTERNAL.
    auto chain = store_->GetChain(p->ChainID);
    if (!chain) return internal(chain.error());
    if (!*chain) return refuse("NOT_FOUND", "chain " + Quote(p->ChainID) + " not found");
    auto nodes = store_->ListNodes(p->ChainID, p->FromSeq, p->Limit, p->IncludeCompressed);
    if (!nodes) return internal(nodes.error());
    return json::Any::Of(*nodes);
  }
  if (subject == "perception.route" || subject == "perception.emit") {
    auto p = decodeParams<PerceptionParams>(params);
    if (!p) return tl::unexpected(p.error());
    std::string target = p->TargetChainID;
    if (subject == "perception.emit") {
      // An emitted perception names no chain: it goes to the main conversation.
      auto main = store_->MainChain();
      if (!main) return internal(main.error());
      target = main->ID;
    }
    if (target.empty()) return refuse("INVALID_ARGUMENT", "target_chain_id is required");
    return perceive(target, p->Message, followup);
  }
  if (subject == "agent.event.subscribe") {
    auto p = decodeParams<SubscriptionParams>(params);
    if (!p) return tl::unexpected(p.error());
    // Each call gets an ID of its own, even for a pattern already subscribed, so overlapping
    // subscriptions are delivered and removed separately.
    std::string id = "sub-" + NewUUID();
    {
      MutexLock g(mu_);
      subscriptions_.emplace_back(id, p->Pattern);
    }
    return json::Any(json::Object{{"subscription_id", id}});
  }
  if (subject == "agent.event.unsubscribe") {
    auto p = decodeParams<SubscriptionParams>(params);
    if (!p) return tl::unexpected(p.error());
    size_t removed = 0;
    {
      MutexLock g(mu_);
      // An unknown ID is no error: nothing is erased and the answer says removed false.
      removed = std::erase_if(subscriptions_,
                              [&](const auto& s) { return s.first == p->SubscriptionID; });
    }
    return json::Any(json::Object{{"removed", removed > 0}});
  }
  if (subject == "tool.register" || subject == "tool.unregister" || subject == "hook.register" ||
      subject == "hook.unregister") {
    return json::Any(json::Object{});
  }
  return refuse("UNKNOWN_SUBJECT", "unknown subject: " + subject);
}

// Refuses a missing or closed chain before the agent is involved, then lets the agent take in the
// message. The reply is left to the caller as a job, so the answer need not wait for it.
Answer HostServices::perceive(const std::string& chain_id, const json::Object& message,
                              std::optional<Agent::Job>& followup) {
  auto chain = store_->GetChain(chain_id);
  if (!chain) return internal(chain.error());
  if (!*chain) return refuse("NOT_FOUND", "chain " + Quote(chain_id) + " not found");
  if ((*chain)->Status != kChainActive) {
    return refuse("FAILED_PRECONDITION", "chain " + Quote(chain_id) + " is closed");
  }
  auto job = agent_->Perceive(chain_id, message);
  if (!job) return internal(job.error());
  // The node ID is copied into the answer before the job is moved out on the next line.
  json::Object answer{{"chain_id", chain_id}, {"node_id", job->PerceptionNodeID}};
  followup = std::move(*job);
  return json::Any(std::move(answer));
}

// Takes the matching subscription IDs under the lock and sends after releasing it, so a slow
// sender does not block subscribing or the other users of the mutex. An event may therefore still
// reach a subscription removed in between.
void HostServices::Publish(const std::string& type, json::Object data) {
  std::vector<std::string> targets;
  {
    MutexLock g(mu_);
    for (const auto& [id, pattern] : subscriptions_) {
      if (PatternMatches(pattern, type)) targets.push_back(id);
    }
  }
  if (targets.empty()) return;
  json::Object event{{"type", type},
                     {"data", std::move(data)},
                     {"source", "dovrin-devhost.agent"},
                     {"event_id", NewUUID()},
                     {"timestamp", FormatRFC3339(Now())}};
  // One envelope goes out per subscription, all carrying the same event: two matching patterns
  // mean two deliveries with one event_id, by which a receiver can tell they are the same.
  for (const auto& id : targets) {
    pluginbus::Envelope e;
    e.JSONRPC = "2.0";
    e.Kind = pluginbus::kKindEvent;
    e.Method = "event.deliver";
    e.Params = json::Object{{"subscription_id", id}, {"event", event}};
    send_(e);
  }
}

// Waits on the stored flag, not on the notification alone, so a hello answered before this call
// returns true at once.
bool HostServices::WaitHello(const Context& ctx) {
  MutexLock lk(mu_);
  return WaitUntil(ctx, hello_cv_, lk, [&] {
    mu_.AssertHeld();
    return hello_done_;
  });
}

// Returns a copy, since a later hello may replace the list once the lock is released.
std::vector<std::string> HostServices::Granted() const {
  MutexLock g(mu_);
  return granted_;
}

std::vector<std::string> HostServices::Subscriptions() const {
  MutexLock g(mu_);
  std::vector<std::string> out;
  for (const auto& s : subscriptions_) out.push_back(s.first);
  return out;
}

}  // namespace dovrin::devhost
