/*
 * Runs a plugin as one end of a bus connection. ServeRW starts the read loop as a task, makes the
 * system.hello handshake, waits for the stream or its context to end and then shuts the plugin
 * down. Incoming requests are looked up in one table of subjects and run as tasks, except those
 * answered on the reading thread; cancels are routed by request ID and events by subscription ID.
 * mu_ guards the state these threads share and is released before plugin code or host calls run.
 * The work of shutdown is done once, whether an unload or the end of serving asks first.
 */
#include "pluginsdk/sdk.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>

#include "support/tasks.h"
#include "support/text.h"

namespace dovrin::pluginsdk {

using pluginbus::Envelope;

namespace {

// How long a second shutdown waits for the first: its host calls fail at
// once when the stream is gone, and take at most their own limit otherwise.
constexpr auto kShutdownWait = std::chrono::seconds(35);
// How long serving, once the bus is closed, waits for the SDK's tasks to end.
constexpr auto kTaskWait = std::chrono::seconds(5);

// JsonFields pairs a member with the JSON key it is read from; the payloads below work the same
// way.
struct LoadPayload {
  json::Object Config;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("config", &LoadPayload::Config)); }
};

// The key is new_config here, while lifecycle.load and the answer to lifecycle.config.get use
// config.
struct ConfigUpdatePayload {
  json::Object NewConfig;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("new_config", &ConfigUpdatePayload::NewConfig));
  }
};

struct ToolExecutePayload {
  std::string Name;
  json::Object Args;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &ToolExecutePayload::Name),
                           json::F("args", &ToolExecutePayload::Args));
  }
};

struct HookExecutePayload {
  std::string ID;
  HookEvent Event;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &HookExecutePayload::ID),
                           json::F("event", &HookExecutePayload::Event));
  }
};

struct TransmissionPayload {
  TransmissionTarget Target;
  UnifiedMessage Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("target", &TransmissionPayload::Target),
                           json::F("message", &TransmissionPayload::Message));
  }
};

// subscription_id is the key under which deliverEvent looks in event_handlers_.
struct EventPayload {
  std::string SubscriptionID;
  RuntimeEvent Event;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("subscription_id", &EventPayload::SubscriptionID),
                           json::F("event", &EventPayload::Event));
  }
};

// The host's answer to a tool run or a send: the plugin's own result, else a
// failed one carrying the error's text, or `missing` when there was neither.
template <class Answer>
Answer answerOf(Result<std::optional<Answer>> got, std::string_view missing) {
  // A plugin error becomes a result, so the host gets a RESPONSE and not an ERROR. For example, an
  // error "disk full" gives Success false with Error "disk full", while an empty optional gives
  // Success false with the text of `missing`.
  if (got && *got) return std::move(**got);
  Answer out;
  out.Success = false;
  out.Error = got ? std::string(missing) : got.error().message();
  return out;
}

}  // namespace

// The list is built on the first call and never destroyed, so the reference stays valid even for
// tasks still running while the process exits.
const std::vector<std::string>& DefaultCapabilities() {
  static const auto* caps = new std::vector<std::string>{
      "tool.register", "tool.unregister", "hook.register", "hook.unregister", "perception.emit",
      "perception.route", "transmission.send", "memory.episodic.recall", "memory.episodic.search",
      "memory.episodic.store", "memory.cognitive.search", "memory.cognitive.add",
      "memory.cognitive.reinforce", "memory.sensory.push", "memory.sensory.check",
      "memory.users.resolve", "memory.users.set_name", "memory.users.link_identity",
      "llm.complete", "llm.stream", "event.publish", "event.subscribe", "event.unsubscribe",
      "agent.event.subscribe", "agent.event.unsubscribe", "system.ping", "system.log",
      "chain.state.get", "chain.nodes.list", "chain.node.append", "chain.child.create",
      "secret.get", "plugin.config.update", "plugin.storage.get", "plugin.storage.put",
      "plugin.storage.delete", "plugin.storage.list", "routing.bind", "routing.resolve",
      "routing.unbind", "routing.list", "chain.close", "chain.archive", "chain.delete",
      "skill.list", "skill.get", "skill.active.list", "skill.install", "skill.delete",
      "skill.activate", "skill.deactivate", "resource.list", "resource.read"};
  return *caps;
}

