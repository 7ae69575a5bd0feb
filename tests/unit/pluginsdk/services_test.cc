// Host services: what each call sends, how answers and failures come back,
// and the calls that must send nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "served.h"

namespace dovrin::pluginsdk::testing {
namespace {

// A call's outcome as one comparable text: "error: <message>" or a summary.
using Call = std::function<std::string(SDK&)>;

// The summary function runs only on success, so it may read the result without checking it.
// Failures look the same for every result type, which lets one table hold calls of different
// types.
template <class T, class F>
std::string Outcome(const Result<T>& r, F summarize) {
  if (!r) return "error: " + r.error().message();
  return summarize(*r);
}
// For calls that return no value: success is just "ok".
std::string Outcome(const Status& st) { return st ? "ok" : "error: " + st.error().message(); }

// An entry k1 in sessions with value {"a":1} prints as sessions/k1={"a":1}, and an absent one as
// none. The timestamps are left out, so the cases do not check them.
std::string Entry(const std::optional<PluginStorageEntry>& e) {
  return e ? fmt::format("{}/{}={}", e->Namespace, e->Key, json::Encode(e->Value)) : "none";
}

// Subscribing needs a real handler, since a null one is refused before anything is sent. This one
// serves the cases that look only at the request and its answer.
void Ignore(const Context&, const RuntimeEvent&) {}

// One case per host service: the params it must send and how it reads a
// successful answer. A host error comes back as "<wrap>CODE: message".
struct ServiceCase {
  std::string name;
  Call call;
  std::string subject;
  // Compared with the re-encoded params, whose keys come out sorted, so a case does not depend on
  // the order in which the runtime wrote them.
  std::string params;  // as JSON with sorted keys
  std::string answer;  // the host's result, as JSON
  std::string want;    // the outcome of that answer
  std::string wrap;    // prefix of a host error
  // Needed where records write their members in their own order: a tool goes out as name then
  // description, while the sorted text has description first. Empty means that `params` already
  // matches the bytes.
  std::string written = "";  // the params' bytes, when not those of `params`
};

// The table is built on first use and deliberately never freed, so it has no part in static
// initialization or destruction order. Three tests share it: successful answers, host errors and
// closed connections. A new service added here is covered by all of them.
const std::vector<ServiceCase>& ServiceCases() {
  static const auto* cases = new std::vector<ServiceCase>{
      {"storage get",
       [](SDK& s) {
         return Outcome(s.GetPluginStorage(Background(), "sessions", "k1"), [](auto& r) {
           return fmt::format("found={} {}", r.Found, Entry(r.Entry));
         });
       },
       "plugin.storage.get", R"({"key":"k1","namespace":"sessions"})",
       R"({"found":true,"entry":{"namespace":"sessions","key":"k1","value":{"a":1},"created_at":"t1","updated_at":"t2"}})",
       R"(found=true sessions/k1={"a":1})", ""},
      {"storage get, each of one key",
       [](SDK& s) {
         // Stays in place if the callback never runs, so a skipped callback fails the comparison.
         // The variable is read right after the call, which means the callback must have run
         // before the call returns.
         std::string out = "not called";
         s.GetPluginStorageEach(Background(), "sessions", {"k1"}, 4,
                                [&](size_t i, Result<StorageGetResult> r) {
                                  // With one key the only valid index is 0.
                                  out = i != 0 ? "wrong index" : Outcome(r, [](auto& g) {
                                    return fmt::format("found={} {}", g.Found, Entry(g.Entry));
                                  });
                                  // True asks for the remaining keys; false would stop the run.
                                  return true;
                                });
         return out;
       },
       "plugin.storage.get", R"({"key":"k1","namespace":"sessions"})",
       R"({"found":true,"entry":{"namespace":"sessions","key":"k1","value":{"a":1},"created_at":"t1","updated_at":"t2"}})",
       R"(found=true sessions/k1={"a":1})", ""},
      {"storage put",
       [](SDK& s) {
         return Outcome(
             s.PutPluginStorage(Background(), "sessions", "k1", json::Object{{"title", "x"}}),
             [](auto& e) { return Entry(e); });
       },
       "plugin.storage.put", R"({"key":"k1","namespace":"sessions","value":{"title":"x"}})",
       R"({"entry":{"namespace":"sessions","key":"k1","value":{"title":"x"}}})",
       R"(sessions/k1={"title":"x"})", ""},
      {"storage list",
       [](SDK& s) {
         return Outcome(s.ListPluginStorage(Background(), "session-index", "c1", 200), [](auto& r) {
           std::string keys;
           // Keys are joined in the order of the answer, so entries a and b with cursor c2 give
           // "a,b,next=c2". The entries in this answer carry only a key, so the other members may
           // be missing.
           for (const auto& e : r.Entries) keys += e.Key + ",";
           return fmt::format("{}next={}", keys, r.NextCursor);
         });
       },
       "plugin.storage.list", R"({"cursor":"c1","limit":200,"namespace":"session-index"})",
       R"({"entries":[{"key":"a"},{"key":"b"}],"next_cursor":"c2"})", "a,b,next=c2", ""},
      {"emit perception",
       [](SDK& s) {
         return Outcome(s.EmitPerception(Background(), json::Object{{"text", "hi"}}));
       },
       "perception.emit", R"({"message":{"text":"hi"}})", "{}", "ok", ""},
      {"route perception",
       [](SDK& s) {
         return Outcome(s.RoutePerception(Background(), json::Object{{"text", "hi"}}, "chain-1"));
       },
       "perception.route", R"({"message":{"text":"hi"},"target_chain_id":"chain-1"})", "{}", "ok",
       ""},
      {"subscribe",
       [](SDK& s) {
         // The caller gets back the id chosen by the host, which it later needs to unsubscribe.
         return Outcome(s.SubscribeAgentEvents(Background(), "chain.node.appended", Ignore),
                        [](auto& id) { return id; });
       },
       "agent.event.subscribe", R"({"pattern":"chain.node.appended"})",
       R"({"subscription_id":"sub-1"})", "sub-1", ""},
      {"unsubscribe",
       [](SDK& s) { return Outcome(s.UnsubscribeAgentEvents(Background(), "sub-9")); },
       "agent.event.unsubscribe", R"({"subscription_id":"sub-9"})", "{}", "ok", ""},
      {"log",
       [](SDK& s) {
         return Outcome(s.Log(Background(), "warn", "dovrin_code.accept_failed",
                              json::Object{{"err", "boom"}}));
       },
       "system.log",
       R"({"data":{"err":"boom"},"level":"warn","message":"dovrin_code.accept_failed"})", "{}",
       "ok", ""},
      {"chain nodes without the flag",
       [](SDK& s) {
         // The last argument is left out, and so is include_compressed in the params. The start
         // sequence 0 is still sent, not dropped as a default.
         return Outcome(s.ListChainNodes(Background(), "c1", 80, 0), [](auto& nodes) {
           std::string out;
           for (const auto& n : nodes) out += fmt::format("{}#{};", n.ID, n.Sequence);
           return out;
         });
       },
       "chain.nodes.list", R"({"chain_id":"c1","from_seq":0,"limit":80})",
       R"([{"id":"n1","sequence":1},{"id":"n2","sequence":2}])", "n1#1;n2#2;", ""},
      {"chain nodes with false",
       [](SDK& s) {
         // An explicit false sends the same params as leaving the argument out, so the host sees
         // the member only when it is true.
         return Outcome(s.ListChainNodes(Background(), "c1", 80, 5, false),
                        [](auto& nodes) { return std::to_string(nodes.size()); });
       },
       "chain.nodes.list", R"({"chain_id":"c1","from_seq":5,"limit":80})", "[]", "0", ""},
      {"chain nodes with true",
       [](SDK& s) {
         // Only here does include_compressed appear. The node in the answer has no sequence, which
         // must not fail the read.
         return Outcome(s.ListChainNodes(Background(), "c1", 10, 5, true),
                        [](auto& nodes) { return std::to_string(nodes.size()); });
       },
       "chain.nodes.list", R"({"chain_id":"c1","from_seq":5,"include_compressed":true,"limit":10})",
       R"([{"id":"n9"}])", "1", ""},
      {"child chain",
       [](SDK& s) {
         return Outcome(s.CreateChildChain(Background(), "code in /src", "dovrin-code:s1"),
                        [](auto& r) { return fmt::format("{} created={}", r.ChainID, r.Created); });
       },
       "chain.child.create", R"({"purpose":"code in /src","routing_key":"dovrin-code:s1"})",
       R"({"chain_id":"ch-9","created":true})", "ch-9 created=true", ""},
      {"register tools",
       [](SDK& s) { return Outcome(s.RegisterTools(Background(), {Tool("grep", "search")})); },
       "tool.register", R"({"tools":[{"description":"search","name":"grep"}]})", "{}", "ok",
       "register tools: ", R"({"tools":[{"name":"grep","description":"search"}]})"},
      {"register hooks",
       [](SDK& s) {
         // The id, type and tool name go out in that order, unlike the sorted form, hence the
         // separate bytes in this case.
         return Outcome(s.RegisterHooks(Background(), {Hook("h1", "pre_tool", "grep")}));
       },
       "hook.register", R"({"hooks":[{"id":"h1","tool_name":"grep","type":"pre_tool"}]})", "{}",
       "ok", "register hooks: ", R"({"hooks":[{"id":"h1","type":"pre_tool","tool_name":"grep"}]})"},
      {"unregister tools",
       [](SDK& s) {
         // Names are sent in the order given, not sorted, and without a check that they were ever
         // registered.
         return Outcome(s.UnregisterTools(Background(), {"grep", "find"}));
       },
       "tool.unregister", R"({"names":["grep","find"]})", "{}", "ok", "unregister tools: "},
      {"unregister hooks", [](SDK& s) { return Outcome(s.UnregisterHooks(Background(), {"h1"})); },
       "hook.unregister", R"({"ids":["h1"]})", "{}", "ok", "unregister hooks: "},
  };
  return *cases;
}

TEST(HostServices, SendExactlyTheirParamsAndReadTheAnswer) {
  Served s(std::make_shared<BasePlugin>("p1"));
  for (const auto& c : ServiceCases()) {
    SCOPED_TRACE(c.name);
    // The call blocks until the host answers, so it needs its own thread while the test plays the
    // host.
    auto outcome = Async([&] { return c.call(*s.sdk); });
    Envelope req = s.host.Next();
    EXPECT_EQ(req.Kind, pluginbus::kKindRequest);
    EXPECT_EQ(req.Method, c.subject);
    EXPECT_EQ(json::Encode(req.Params), c.params);
    EXPECT_EQ(req.Meta_.PluginID, "p1");
    // These are the capabilities granted by the host, not the shorter list that Served asks for,
    // which has system.log alone.
    EXPECT_EQ(req.Meta_.Caps, (std::vector<std::string>{"system.log", "plugin.storage.get"}));
    // The frame itself: the envelope's members in their order, the params
    // as the plugin writes them (the map's keys in byte order, records'
    // members in theirs).
    const std::string body = s.host.ReceivedBodies().back();
    // The comparison is on raw text, so a changed member order, an extra member or a missing empty
    // "flags" fails here even when the parsed checks above pass.
    EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":")" + req.ID + R"(","kind":"REQUEST","method":")" +
                        c.subject + R"(","params":)" + (c.written.empty() ? c.params : c.written) +
                        R"(,"flags":{},"meta":{"plugin_id":"p1",)"
                        R"("caps":["system.log","plugin.storage.get"]}})");
    s.host.Respond(req, J(c.answer));
    // Waits for the call to end before the next case starts, so the host never holds frames of two
    // cases.
    EXPECT_EQ(outcome.get(), c.want);
  }
}

