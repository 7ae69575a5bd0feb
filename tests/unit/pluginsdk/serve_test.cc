// Serving and the handshake: the wanted capabilities, the hello's time limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "served.h"

namespace dovrin::pluginsdk::testing {
namespace {

// A missing member (null) reads as an empty list, just like an empty array. A test that must tell
// the two apart has to check the member count as well.
std::vector<std::string> Strings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const auto& x : v->as_array()) out.emplace_back(x.as_string().c_str());
  return out;
}

// Sets or unsets one environment variable for a scope.
class EnvVar {
 public:
  // No value unsets the variable, while an empty string sets it to empty. The capability cases
  // depend on that difference.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer getenv gave.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Unsets the variable if it did not exist before, so that later tests do not find an empty one
  // instead.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The capabilities a runtime asks for when nothing narrows them, in order.
// clang-format off
const std::vector<std::string> kAllCaps = {
    "tool.register", "tool.unregister", "hook.register", "hook.unregister", "perception.emit",
    "perception.route", "transmission.send", "memory.episodic.recall", "memory.episodic.search",
    "memory.episodic.store", "memory.cognitive.search", "memory.cognitive.add",
    "memory.cognitive.reinforce", "memory.sensory.push", "memory.sensory.check",
    "memory.users.resolve", "memory.users.set_name", "memory.users.link_identity", "llm.complete",
    "llm.stream", "event.publish", "event.subscribe", "event.unsubscribe", "agent.event.subscribe",
    "agent.event.unsubscribe", "system.ping", "system.log", "chain.state.get", "chain.nodes.list",
    "chain.node.append", "chain.child.create", "secret.get", "plugin.config.update",
    "plugin.storage.get", "plugin.storage.put", "plugin.storage.delete", "plugin.storage.list",
    "routing.bind", "routing.resolve", "routing.unbind", "routing.list", "chain.close",
    "chain.archive", "chain.delete", "skill.list", "skill.get", "skill.active.list",
    "skill.install", "skill.delete", "skill.activate", "skill.deactivate", "resource.list",
    "resource.read"};
// clang-format on

TEST(Serve, HelloAsksForTheResolvedCapabilities) {
  // Guards the list above against an accidental edit: a dropped or added name fails here, before
  // the cases compare whole lists.
  ASSERT_EQ(kAllCaps.size(), 53u);
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> wanted;  // none: no explicit list
    std::optional<std::string> env;                  // DOVRIN_PLUGIN_CAPS; none: unset
    std::optional<std::vector<std::string>> want;    // none: caps_want not sent
  } cases[] = {
      {"explicit list wins over the variable", std::vector<std::string>{"system.log", "x.y"}, "a,b",
       std::vector<std::string>{"system.log", "x.y"}},
      {"variable split and trimmed", std::nullopt, " a.b , c.d,,e.f , ",
       std::vector<std::string>{"a.b", "c.d", "e.f"}},
      {"variable names are not checked against the table", std::nullopt, "made.up",
       std::vector<std::string>{"made.up"}},
      {"variable of commas and blanks", std::nullopt, " , ,, ", std::nullopt},
      {"variable empty", std::nullopt, "", kAllCaps},
      {"variable unset", std::nullopt, std::nullopt, kAllCaps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the runtime, so it is set when the runtime resolves its list and restored
    // only after Served has stopped the serving thread.
    EnvVar env("DOVRIN_PLUGIN_CAPS", c.env);
    Served s(std::make_shared<BasePlugin>("p1"), c.wanted);
    json::Object params = s.hello.Params.ToValue().as_object();
    EXPECT_EQ(params.at("plugin_id"), "p1");
    EXPECT_EQ(params.at("name"), "p1");
    EXPECT_EQ(params.at("protocol_version").to_number<int>(), 1);
    // The three members checked above are always sent and caps_want is the fourth. A variable of
    // only commas and blanks gives 3, while an empty one counts as unset and gives 4 with the full
    // list.
    EXPECT_EQ(params.size(), c.want ? 4u : 3u);
    if (c.want) {
      EXPECT_EQ(Strings(params.if_contains("caps_want")), *c.want);
    }
    // The grant comes with the answer to this request, so the request itself cannot carry one.
    EXPECT_TRUE(s.hello.Meta_.Caps.empty());
  }
}

TEST(Serve, SplitCSV) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {"  a ,\tb\n, c  ", {"a", "b", "c"}},
      {"a,,b,", {"a", "b"}},
      {",a", {"a"}},
      {" , , ", {}},
      {"b,a,b", {"b", "a", "b"}},
      {"a b, c", {"a b", "c"}},
  };
  // Fields are trimmed at both ends and dropped when nothing remains; order, duplicates and inner
  // blanks stay. So "a b, c" gives "a b" and "c", and "b,a,b" keeps both b's.
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.in), c.want) << Quote(c.in);
}