// Pieces are trimmed and empty ones dropped. For "a, ,b" (5 characters) i takes the values 0, 2
// and 4: "a" is kept, the blank piece is dropped, "b" runs to the end, and i becomes 6, which
// stops the loop.
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = TrimSpace(text.substr(i, j - i));
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

// An SDK must be owned by a shared_ptr, because serving and its tasks call weak_from_this and
// shared_from_this.
std::shared_ptr<SDK> SDK::New(std::shared_ptr<Plugin> plugin) {
  return std::shared_ptr<SDK>(new SDK(std::move(plugin)));
}

// plugin must not be null: its id is asked for here. It is read through plugin_, since the
// parameter has been moved from by then.
SDK::SDK(std::shared_ptr<Plugin> plugin)
    : plugin_(std::move(plugin)),
      log_(Logger().With("component", "pluginsdk").With("plugin", plugin_->PluginID())) {}

void SDK::SetCapsWanted(std::vector<std::string> caps) {
  MutexLock g(mu_);
  caps_wanted_ = std::move(caps);
}

std::vector<std::string> SDK::CapsGranted() const {
  MutexLock g(mu_);
  return caps_granted_;
}

json::Object SDK::Config() const {
  MutexLock g(mu_);
  return cfg_;
}

void SDK::SetConfig(const json::Object& config) {
  MutexLock g(mu_);
  cfg_ = config;
  // Drops the encoded answer built from the old configuration, so that configAnswer writes a new
  // one when next asked.
  config_answer_.reset();
}

// The returned pointer keeps the connection alive for as long as the caller uses it, even if
// setConnection replaces it meanwhile.
std::shared_ptr<pluginbus::Conn> SDK::connection() const {
  ReaderLock g(conn_mu_);
  return conn_;
}

void SDK::setConnection(std::shared_ptr<pluginbus::Conn> c) {
  WriterLock g(conn_mu_);
  conn_ = std::move(c);
}

Context SDK::serviceContext() const {
  MutexLock g(mu_);
  // Before ServeRW has set a context there is nothing to cancel, so the background one serves.
  return service_ctx_ ? *service_ctx_ : Context::Background();
}

Status SDK::ServeStdio(const Context& ctx) {
  // Not owned: closing or destroying this stream leaves the process's standard descriptors open.
  return ServeRW(ctx, std::make_shared<pluginbus::FdStream>(STDIN_FILENO, STDOUT_FILENO, false));
}