TEST(HostServices, StorageGetEachKeepsItsWindowAndGivesUpTheRestWhenTold) {
  Served s(std::make_shared<BasePlugin>("p1"));
  std::vector<std::string> seen;
  auto done = Async([&] {
    // Four keys with a window of two. The call runs on its own thread because it returns only when
    // the keys are done or the callback stops it.
    s.sdk->GetPluginStorageEach(
        Background(), "ns", {"k0", "k1", "k2", "k3"}, 2, [&](size_t i, Result<StorageGetResult> r) {
          seen.push_back(fmt::format("{}:{}", i, r ? "ok" : r.error().message()));
          // Goes on after a success and stops at the first error.
          return r.has_value();
        });
  });
  auto key = [](const Envelope& e) {
    return std::string(json::StringAt(e.Params.ToValue().as_object(), "key"));
  };
  // Both reads arrive before either is answered, which shows that they run side by side, in key
  // order.
  Envelope k0 = s.host.Next(), k1 = s.host.Next();
  EXPECT_EQ(key(k0), "k0");
  EXPECT_EQ(key(k1), "k1");
  // Two in flight: the third read starts only once the first is taken.
  s.host.Respond(k0, json::Object{{"found", false}});
  // Taking the result of k0 frees one place in the window, and k2 fills it. A "found": false
  // answer still counts as a success, so the callback goes on.
  Envelope k2 = s.host.Next();
  EXPECT_EQ(key(k2), "k2");
  s.host.RespondError(k1, "E", "no");
  // The caller stopped at k1: the read of k2 is given up, k3 never asked.
  Envelope cancel = s.host.Next();
  EXPECT_EQ(cancel.Kind, pluginbus::kKindCancel);
  // The cancel must name k2, the only read still open: k0 and k1 have been answered.
  EXPECT_EQ(cancel.ID, k2.ID);
  done.get();
  // Neither k2 nor k3 reaches the callback: after it returns false it is not called again, not
  // even for the read that was cancelled.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:ok", "1:E: no"}));
}