// ServeRW runs on the test's own thread here, as it must return at once with the error instead of
// waiting for a hello.
TEST(Serve, NoStreamIsRefused) {
  auto sdk = SDK::New(std::make_shared<BasePlugin>("p1"));
  auto st = sdk->ServeRW(Background(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nil plugin connection");
}

// Counts unloads; a failed handshake must not unload.
class CountingPlugin : public BasePlugin {
 public:
  CountingPlugin() : BasePlugin("p1") {}
  Status OnUnload(const Context&) override {
    // The counter is atomic because the runtime may unload on a different thread from the one that
    // reads it.
    unloads.fetch_add(1);
    return Ok();
  }
  std::atomic<int> unloads{0};
};

TEST(Serve, UnansweredHelloIsCancelledAndServingFails) {
  BusPeer host;
  auto plugin = std::make_shared<CountingPlugin>();
  auto sdk = SDK::New(plugin);
  // Set before serving starts. The host below never answers, so the limit is what ends the
  // handshake.
  sdk->SetHelloTimeout(100ms);
  auto served = Async([&] { return sdk->ServeRW(Background(), host.PluginEnd()); });
  Envelope hello = host.Next();
  EXPECT_EQ(hello.Method, "system.hello");
  // The runtime tells the host that it gave up: the next frame is a cancel that names the hello's
  // id both as its own id and as the one it replies to.
  Envelope cancel = host.Next();
  EXPECT_EQ(cancel.Kind, pluginbus::kKindCancel);
  EXPECT_EQ(cancel.ID, hello.ID);
  EXPECT_EQ(cancel.ReplyTo, hello.ID);
  Status st = served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "system.hello: context deadline exceeded");
  // The "system.hello: " prefix must not hide the cause, so callers can still test for the
  // deadline.
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  // The connection was closed, and nothing was unloaded.
  EXPECT_TRUE(host.WaitEOF());
  EXPECT_EQ(plugin->unloads.load(), 0);
  // A call made after the failed handshake returns the closed error instead of waiting for a host.
  auto later = sdk->Log(Background(), "info", "x", {});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(pluginbus::kClosed));
}

TEST(Serve, StreamEndShutsDownOnceAndServingSucceeds) {
  auto plugin = std::make_shared<CountingPlugin>();
  Served s(plugin);
  EXPECT_EQ(s.sdk->CapsGranted(), (std::vector<std::string>{"system.log", "plugin.storage.get"}));
  // Stop returns after ServeRW has, so the count below is final. The destructor's second Stop
  // finds the future used up and just returns Ok.
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(plugin->unloads.load(), 1);
}

// Logs through its runtime while it loads.
class LoggingPlugin : public BasePlugin {
 public:
  LoggingPlugin() : BasePlugin("p1") {}
  Status OnLoad(const Context& ctx, const json::Object& config) override {
    (void)BasePlugin::OnLoad(ctx, config);
    // Waits for the host's answer, and its status becomes the load's. The host therefore sees the
    // log request before the load's response.
    return sdk->Log(ctx, "info", "loading", {});
  }
  std::shared_ptr<SDK> sdk;
};

TEST(Serve, RequestsAreServedWhileTheHelloWaitsAndThoseBehindItsAnswerCarryTheGrant) {
  // A load ahead of the hello answer runs at once; its calls carry no grant
  // yet. One the host sends right behind the answer is served with it: the
  // grant is stored as the answer is read, before the next frame.
  BusPeer host;
  auto plugin = std::make_shared<LoggingPlugin>();
  auto sdk = SDK::New(plugin);
  plugin->sdk = sdk;
  sdk->SetCapsWanted({"system.log"});
  // Served is not used here because it answers the hello at once, and this test must hold that
  // answer back.
  auto served = Async([&] { return sdk->ServeRW(Background(), host.PluginEnd()); });
  Envelope hello = host.Next();
  ASSERT_EQ(hello.Method, "system.hello");
  std::string early = host.Request("lifecycle.load", json::Object{{"config", json::Object{}}});
  Envelope log = host.Next();
  ASSERT_EQ(log.Method, "system.log");
  // The hello is still open, so the load's nested call goes out with an empty capability list.
  EXPECT_TRUE(log.Meta_.Caps.empty());
  host.Respond(log, json::Object{});
  Envelope loaded = host.Next();
  EXPECT_EQ(loaded.ID, early);
  EXPECT_EQ(loaded.Kind, pluginbus::kKindResponse);

  ASSERT_TRUE(host.Respond(hello, J(R"({"protocol_version":1,"caps_granted":["system.log"]})")));
  // Sent without waiting for the grant to show up in the runtime, so a grant stored late would
  // show as empty capabilities in the log below.
  std::string behind = host.Request("lifecycle.load", json::Object{{"config", json::Object{}}});
  log = host.Next();
  ASSERT_EQ(log.Method, "system.log");
  EXPECT_EQ(log.Meta_.Caps, (std::vector<std::string>{"system.log"}));
  host.Respond(log, json::Object{});
  loaded = host.Next();
  EXPECT_EQ(loaded.ID, behind);
  EXPECT_FALSE(loaded.Error.has_value());
  // Breaks the ownership loop between the plugin and the runtime built around it. The second load
  // has been answered by now, so OnLoad no longer needs the pointer.
  plugin->sdk.reset();
  host.Close();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace dovrin::pluginsdk::testing