Status SDK::ServeRW(const Context& ctx, std::shared_ptr<pluginbus::Stream> rw) {
  if (!rw) return Failf("nil plugin connection");
  // Requests, event handlers and perception run under this context, so they end when the caller
  // cancels ctx or when shutdown calls service_cancel_.
  auto [service_ctx, service_cancel] = WithCancel(ctx);
  {
    MutexLock g(mu_);
    rw_ = rw;
    service_ctx_ = service_ctx;
    service_cancel_ = service_cancel;
  }
  // Weak, because the SDK holds the connection and the connection holds this handler; a strong
  // pointer would keep both alive for good.
  std::weak_ptr<SDK> weak = weak_from_this();
  auto conn = std::make_shared<pluginbus::Conn>(
      "sdk-" + plugin_->PluginID(), rw, [weak](pluginbus::Conn& from, Envelope&& env) {
        if (auto self = weak.lock()) self->handleIncoming(from, std::move(env));
      });
  // Set before the handshake, so that system.hello itself already carries the plugin's id in its
  // metadata.
  conn->SetPluginID(plugin_->PluginID());
  setConnection(conn);

  // The read loop signals its end through this shared state; it may outlive
  // this call when the handshake fails on a stream nobody closes.
  struct Done {
    Mutex mu;
    std::condition_variable_any cv;
    bool ended DOVRIN_GUARDED_BY(mu) = false;
  };
  auto done = std::make_shared<Done>();
  // The loop has to be running before hello, which waits for an answer that only this loop can
  // read.
  tasks_.Go([conn, done, sctx = service_ctx] {
    conn->ReadLoop(sctx);
    {
      MutexLock g(done->mu);
      done->ended = true;
    }
    done->cv.notify_all();
  });

  if (auto st = hello(service_ctx); !st) {
    conn->Close();
    // An unload answered while the handshake waited closed the connection,
    // and with it the handshake: its shutdown finishes before the end.
    if (stopped_.load()) shutdown(Context::Background());
    service_cancel();
    // The process ends next: what was queued (a CANCEL for the hello, an
    // answer) reaches the host first.
    (void)conn->WaitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(
        pluginbus::kLinger + std::chrono::seconds(1)));
    return st;
  }

  {
    MutexLock lk(done->mu);
    // Ends when the read loop ends or when ctx does. The flag is tested under the mutex, so a loop
    // that ended before this wait began is noticed too.
    WaitUntil(ctx, done->cv, lk, [&] {
      done->mu.AssertHeld();
      return done->ended;
    });
  }
  // ctx may be canceled already, and the host calls made while shutting down would fail under it.
  shutdown(Context::Background());
  // shutdown normally did this already; it matters when shutdown only waited for another caller
  // and that wait ran out.
  service_cancel();
  // Requests and deliveries were canceled with the service context and the
  // bus is closed: what still runs ends soon, and the workers are joined. One
  // stuck past the wait is let go.
  tasks_.Close(std::chrono::steady_clock::now() + kTaskWait);
  return Ok();
}

// A list from SetCapsWanted wins over DOVRIN_PLUGIN_CAPS, and that over the defaults. The variable
// counts as set as soon as it is not empty: "," gives an empty list, not the defaults.
std::vector<std::string> SDK::resolveCapsWanted() const {
  {
    MutexLock g(mu_);
    if (!caps_wanted_.empty()) return caps_wanted_;
  }
  const char* env = std::getenv("DOVRIN_PLUGIN_CAPS");
  if (env != nullptr && *env != '\0') return splitCSV(env);
  return DefaultCapabilities();
}

Status SDK::hello(const Context& ctx) {
  // Declared before the pending call and so destroyed after it, since a PendingCall must not
  // outlive its connection.
  auto conn = connection();
  if (!conn) return Fail(pluginbus::kClosed);
  HelloRequest req;
  req.PluginID = plugin_->PluginID();
  req.Name = plugin_->PluginID();
  req.ProtocolVersion = 1;
  req.CapsWanted = resolveCapsWanted();
  // The grant is stored as the answer is read, before any frame behind it:
  // a request the host sends right after its answer is served with it.
  std::weak_ptr<SDK> weak = weak_from_this();
  auto call = conn->Start(ctx, "system.hello", json::Any::Of(req), hello_timeout_, nullptr,
                          [weak](const Envelope& answer) {
                            if (auto self = weak.lock()) (void)self->grant(answer);
                          });
  if (!call) return Fail(Wrap(call.error(), "system.hello"));
  auto answer = conn->Await(**call);
  if (!answer) return Fail(Wrap(answer.error(), "system.hello"));
  return grant(*answer);  // (again: the hook's outcome is not the caller's to see)
}

// Runs twice for the same answer, first in the hook on the reading thread and then from hello.
// Both runs assign the same values, so the second changes nothing but lets hello report a decoding
// error.
Status SDK::grant(const Envelope& answer) {
  if (answer.Kind != pluginbus::kKindResponse) return Ok();  // an ERROR fails the call itself
  HelloResponse resp;
  if (auto st = decodePayload(answer.Result, resp); !st) {
    return Fail(Wrap(st.error(), "decode hello"));
  }
  if (auto conn = connection()) conn->SetCapsGranted(resp.CapsGranted);
  MutexLock g(mu_);
  caps_granted_ = resp.CapsGranted;
  return Ok();
}