TEST(HostServices, HostErrorsComeBackWrappedOnlyWhereSaid) {
  Served s(std::make_shared<BasePlugin>("p1"));
  for (const auto& c : ServiceCases()) {
    SCOPED_TRACE(c.name);
    auto outcome = Async([&] { return c.call(*s.sdk); });
    Envelope req = s.host.Next();
    s.host.RespondError(req, "CONFLICT", "not now");
    // Only registering and unregistering tools or hooks adds a prefix, so the first case gives
    // "error: CONFLICT: not now" and the tools case "error: register tools: CONFLICT: not now".
    EXPECT_EQ(outcome.get(), "error: " + c.wrap + "CONFLICT: not now");
  }
  // Failed registrations leave the bookkeeping as it was.
  EXPECT_TRUE(s.sdk->registeredToolNames().empty());
  // Names are recorded only once the host has accepted them, so the refused registrations of this
  // loop must leave both lists empty.
  EXPECT_TRUE(s.sdk->registeredHookIDs().empty());
}

TEST(HostServices, EveryCallFailsClosedBeforeServingAndAfterShutdown) {
  {
    SCOPED_TRACE("before serving: the missing connection, as it is");
    // This runtime is never served, so the calls can run on the test's thread: they must fail
    // without waiting for anyone.
    auto sdk = SDK::New(std::make_shared<BasePlugin>("p1"));
    for (const auto& c : ServiceCases()) {
      SCOPED_TRACE(c.name);
      // No prefix is expected here, not even for registrations, because the missing connection is
      // reported before any request is built up. The one-key read also has to hand this error to
      // its callback, or its outcome would stay "not called".
      EXPECT_EQ(c.call(*sdk), "error: pluginbus: connection closed");
    }
    // The connection check comes before the handler check.
    auto sub = sdk->SubscribeAgentEvents(Background(), "x", nullptr);
    // The handler is null as well, yet the connection error wins. On a served runtime the same
    // call gives "nil event handler".
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message(), "pluginbus: connection closed");
  }
  {
    SCOPED_TRACE("after shutdown: the closed connection's call fails");
    Served s(std::make_shared<BasePlugin>("p1"));
    // Stop waits for ServeRW to return, so the calls below meet a connection that is already
    // closed, not one that is closing.
    ASSERT_TRUE(s.Stop());
    for (const auto& c : ServiceCases()) {
      SCOPED_TRACE(c.name);
      // Here the prefix is back: registering tools gives "error: register tools: pluginbus:
      // connection closed", unlike the same call before serving.
      EXPECT_EQ(c.call(*s.sdk), "error: " + c.wrap + "pluginbus: connection closed");
    }
  }
}

