// Host requests to a plugin with tools and hooks: the answers, cancellation,
// and the registrations a load, an update and an unload make.
#include <gtest/gtest.h>

#include "pluginbus/framing.h"
#include "served.h"

namespace dovrin::pluginsdk::testing {
namespace {

// A plugin with tools and hooks whose behaviour the tests choose per name.
class ToolHookPlugin : public BasePlugin,
                       public Configurable,
                       public ToolPlugin,
                       public HookPlugin {
 public:
  using ToolAnswer = Result<std::optional<ToolResult>>;

  ToolHookPlugin() : BasePlugin("th") {}

  // Counts the attempt before it looks at the config, so a refused load counts too. Only the
  // presence of the "refuse" key matters, not its value. Its error text comes back to the host as
  // "INTERNAL: refused".
  Status OnLoad(const Context& ctx, const json::Object& config) override {
    loads.fetch_add(1);
    if (config.contains("refuse")) return Fail(Error("refused"));
    return BasePlugin::OnLoad(ctx, config);
  }
  // Stores the new config without going through OnLoad, so `loads` stays at 1 while `updates` goes
  // up; the registrations test relies on telling the two apart.
  Status OnConfigUpdate(const Context&, const json::Object& config) override {
    updates.fetch_add(1);
    SetConfig(config);
    return Ok();
  }
  Status OnUnload(const Context&) override {
    unloads.fetch_add(1);
    return Ok();
  }

  // Picks the behaviour from the name alone and never looks at tools_, so a test can run these
  // names without offering them first. An answer takes one of three shapes: an error, no result at
  // all, or a ToolResult that carries its own success flag.
  ToolAnswer Execute(const Context& ctx, const std::string& name,
                     const json::Object& args) override {
    auto result = [](bool ok, std::string output, std::string error) {
      ToolResult r;
      r.Success = ok;
      r.Output = std::move(output);
      r.Error = std::move(error);
      return r;
    };
    if (name == "fail") return Fail(Error("disk full"));
    if (name == "fail-partial") return result(false, "partial", "disk full");
    if (name == "fail-own-text") return result(false, "", "own text");
    // This is a successful Result holding an empty optional, not a Fail. The runtime still has to
    // answer the host, and the table expects "nil tool result" with success false.
    if (name == "nothing") return std::nullopt;
    // The arguments are encoded again rather than copied, so keys come out in name order:
    // {"path":"a.go","n":2} gives {"n":2,"path":"a.go"}. That text is then a string inside the
    // answer, hence the escaped quotes in the expected value.
    if (name == "echo") return result(true, json::Encode(json::Value(args)), "");
    if (name == "block") {
      // Tells the test that the tool is running, so that the cancel can't arrive before there is
      // something to cancel. A promise can be set only once: a second "block" call on the same
      // plugin would throw.
      started.set_value();
      // Ends when the request is cancelled; the limit only keeps a broken
      // runtime from hanging the test.
      bool slept = SleepFor(ctx, 10s);
      // ctx.Err() is dereferenced only when the sleep was cut short, which is when the context has
      // an error to give. A full sleep gives "not cancelled", which fails the test's comparison.
      return Fail(slept ? Error("not cancelled") : *ctx.Err());
    }
    return Fail(Error("unknown tool " + name));
  }
  // Returns a copy made under the lock, because the runtime serves on another thread than the one
  // a test calls Offer from.
  std::vector<ToolDef> GetTools() override {
    std::lock_guard g(mu_);
    return tools_;
  }

  // Three behaviours by id: "broken" fails before the event is read, so its request can leave the
  // event out; "silent" leaves the decision unset, which the host is expected to see as "allow";
  // other ids deny, with a reason such as "h1 on pre" that shows both id and event arrived.
  Result<HookDecision> ExecuteHook(const Context&, const std::string& id,
                                   const HookEvent& event) override {
    if (id == "broken") return Fail(Error("hook failed"));
    if (id == "silent") return HookDecision{};
    HookDecision d;
    d.Decision = "deny";
    d.Reason = id + " on " + event.Name;
    return d;
  }
  std::vector<HookDefinition> GetHooks() override {
    std::lock_guard g(mu_);
    return hooks_;
  }

  // Changes only what the getters return; the host learns of it at the next load or update. The
  // getters lock separately, so call this while no load or update is running, or the runtime could
  // pair old tools with new hooks.
  void Offer(std::vector<ToolDef> tools, std::vector<HookDefinition> hooks) {
    std::lock_guard g(mu_);
    tools_ = std::move(tools);
    hooks_ = std::move(hooks);
  }

  // Atomic because the callbacks count on the runtime's side while the test thread reads.
  std::atomic<int> loads{0}, updates{0}, unloads{0};
  std::promise<void> started;

 private:
  // Guards tools_ and hooks_.
  std::mutex mu_;
  std::vector<ToolDef> tools_;
  std::vector<HookDefinition> hooks_;
};

// The runtime's answer to the host's request `id`. Calls the runtime makes in
// the meantime are recorded and answered: with success, or with an error
// for the subject `refuse`.
struct Answer {
  std::string kind;
  std::string text;  // the result as JSON, or the error's code and message
};

// Plays the host until the answer arrives. A load or update depends on the replies to its own
// register calls, so these must be answered here before the awaited answer can come. New calls are
// appended to `calls`, which the caller clears between uses.
Answer Await(BusPeer& host, const std::string& id, std::vector<std::string>* calls = nullptr,
             const std::string& refuse = "") {
  for (;;) {
    Envelope e = host.Next();
    // An envelope without a kind ends the wait with an empty Answer, so the caller's comparison
    // fails instead of the loop going on.
    if (e.Kind.empty()) return {};
    if (e.Kind == pluginbus::kKindRequest) {
      // Recorded before the reply is chosen, so a refused call is in the list as well.
      if (calls) calls->push_back(e.Method + " " + json::Encode(e.Params));
      if (e.Method == refuse) {
        host.RespondError(e, "CONFLICT", "taken");
      } else {
        host.Respond(e, json::Object{});
      }
      continue;
    }
    // Another id is reported as a failure but its answer is still returned, so use this with one
    // request outstanding at a time.
    EXPECT_EQ(e.ID, id);
    if (e.Kind == pluginbus::kKindError) {
      EXPECT_FALSE(e.Error->Retryable);
      return {e.Kind, e.Error->Code + ": " + e.Error->Message};
    }
    // Encoding a received result writes its keys in name order, whatever order the runtime sent.
    // Expected texts must therefore be sorted: "error", "output", "success".
    return {e.Kind, json::Encode(e.Result)};
  }
}

TEST(Requests, AnswersTable) {
  struct Case {
    std::string method;
    std::string params;
    std::string kind;
    std::string want;
  } cases[] = {
      // A tool's failure is an answer, not an error.
      {"tool.execute", R"({"name":"fail"})", "RESPONSE",
       R"({"error":"disk full","success":false})"},
      {"tool.execute", R"({"name":"fail-partial"})", "RESPONSE",
       R"({"error":"disk full","output":"partial","success":false})"},
      {"tool.execute", R"({"name":"fail-own-text"})", "RESPONSE",
       R"({"error":"own text","success":false})"},
      {"tool.execute", R"({"name":"nothing"})", "RESPONSE",
       R"({"error":"nil tool result","success":false})"},
      {"tool.execute", R"({"name":"echo","args":{"path":"a.go","n":2}})", "RESPONSE",
       R"({"output":"{\"n\":2,\"path\":\"a.go\"}","success":true})"},
      {"tool.execute", R"({"name":"echo"})", "RESPONSE", R"({"output":"{}","success":true})"},
      {"tool.execute", R"({"name":"echo","args":"x"})", "ERROR",
       "INTERNAL: json: cannot unmarshal string into field args of type map"},
      {"hook.execute", R"({"id":"silent","event":{"name":"pre"}})", "RESPONSE",
       R"({"decision":"allow"})"},
      {"hook.execute", R"({"id":"h1","event":{"name":"pre"}})", "RESPONSE",
       R"({"decision":"deny","reason":"h1 on pre"})"},
      {"hook.execute", R"({"id":"broken"})", "ERROR", "INTERNAL: hook failed"},
      {"transmission.send", R"({})", "ERROR", "INTERNAL: plugin does not implement PT send"},
      {"lifecycle.config.get", "null", "RESPONSE", R"({"config":{}})"},
      {"chain.close", "null", "ERROR", "INTERNAL: unknown subject: chain.close"},
  };
  // One runtime answers all the cases in turn and none of them loads a config, which is why
  // lifecycle.config.get is expected to give an empty one.
  Served s(std::make_shared<ToolHookPlugin>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    std::string id = s.host.Request(c.method, J(c.params));
    Answer a = Await(s.host, id);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.text, c.want);
  }
}

// The configuration's answer is kept encoded and sent as it is: byte for
// byte what the record writer makes of the same response, whatever the id and
// the configuration (escapes, <>&, non-ASCII, numbers, nesting, size).
TEST(Requests, TheConfigurationsAnswerIsTheWritersBytes) {
  Served s(std::make_shared<ToolHookPlugin>());
  const std::string configs[] = {
      R"({})",
      R"({"socket_path":"/tmp/a b/\u00e9.sock","n":2.5,"i":7,"b":true,"z":null})",
      R"({"html":"<b>&amp;</b>","ctl":"\u0001\n\t\"\\","emoji":"\ud83d\ude00"})",
      R"({"z":{"y":[1,{"x":-1.5}],"a":1e21},"A":0.000001,"B":1e-7})",
      R"({"big":")" + std::string(200000, 'x') + R"("})",
  };
  const std::string ids[] = {"g1", "q\"<&>\xc3\xa9", std::string(3000, 'i')};
  int n = 0;
  for (const auto& cfg : configs) {
    SCOPED_TRACE(cfg.substr(0, 60));
    std::string load = s.host.Request("lifecycle.load", json::Object{{"config", J(cfg)}});
    // The load must be answered before the config is asked for, or the answer could still hold the
    // previous round's configuration.
    ASSERT_TRUE(s.host.WaitAnswer(load));
    ++n;
    for (const auto& base : ids) {
      // The round number keeps ids distinct across configs: "g1" becomes "g11" in the first round
      // and "g12" in the second, so AnswerBody can't pick up an earlier answer.
      const std::string id = base + std::to_string(n);  // each answer's own
      Envelope get = pluginbus::NewRequest("lifecycle.config.get", json::Any());
      // Replaces the generated id, which has nothing to escape, with one that exercises the
      // writer's escaping or its length.
      get.ID = id;
      ASSERT_TRUE(s.host.Send(get));
      auto body = s.host.AnswerBody(id);
      ASSERT_TRUE(body);
      // Built from the parsed config, not from the text in the table, since the writer may spell
      // the same value differently, for instance an escaped character or the order of keys.
      auto want = pluginbus::EncodeFrame(
          pluginbus::NewResponse(id, json::Any(json::Object{{"config", J(cfg)}})));
      ASSERT_TRUE(want);
      // EncodeFrame puts the 4-byte length prefix first; the body starts after it.
      EXPECT_EQ(*body, want->substr(4));
    }
  }
}