void SDK::shutdown(const Context& ctx) {
  // The exchange picks exactly one caller to do the work below; the others wait for it and then
  // return.
  if (stopped_.exchange(true)) {
    // Another caller is shutting down (an unload answered just before the
    // host closed the stream): wait for it, as long as its host calls may take.
    MutexLock lk(shutdown_mu_);
    shutdown_cv_.wait_for(lk.native(), kShutdownWait, [&] {
      shutdown_mu_.AssertHeld();
      return shutdown_done_;
    });
    return;
  }
  // Unregistering needs the host, so it comes before the connection is closed. Failures are
  // ignored, because the rest of the shutdown must run even when the host has gone.
  if (auto ids = registeredHookIDs(); !ids.empty()) (void)UnregisterHooks(ctx, ids);
  if (auto names = registeredToolNames(); !names.empty()) (void)UnregisterTools(ctx, names);
  std::vector<CancelFunc> cancels;
  CancelFunc service_cancel;
  std::shared_ptr<pluginbus::Stream> rw;
  {
    MutexLock g(mu_);
    // The functions are moved out and called once mu_ is released. After an unload this includes
    // the unload request itself, whose answer has been sent by then; its own erase in
    // handleRequest then finds nothing.
    for (auto& [id, c] : running_) cancels.push_back(std::move(c));
    running_.clear();
    service_cancel = service_cancel_;
    rw = rw_;
  }
  for (auto& c : cancels) c();
  // Perception stops before OnUnload, while the plugin is still loaded.
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin_.get())) (void)pt->StopPerception(ctx);
  (void)plugin_->OnUnload(ctx);
  // Comes after OnUnload, so work running under the service context is not canceled until the
  // plugin has had its turn.
  if (service_cancel) service_cancel();
  if (auto conn = connection()) conn->Close();
  if (rw) rw->Close();
  {
    MutexLock g(shutdown_mu_);
    // Set under the mutex, so a waiter cannot test the flag and then miss the notification.
    shutdown_done_ = true;
  }
  shutdown_cv_.notify_all();
}

// ---- incoming ----

void SDK::handleIncoming(pluginbus::Conn& from, Envelope&& env) {
  if (env.Kind == pluginbus::kKindRequest) {
    // A subject that waits for nothing is answered where it was read, on
    // the connection it came in on, without a thread hop.
    if (const HostSubject* s = hostSubject(env.Method); s != nullptr && s->answer_on_loop) {
      (this->*(s->answer_on_loop))(from, env);
      return;
    }
    auto self = shared_from_this();
    // A handler may call the host and wait for the answer, which only the reading thread can
    // deliver, so it must not run on that thread. self keeps the SDK alive until the task ends.
    tasks_.Go([self, env = std::move(env)]() mutable { self->handleRequest(std::move(env)); });
    return;
  }
  if (env.Kind == pluginbus::kKindCancel) {
    CancelFunc cancel;
    {
      MutexLock g(mu_);
      auto it = running_.find(env.ID);
      // Copied and called after mu_ is released. A CANCEL for a request that is no longer running
      // finds nothing and is ignored.
      if (it != running_.end()) cancel = it->second;
    }
    if (cancel) cancel();
    return;
  }
  if (env.Kind == pluginbus::kKindEvent) deliverEvent(env);
}

void SDK::handleRequest(Envelope env) {
  // Requests are served as they come, while the handshake waits too; calls
  // a handler makes before the grant simply carry none.
  auto [ctx, cancel] = WithCancel(serviceContext());
  {
    MutexLock g(mu_);
    // Makes the request reachable for a CANCEL with the same ID and for shutdown, which cancels
    // whatever is in this map.
    running_[env.ID] = cancel;
  }
  Result<json::Any> result = dispatchRequest(ctx, env);
  auto conn = connection();
  if (conn) {
    if (result) {
      (void)conn->Send(pluginbus::NewResponse(env.ID, std::move(*result)));
    } else {
      (void)conn->Send(pluginbus::NewErrorAnswer(env.ID, result.error().message()));
    }
  }
  // The answer has to be sent before this, because shutdown closes the connection it travels on.
  // Other requests leave the plugin running.
  if (result && env.Method == "lifecycle.unload") shutdown(Context::Background());
  cancel();
  MutexLock g(mu_);
  running_.erase(env.ID);
}