// An answer that lacks its result, or a part of it, is read as zero values and not as an error.
// The one exception is the subscription, whose id the runtime cannot do without.
TEST(HostServices, ZeroAnswersGiveZeroResults) {
  struct Case {
    std::string name;
    Call call;
    std::optional<std::string> answer;  // none: a RESPONSE without result
    std::string want;
  } cases[] = {
      {"get not found",
       [](SDK& s) {
         // Not found is an ordinary result with no entry, so callers must look at the flag or the
         // entry and not only at the error.
         return Outcome(s.GetPluginStorage(Background(), "n", "k"), [](auto& r) {
           return fmt::format("found={} {}", r.Found, Entry(r.Entry));
         });
       },
       R"({"found":false})", "found=false none"},
      {"get without result",
       [](SDK& s) {
         return Outcome(s.GetPluginStorage(Background(), "n", "k"), [](auto& r) {
           return fmt::format("found={} {}", r.Found, Entry(r.Entry));
         });
       },
       std::nullopt, "found=false none"},
      {"put without result",
       [](SDK& s) {
         // The stored value is a bare number here; put takes any JSON value, not only objects.
         return Outcome(s.PutPluginStorage(Background(), "n", "k", json::Value(1)),
                        [](auto& e) { return Entry(e); });
       },
       std::nullopt, "none"},
      {"put with a null entry",
       [](SDK& s) {
         // A null entry reads the same as a missing one.
         return Outcome(s.PutPluginStorage(Background(), "n", "k", json::Value(1)),
                        [](auto& e) { return Entry(e); });
       },
       R"({"entry":null})", "none"},
      {"list without result",
       [](SDK& s) {
         return Outcome(s.ListPluginStorage(Background(), "n", "", 200), [](auto& r) {
           return fmt::format("{} next={}", r.Entries.size(), r.NextCursor);
         });
       },
       std::nullopt, "0 next="},
      {"nodes without result",
       [](SDK& s) {
         return Outcome(s.ListChainNodes(Background(), "c", 1, 0),
                        [](auto& n) { return std::to_string(n.size()); });
       },
       std::nullopt, "0"},
      {"child chain without result",
       [](SDK& s) {
         // The brackets make an empty chain id visible in the text.
         return Outcome(s.CreateChildChain(Background(), "p", "r"), [](auto& r) {
           return fmt::format("[{}] created={}", r.ChainID, r.Created);
         });
       },
       std::nullopt, "[] created=false"},
      {"subscription without result",
       [](SDK& s) {
         // Events are matched to a handler by subscription id, so an answer without one is turned
         // into an error.
         return Outcome(s.SubscribeAgentEvents(Background(), "x", Ignore),
                        [](auto& id) { return id; });
       },
       std::nullopt, "error: empty subscription id"},
  };
  Served s(std::make_shared<BasePlugin>("p1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = Async([&] { return c.call(*s.sdk); });
    Envelope req = s.host.Next();
    // An empty Any makes the host send a response with no result at all, which differs from
    // sending an empty object or a JSON null.
    s.host.Respond(req, c.answer ? json::Any(J(*c.answer)) : json::Any());
    EXPECT_EQ(outcome.get(), c.want);
  }
}

TEST(HostServices, CallsThatSendNothing) {
  struct Case {
    std::string name;
    Call call;
    std::string want;
  } cases[] = {
      {"register no tools", [](SDK& s) { return Outcome(s.RegisterTools(Background(), {})); },
       "ok"},
      {"register no hooks", [](SDK& s) { return Outcome(s.RegisterHooks(Background(), {})); },
       "ok"},
      {"unsubscribe an empty id",
       [](SDK& s) { return Outcome(s.UnsubscribeAgentEvents(Background(), "")); }, "ok"},
      {"subscribe without a handler",
       [](SDK& s) {
         return Outcome(s.SubscribeAgentEvents(Background(), "x", nullptr),
                        [](auto& id) { return id; });
       },
       "error: nil event handler"},
  };
  Served s(std::make_shared<BasePlugin>("p1"));
  // A registered tool that an empty registration must leave in place.
  auto reg = Async([&] { return s.sdk->RegisterTools(Background(), {Tool("grep")}); });
  // The host accepts this first registration, which puts grep into the bookkeeping for the check
  // after the loop.
  s.host.Respond(s.host.Next(), json::Object{});
  ASSERT_TRUE(reg.get());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on the test's own thread, since a call that sends nothing has no answer to wait for.
    EXPECT_EQ(c.call(*s.sdk), c.want);
    // Frames leave in order, so the marker is the next one only if the call
    // above wrote nothing.
    auto marker = Async([&] { return s.sdk->Log(Background(), "info", c.name, {}); });
    Envelope next = s.host.Next();
    EXPECT_EQ(next.Method, "system.log");
    s.host.Respond(next, json::Object{});
    EXPECT_TRUE(marker.get());
  }
  // Registering tools replaces the earlier set, so an empty list could have cleared it. It must do
  // nothing instead, and grep stays.
  EXPECT_EQ(s.sdk->registeredToolNames(), std::vector<std::string>{"grep"});

  // An empty list is refused before the connection is looked at.
  auto unserved = SDK::New(std::make_shared<BasePlugin>("p2"));
  // With one or more tools this unserved runtime would report a closed connection, so success
  // shows that the empty list is checked first.
  EXPECT_TRUE(unserved->RegisterTools(Background(), {}));
  EXPECT_TRUE(unserved->RegisterHooks(Background(), {}));
}