TEST(Requests, FailedLoads) {
  struct Case {
    std::string name;
    std::string config;
    std::string refuse;
    // What the host sees up to the load's answer, the refused call included. Tools go first, so
    // refused tools mean no hook.register follows.
    std::vector<std::string> calls;
    std::string want;
  } cases[] = {
      {"the plugin refuses", R"({"refuse":true})", "", {}, "INTERNAL: refused"},
      {"the host refuses the tools",
       "{}",
       "tool.register",
       {R"(tool.register {"tools":[{"description":"A","name":"a"}]})"},
       "INTERNAL: register tools: CONFLICT: taken"},
      {"the host refuses the hooks",
       "{}",
       "hook.register",
       {R"(tool.register {"tools":[{"description":"A","name":"a"}]})",
        R"(hook.register {"hooks":[{"id":"h1","tool_name":"a","type":"pre"}]})"},
       "INTERNAL: register hooks: CONFLICT: taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plugin and runtime for each case, so that registrations from one can't show up in
    // the next.
    auto plugin = std::make_shared<ToolHookPlugin>();
    plugin->Offer({Tool("a", "A")}, {Hook("h1", "pre", "a")});
    Served s(plugin);
    std::vector<std::string> calls;
    std::string id = s.host.Request("lifecycle.load", json::Object{{"config", J(c.config)}});
    Answer a = Await(s.host, id, &calls, c.refuse);
    EXPECT_EQ(a.kind, "ERROR");
    EXPECT_EQ(a.text, c.want);
    EXPECT_EQ(calls, c.calls);
    // Hooks are the last thing a load registers, so none of these failures may leave a hook
    // recorded.
    EXPECT_TRUE(s.sdk->registeredHookIDs().empty());
  }
}

TEST(Requests, CancelReachesARunningToolWhichIsStillAnswered) {
  auto plugin = std::make_shared<ToolHookPlugin>();
  Served s(plugin);
  std::string id = s.host.Request("tool.execute", json::Object{{"name", "block"}});
  // Waits until the tool is inside Execute; a cancel sent earlier might not test a running tool.
  ASSERT_EQ(plugin->started.get_future().wait_for(10s), std::future_status::ready);
  s.host.Send(pluginbus::NewCancel(id));
  Answer a = Await(s.host, id);
  // A cancelled tool is treated like a failed one: the context's error becomes the text of an
  // ordinary response with success false.
  EXPECT_EQ(a.kind, "RESPONSE");
  EXPECT_EQ(a.text, R"({"error":"context canceled","success":false})");
}

TEST(Requests, LoadUpdateAndUnloadKeepTheHostsRegistrationsInStep) {
  auto plugin = std::make_shared<ToolHookPlugin>();
  plugin->Offer({Tool("a", "A"), Tool("b", "B")}, {Hook("h1", "pre", "a")});
  Served s(plugin);

  std::vector<std::string> calls;
  std::string id =
      s.host.Request("lifecycle.load", json::Object{{"config", json::Object{{"k", "v"}}}});
  Answer load = Await(s.host, id, &calls);
  EXPECT_EQ(load.kind, "RESPONSE");
  EXPECT_EQ(load.text,
            R"({"hooks":[{"id":"h1","tool_name":"a","type":"pre"}],)"
            R"("tools":[{"description":"A","name":"a"},{"description":"B","name":"b"}]})");
  EXPECT_EQ(
      calls,
      (std::vector<std::string>{
          R"(tool.register {"tools":[{"description":"A","name":"a"},{"description":"B","name":"b"}]})",
          R"(hook.register {"hooks":[{"id":"h1","tool_name":"a","type":"pre"}]})"}));
  EXPECT_EQ(plugin->loads.load(), 1);
  EXPECT_EQ(s.sdk->registeredToolNames(), (std::vector<std::string>{"a", "b"}));

  // An update unregisters what is registered, then registers what is offered now.
  plugin->Offer({Tool("c", "C")}, {Hook("h2", "post", "c")});
  calls.clear();
  id = s.host.Request("lifecycle.config.update",
                      json::Object{{"new_config", json::Object{{"k", "w"}}}});
  Answer update = Await(s.host, id, &calls);
  EXPECT_EQ(update.text, R"({"accepted":true})");
  // The order matters: tools are swapped completely before hooks are touched, and each old set is
  // withdrawn before the new one is registered.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       R"(tool.unregister {"names":["a","b"]})",
                       R"(tool.register {"tools":[{"description":"C","name":"c"}]})",
                       R"(hook.unregister {"ids":["h1"]})",
                       R"(hook.register {"hooks":[{"id":"h2","tool_name":"c","type":"post"}]})"}));
  EXPECT_EQ(plugin->updates.load(), 1);
  EXPECT_EQ(plugin->loads.load(), 1);
  EXPECT_EQ(s.sdk->registeredToolNames(), std::vector<std::string>{"c"});
  EXPECT_EQ(s.sdk->registeredHookIDs(), std::vector<std::string>{"h2"});
  id = s.host.Request("lifecycle.config.get", json::Any());
  EXPECT_EQ(Await(s.host, id).text, R"({"config":{"k":"w"}})");

  // The unload is answered first; then the runtime withdraws hooks and tools
  // and unloads the plugin, once (not again when serving ends).
  calls.clear();
  id = s.host.Request("lifecycle.unload", json::Any());
  EXPECT_EQ(Await(s.host, id).text, "{}");
  // Await returned at the unload's answer, so the two withdrawals that follow it have to be taken
  // and answered by hand. Hooks go before tools, the reverse of loading.
  for (int i = 0; i < 2; ++i) {
    Envelope e = s.host.Next();
    calls.push_back(e.Method + " " + json::Encode(e.Params));
    s.host.Respond(e, json::Object{});
  }
  EXPECT_EQ(calls, (std::vector<std::string>{R"(hook.unregister {"ids":["h2"]})",
                                             R"(tool.unregister {"names":["c"]})"}));
  // The runtime closed its stream when it shut down.
  EXPECT_TRUE(s.host.WaitEOF());
  EXPECT_TRUE(s.Stop());
  // Read after Stop(), so that a second unload made as serving ends would show up as 2.
  EXPECT_EQ(plugin->unloads.load(), 1);
}

}  // namespace
}  // namespace dovrin::pluginsdk::testing