// The first member of an entry serves the subject on a task; the second answers it on the reading
// thread, and handleIncoming tries it first. A subject answered on the reading thread must not
// wait for the host. An unknown method gives null.
const SDK::HostSubject* SDK::hostSubject(std::string_view method) {
  static const auto* table = new std::map<std::string_view, HostSubject>{
      {"lifecycle.load", {&SDK::load}},
      {"lifecycle.unload", {&SDK::unload}},
      {"lifecycle.config.get", {nullptr, &SDK::answerConfig}},
      {"lifecycle.config.update", {&SDK::configUpdate}},
      {"tool.execute", {&SDK::executeTool}},
      {"hook.execute", {&SDK::executeHook}},
      {"transmission.send", {&SDK::transmit}},
  };
  auto it = table->find(method);
  return it == table->end() ? nullptr : &it->second;
}

Result<json::Any> SDK::dispatchRequest(const Context& ctx, Envelope& env) {
  const HostSubject* s = hostSubject(env.Method);
  // An entry may have only the reading-thread member, as lifecycle.config.get does; the second
  // test keeps its null serve pointer from being called.
  if (s == nullptr || s->serve == nullptr) return Failf("unknown subject: {}", env.Method);
  return (this->*(s->serve))(ctx, env);
}

// Only supplies the empty answer. The unloading itself is done by handleRequest once this answer
// has been sent.
Result<json::Any> SDK::unload(const Context&, Envelope&) { return json::Any(json::Object{}); }

void SDK::answerConfig(pluginbus::Conn& on, const Envelope& env) {
  (void)on.SendResult(env.ID, *configAnswer());
}

// Returns the encoded answer, built on first use and kept until SetConfig drops it. A stored
// configuration {"a":1} gives {"config":{"a":1}}. A caller's shared pointer keeps its text alive
// when the cache is dropped meanwhile.
std::shared_ptr<const std::string> SDK::configAnswer() {
  MutexLock g(mu_);
  if (!config_answer_) {
    // {"config": cfg_}, written from the stored configuration itself: a
    // large one is not copied into a wrapping object first.
    std::string text;
    json::Writer w(text);
    w.Raw(R"({"config":)");
    w.GenericObject(cfg_);
    w.Raw("}");
    config_answer_ = std::make_shared<const std::string>(std::move(text));
  }
  return config_answer_;
}

Result<json::Any> SDK::load(const Context& ctx, Envelope& env) {
  LoadPayload p;
  if (auto st = decodePayload(std::move(env.Params), p); !st) return Fail(st.error());
  // Stored before OnLoad, so a plugin that asks the SDK for its configuration while loading gets
  // the new one.
  SetConfig(p.Config);
  if (auto st = plugin_->OnLoad(ctx, p.Config); !st) return Fail(st.error());
  // Holds a key only for what the plugin implements: a plugin with tools alone answers with
  // "tools" and neither "hooks" nor "platform_name".
  std::map<std::string, json::Any> answer;
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    auto tools = tp->GetTools();
    answer["tools"] = json::Any::Of(tools);
    if (auto st = RegisterTools(ctx, tools); !st) return Fail(st.error());
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    auto hooks = hp->GetHooks();
    answer["hooks"] = json::Any::Of(hooks);
    if (auto st = RegisterHooks(ctx, hooks); !st) return Fail(st.error());
  }
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin_.get())) {
    answer["platform_name"] = json::Any::Of(pt->PlatformName());
    startPerception(ctx);
  }
  return json::Any::Of(answer);
}