TEST(HostServices, RegistrationBookkeeping) {
  Served s(std::make_shared<BasePlugin>("p1"));
  // Runs one call and answers the next frame with success. It returns only when the call has
  // ended, so the steps below act on the bookkeeping strictly in order.
  auto accept = [&](auto call) {
    auto f = Async(call);
    s.host.Respond(s.host.Next(), json::Object{});
    EXPECT_TRUE(f.get());
  };
  using Hooks = std::vector<HookDefinition>;
  using Tools = std::vector<ToolDef>;
  accept([&] { return s.sdk->RegisterHooks(Background(), Hooks{Hook("h1"), Hook("h2")}); });
  accept([&] {
    // Hooks add up over calls: h2 is already known, h3 comes twice and the empty id is skipped, so
    // the list becomes h1, h2, h3.
    return s.sdk->RegisterHooks(Background(), Hooks{Hook("h2"), Hook("h3"), Hook("h3"), Hook("")});
  });
  EXPECT_EQ(s.sdk->registeredHookIDs(), (std::vector<std::string>{"h1", "h2", "h3"}));
  // Removes h1 and h3 and ignores the unknown zz, which leaves h2.
  accept([&] { return s.sdk->UnregisterHooks(Background(), {"h1", "h3", "zz"}); });
  EXPECT_EQ(s.sdk->registeredHookIDs(), std::vector<std::string>{"h2"});

  accept([&] { return s.sdk->RegisterTools(Background(), Tools{Tool("a"), Tool("b")}); });
  // Tools do not add up as hooks do: this call replaces a and b, and the empty name is skipped, so
  // only c remains.
  accept([&] { return s.sdk->RegisterTools(Background(), Tools{Tool("c"), Tool("")}); });
  EXPECT_EQ(s.sdk->registeredToolNames(), std::vector<std::string>{"c"});
  accept([&] { return s.sdk->UnregisterTools(Background(), {"c"}); });
  EXPECT_TRUE(s.sdk->registeredToolNames().empty());
}