void SDK::startPerception(const Context& request_ctx) {
  Context ctx = request_ctx;
  {
    MutexLock g(mu_);
    // The request's context is canceled as soon as handleRequest has answered the load, which
    // would stop perception at once; the service context lasts as long as serving does.
    if (service_ctx_) ctx = *service_ctx_;
  }
  auto self = shared_from_this();
  // Runs as a task of its own, so the answer to lifecycle.load does not wait for StartPerception
  // to return.
  tasks_.Go([self, ctx] {
    auto* pt = dynamic_cast<PTPlugin*>(self->plugin_.get());
    // The plugin may keep the emit function, and the SDK owns the plugin, so the function holds
    // the SDK weakly. Messages emitted after the SDK is gone are dropped.
    std::weak_ptr<SDK> weak = self;
    auto st = pt->StartPerception(ctx, [weak, ctx](const json::Object& message) {
      auto s = weak.lock();
      if (!s) return;
      if (auto e = s->EmitPerception(ctx, json::Any(message)); !e) {
        s->log_.Warn("pluginsdk.emit_failed", {{"err", e.error().message()}});
      }
    });
    // An error after the context has ended is the expected result of stopping and is not logged.
    if (!st && !ctx.Done()) self->log_.Warn("pluginsdk.perception_failed", {{"err", st.error().message()}});
  });
}

Result<json::Any> SDK::configUpdate(const Context& ctx, Envelope& env) {
  ConfigUpdatePayload p;
  if (auto st = decodePayload(std::move(env.Params), p); !st) return Fail(st.error());
  SetConfig(p.NewConfig);
  Status st = Ok();
  // A plugin without Configurable gets the new configuration through OnLoad, which can therefore
  // run more than once in a plugin's life.
  if (auto* c = dynamic_cast<Configurable*>(plugin_.get())) {
    st = c->OnConfigUpdate(ctx, p.NewConfig);
  } else {
    st = plugin_->OnLoad(ctx, p.NewConfig);
  }
  if (!st) return Fail(st.error());
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    // The old names go first, so that tools the new configuration no longer offers disappear. With
    // a and b registered and b and c offered now, a and b are unregistered, then b and c
    // registered.
    if (auto names = registeredToolNames(); !names.empty()) (void)UnregisterTools(ctx, names);
    auto tools = tp->GetTools();
    if (!tools.empty()) {
      if (auto r = RegisterTools(ctx, tools); !r) return Fail(r.error());
    }
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    if (auto ids = registeredHookIDs(); !ids.empty()) (void)UnregisterHooks(ctx, ids);
    auto hooks = hp->GetHooks();
    // An empty list makes no host call: the old hooks are gone and there is nothing to add.
    if (!hooks.empty()) {
      if (auto r = RegisterHooks(ctx, hooks); !r) return Fail(r.error());
    }
  }
  return json::Any(json::Object{{"accepted", true}});
}

Result<json::Any> SDK::executeTool(const Context& ctx, Envelope& env) {
  auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get());
  if (tp == nullptr) return Failf("plugin does not implement tools");
  ToolExecutePayload p;
  if (auto st = decodePayload(env.Params, p); !st) return Fail(st.error());
  // An error from Execute still gives a RESPONSE, through answerOf. Only a plugin without tools or
  // params that do not decode give an ERROR.
  return json::Any::Of(answerOf(tp->Execute(ctx, p.Name, p.Args), "nil tool result"));
}

Result<json::Any> SDK::executeHook(const Context& ctx, Envelope& env) {
  auto* hp = dynamic_cast<HookPlugin*>(plugin_.get());
  if (hp == nullptr) return Failf("plugin does not implement hooks");
  HookExecutePayload p;
  if (auto st = decodePayload(env.Params, p); !st) return Fail(st.error());
  auto d = hp->ExecuteHook(ctx, p.ID, p.Event);
  // Unlike a tool run, a failed hook is answered with an ERROR.
  if (!d) return Fail(d.error());
  // A hook that leaves its decision blank lets the event through.
  if (d->Decision.empty()) d->Decision = "allow";
  return json::Any::Of(*d);
}

Result<json::Any> SDK::transmit(const Context& ctx, Envelope& env) {
  auto* pt = dynamic_cast<PTPlugin*>(plugin_.get());
  if (pt == nullptr) return Failf("plugin does not implement PT send");
  TransmissionPayload p;
  if (auto st = decodePayload(env.Params, p); !st) return Fail(st.error());
  // As in executeTool, a failed send is a result with Success false and not an ERROR.
  return json::Any::Of(answerOf(pt->SendMessage(ctx, p.Target, p.Message), "nil send result"));
}

// Runs on the reading thread, so it only queues the event and leaves the handler to a task. The
// draining flag allows one task per subscription, which keeps events in order: if three arrive
// quickly, the first starts the task and the other two just join the queue.
void SDK::deliverEvent(const Envelope& env) {
  if (env.Method != "event.deliver") return;
  EventPayload p;
  if (auto st = decodePayload(env.Params, p); !st) {
    // An event has no answer, so a payload that does not decode can only be logged.
    log_.Warn("pluginsdk.event_decode_failed", {{"err", st.error().message()}});
    return;
  }
  bool start = false;
  {
    MutexLock g(mu_);
    auto it = event_handlers_.find(p.SubscriptionID);
    // No handler is registered under this ID, for example after unsubscribing, so the event is
    // dropped.
    if (it == event_handlers_.end()) return;
    it->second->queue.push_back(std::move(p.Event));
    if (!it->second->draining) {
      it->second->draining = true;
      start = true;
    }
  }
  if (start) {
    auto self = shared_from_this();
    tasks_.Go([self, id = p.SubscriptionID] { self->drainSubscription(id); });
  }
}

void SDK::drainSubscription(const std::string& id) {
  Context ctx = serviceContext();
  for (;;) {
    std::shared_ptr<Subscription> sub;
    std::vector<RuntimeEvent> batch;
    {
      MutexLock g(mu_);
      auto it = event_handlers_.find(id);
      // The subscription is looked up again for each batch, so removing it ends the task. Events
      // in a batch already taken are still handed over.
      if (it == event_handlers_.end()) return;
      sub = it->second;
      if (sub->queue.empty()) {
        // Cleared under the same lock that found the queue empty. An event arriving later sees
        // false and starts a new task, so none is left behind in the queue.
        sub->draining = false;
        return;
      }
      batch.swap(sub->queue);
    }
    // Runs without mu_, so a handler may call back into the SDK; sub keeps the handler alive if
    // the subscription is removed meanwhile.
    for (const auto& ev : batch) sub->handler(ctx, ev);
  }
}

// ---- bookkeeping ----

void SDK::setRegisteredToolNames(const std::vector<ToolDef>& tools) {
  MutexLock g(mu_);
  // The new list replaces the old one, whereas addRegisteredHookIDs adds to what is there. Tools
  // without a name are not recorded.
  tool_names_.clear();
  for (const auto& t : tools) {
    if (!t.Name.empty()) tool_names_.push_back(t.Name);
  }
}

void SDK::clearRegisteredToolNames(const std::vector<std::string>& names) {
  MutexLock g(mu_);
  // Names that are not registered are ignored, and duplicates are all removed.
  std::erase_if(tool_names_, [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  });
}

void SDK::addRegisteredHookIDs(const std::vector<HookDefinition>& hooks) {
  MutexLock g(mu_);
  for (const auto& h : hooks) {
    if (h.ID.empty()) continue;
    // With h1 recorded, adding h1 and h2 leaves h1 and h2, so a hook registered again is
    // unregistered once.
    if (std::find(hook_ids_.begin(), hook_ids_.end(), h.ID) == hook_ids_.end()) {
      hook_ids_.push_back(h.ID);
    }
  }
}

void SDK::clearRegisteredHookIDs(const std::vector<std::string>& ids) {
  MutexLock g(mu_);
  std::erase_if(hook_ids_, [&](const std::string& n) {
    return std::find(ids.begin(), ids.end(), n) != ids.end();
  });
}

// Returns a copy, so the caller can pass the names to UnregisterTools without holding mu_.
std::vector<std::string> SDK::registeredToolNames() const {
  MutexLock g(mu_);
  return tool_names_;
}

std::vector<std::string> SDK::registeredHookIDs() const {
  MutexLock g(mu_);
  return hook_ids_;
}

}  // namespace dovrin::pluginsdk