// Records what a handler is given, and whether two calls ever overlapped.
struct Recorder {
  // Guards ids. The two atomics are kept outside it, so that the lock does not itself keep the
  // handlers apart and hide an overlap.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};

  // The handler holds a shared pointer to the recorder, so the recorder outlives a late event.
  // Pass the pointer that owns this same object, because only self is used in the body.
  EventHandler Handler(std::shared_ptr<Recorder> self) {
    return [self](const Context&, const RuntimeEvent& ev) {
      // fetch_add gives the count before this call: 0 when it is alone, 1 or more when another
      // call has not left yet.
      if (self->in_flight.fetch_add(1) != 0) self->overlapped = true;
      // Gives other threads a chance to enter now, which makes a wrong overlap more likely to be
      // seen.
      std::this_thread::yield();
      {
        std::lock_guard g(self->mu);
        self->ids.push_back(ev.EventID);
      }
      self->in_flight.fetch_sub(1);
      self->cv.notify_all();
    };
  }
  // Waits until at least n events are recorded and gives false after ten seconds, so a lost event
  // fails the test instead of hanging it. It cannot show that no further event will come.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return ids.size() >= n; });
  }
  // Returns a copy made under the lock, since handlers may still be adding ids.
  std::vector<std::string> Ids() {
    std::lock_guard g(mu);
    return ids;
  }
};

// Subscribes and lets the host reply with the given answer. It takes the very next frame as the
// subscribe request, so no other call may be in flight. The thread may use the handler by
// reference because get waits for it to end.
Result<std::string> Subscribe(Served& s, EventHandler handler, std::string answer) {
  auto f = Async(
      [&] { return s.sdk->SubscribeAgentEvents(Background(), "chain.node.appended", handler); });
  s.host.Respond(s.host.Next(), J(answer));
  return f.get();
}

TEST(HostServices, OneSubscriptionsEventsArriveOneAtATimeInHostOrder) {
  Served s(std::make_shared<BasePlugin>("p1"));
  auto rec = std::make_shared<Recorder>();
  auto id = Subscribe(s, rec->Handler(rec), R"({"subscription_id":"sub-1"})");
  ASSERT_TRUE(id);
  ASSERT_EQ(*id, "sub-1");
  constexpr int kEvents = 300;
  std::vector<std::string> sent;
  // All events are sent without waiting for the handler, so they pile up, and a runtime that
  // handed them to several threads could reorder or overlap them.
  for (int i = 0; i < kEvents; ++i) {
    sent.push_back("e" + std::to_string(i));
    s.host.Deliver("sub-1",
                   json::Object{{"type", "chain.node.appended"}, {"event_id", sent.back()}});
  }
  ASSERT_TRUE(rec->WaitFor(kEvents));
  // Compares the whole sequence, so a lost, repeated or swapped event fails.
  EXPECT_EQ(rec->Ids(), sent);
  EXPECT_FALSE(rec->overlapped.load());
}

TEST(HostServices, HandlersAreEnteredOnlyForAcceptedSubscriptionsAndLeaveOnUnsubscribe) {
  Served s(std::make_shared<BasePlugin>("p1"));
  auto rec = std::make_shared<Recorder>();
  auto empty = Subscribe(s, rec->Handler(rec), R"({"subscription_id":""})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty subscription id");
  // Both accepted subscriptions share one recorder, so the event ids alone tell which handler was
  // entered.
  ASSERT_TRUE(Subscribe(s, rec->Handler(rec), R"({"subscription_id":"gone"})"));
  ASSERT_TRUE(Subscribe(s, rec->Handler(rec), R"({"subscription_id":"live"})"));

  // The unsubscribe fails at the host, yet the handler is removed.
  auto un = Async([&] { return s.sdk->UnsubscribeAgentEvents(Background(), "gone"); });
  s.host.RespondError(s.host.Next(), "NOT_FOUND", "no such subscription");
  auto st = un.get();
  ASSERT_FALSE(st);
  // The host's refusal still reaches the caller, without a prefix, although the handler is gone on
  // this side.
  EXPECT_EQ(st.error().message(), "NOT_FOUND: no such subscription");

  // Looks for a handler that was wrongly stored under the empty id when its subscription was
  // refused.
  s.host.Deliver("", json::Object{{"event_id", "to-empty"}});
  s.host.Deliver("gone", json::Object{{"event_id", "to-gone"}});
  s.host.Deliver("live", json::Object{{"event_id", "to-live"}});
  // Seeing the live event does not yet prove that the other two were dropped, as they may merely
  // be slower.
  ASSERT_TRUE(rec->WaitFor(1));
  // Events of different subscriptions run on different tasks, each holding
  // the runtime while it calls the handler: once the runtime has stopped and
  // every task has let go of it, a wrongly kept handler has had its call.
  std::weak_ptr<SDK> runtime = s.sdk;
  ASSERT_TRUE(s.Stop());
  // The test's own reference must go before the wait, or the runtime could never expire. The later
  // Stop in the destructor does not touch it.
  s.sdk.reset();
  ASSERT_TRUE(testkit::WaitFor([&] { return runtime.expired(); }));
  EXPECT_EQ(rec->Ids(), std::vector<std::string>{"to-live"});
}

}  // namespace
}  // namespace dovrin::pluginsdk::testing
