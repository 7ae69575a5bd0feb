// What the plugin writes on the bus, byte for byte: the handshake, the answer
// to every host subject before and after the handshake, the end of a
// handshake that fails. (Every frame of every process test is also checked
// for the envelope's layout by the kit's bus peer.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "helpers.h"
#include "kit/child_process.h"

namespace dovrin::testkit {
namespace {

// A frame with its request id put back as "ID" (the plugin makes a new one
// for every request it sends).
std::string WithoutId(const std::string& body, const std::string& id) {
  return std::regex_replace(body, std::regex("\"" + id + "\""), "\"ID\"");
}

// A host request with the id given, so that its answer's bytes are known.
std::string SendWithId(FakeHost& host, const std::string& id, const std::string& method,
                       json::Any params) {
  Envelope e = pluginbus::NewRequest(method, std::move(params));
  e.ID = id;
  host.Send(e);
  return id;
}

TEST(BusBytes, TheHelloIsTheseBytes) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitHelloAnswered());
  const Envelope hello = host.Received().at(0);
  EXPECT_EQ(WithoutId(host.ReceivedBodies().at(0), hello.ID),
            R"({"jsonrpc":"2.0","id":"ID","kind":"REQUEST","method":"system.hello",)"
            R"("params":{"plugin_id":"dovrin-code","name":"dovrin-code","protocol_version":1,)"
            R"("caps_want":["perception.route","chain.child.create","chain.state.get",)"
            R"("chain.nodes.list","routing.bind","routing.resolve","routing.list",)"
            R"("agent.event.subscribe","agent.event.unsubscribe","plugin.storage.get",)"
            R"("plugin.storage.put","plugin.storage.delete","plugin.storage.list","system.log",)"
            R"("system.ping"]},"flags":{},"meta":{"plugin_id":"dovrin-code"}})");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

// The answers to the host's subjects, as the plugin writes them; the same
// while the hello still waits for its answer as after it.
struct AnswerCase {
  std::string id, method;
  json::Any params;
  std::string want;  // the answer's body
};

std::vector<AnswerCase> AnswerCases(const std::string& socket) {
  const std::string cfg = R"({"socket_path":")" + socket + R"("})";
  return {
      {"c<1>", "lifecycle.config.get", json::Any(),
       R"({"jsonrpc":"2.0","id":"c\u003c1\u003e","kind":"RESPONSE","result":{"config":{}},)"
       R"("flags":{},"meta":{}})"},
      {"u1", "no.such.subject", json::Object{},
       R"({"jsonrpc":"2.0","id":"u1","kind":"ERROR","error":{"code":"INTERNAL",)"
       R"("message":"unknown subject: no.such.subject","retryable":false},"flags":{},"meta":{}})"},
      {"t1", "tool.execute", json::Object{{"name", "grep"}},
       R"({"jsonrpc":"2.0","id":"t1","kind":"ERROR","error":{"code":"INTERNAL",)"
       R"("message":"plugin does not implement tools","retryable":false},"flags":{},"meta":{}})"},
      {"k1", "hook.execute", json::Object{{"id", "h1"}},
       R"({"jsonrpc":"2.0","id":"k1","kind":"ERROR","error":{"code":"INTERNAL",)"
       R"("message":"plugin does not implement hooks","retryable":false},"flags":{},"meta":{}})"},
      {"s1", "transmission.send",
       json::Object{{"target", json::Object{{"chat_id", "x"}}},
                    {"message", json::Object{{"text", "hi"}}}},
       R"({"jsonrpc":"2.0","id":"s1","kind":"RESPONSE","result":{"success":true,)"
       R"("platform_message_id":"dovrin-code-N"},"flags":{},"meta":{}})"},
      {"l1", "lifecycle.load", json::Object{{"config", json::Object{{"socket_path", socket}}}},
       R"({"jsonrpc":"2.0","id":"l1","kind":"RESPONSE","result":{"platform_name":"dovrin-code"},)"
       R"("flags":{},"meta":{}})"},
      {"c2", "lifecycle.config.get", json::Any(),
       R"({"jsonrpc":"2.0","id":"c2","kind":"RESPONSE","result":{"config":)" + cfg +
           R"(},"flags":{},"meta":{}})"},
      {"p1", "lifecycle.config.update",
       json::Object{{"new_config", json::Object{{"socket_path", socket}}}},
       R"({"jsonrpc":"2.0","id":"p1","kind":"RESPONSE","result":{"accepted":true},)"
       R"("flags":{},"meta":{}})"},
  };
}

TEST(BusBytes, HostSubjectsAreAnsweredWithTheseBytesBeforeAndAfterTheHandshake) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "while the hello waits" : "after the hello");
    TempDir home;
    FakeHost host;
    std::mutex mu;
    std::optional<Envelope> held_hello;
    if (before) {
      host.On("system.hello", [&](const Envelope& req) {
        std::lock_guard g(mu);
        held_hello = req;
        return HostReply::Drop();
      });
    }
    host.Start(PluginBinary(), IsolatedEnv(home));
    if (before) {
      ASSERT_TRUE(host.WaitCalls("system.hello", 1));
    } else {
      ASSERT_TRUE(host.WaitHelloAnswered());
    }
    const std::string socket = (home.path() / "run" / "dc.sock").string();
    for (auto& c : AnswerCases(socket)) {
      SCOPED_TRACE(c.method);
      SendWithId(host, c.id, c.method, c.params);
      auto body = host.AnswerBody(c.id);
      ASSERT_TRUE(body) << "no answer";
      // (A send is acknowledged under a message id made of the time.)
      EXPECT_EQ(std::regex_replace(*body, std::regex("dovrin-code-[0-9]+"), "dovrin-code-N"),
                c.want);
    }
    // The load's own call to the host, without a grant while the hello waits
    // and with the one granted after it (the fake host grants what was asked).
    const auto all = host.Received();
    const auto bodies = host.ReceivedBodies();
    size_t sub = 0;
    while (sub < all.size() && all[sub].Method != "agent.event.subscribe") ++sub;
    ASSERT_LT(sub, all.size());
    const std::string caps =
        R"("caps":["perception.route","chain.child.create","chain.state.get","chain.nodes.list",)"
        R"("routing.bind","routing.resolve","routing.list","agent.event.subscribe",)"
        R"("agent.event.unsubscribe","plugin.storage.get","plugin.storage.put",)"
        R"("plugin.storage.delete","plugin.storage.list","system.log","system.ping"])";
    EXPECT_EQ(WithoutId(bodies[sub], all[sub].ID),
              R"({"jsonrpc":"2.0","id":"ID","kind":"REQUEST","method":"agent.event.subscribe",)"
              R"("params":{"pattern":"chain.node.appended"},"flags":{},"meta":{"plugin_id":)"
              R"("dovrin-code")" +
                  (before ? std::string() : "," + caps) + "}}");
    if (before) {
      std::lock_guard g(mu);
      ASSERT_TRUE(held_hello);
      host.Send(pluginbus::NewResponse(held_hello->ID, json::Object{{"protocol_version", 1}}));
    }
    SendWithId(host, "un1", "lifecycle.unload", json::Any());
    auto unload = host.AnswerBody("un1");
    ASSERT_TRUE(unload);
    EXPECT_EQ(*unload, R"({"jsonrpc":"2.0","id":"un1","kind":"RESPONSE","result":{},)"
                       R"("flags":{},"meta":{}})");
    host.CloseStdin();
    EXPECT_EQ(host.Wait(), 0);
  }
}

// An unload while the hello waits is answered; the handshake then ends with
// the connection, and the process with status 1.
TEST(BusBytes, AnUnloadWhileTheHelloWaitsIsAnsweredAndEndsTheProcess) {
  TempDir home;
  FakeHost host;
  host.On("system.hello", [](const Envelope&) { return HostReply::Drop(); });
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitCalls("system.hello", 1));
  SendWithId(host, "un1", "lifecycle.unload", json::Any());
  auto unload = host.AnswerBody("un1");
  ASSERT_TRUE(unload);
  EXPECT_EQ(*unload, R"({"jsonrpc":"2.0","id":"un1","kind":"RESPONSE","result":{},)"
                     R"("flags":{},"meta":{}})");
  EXPECT_EQ(host.Wait(), 1);
  // The unload's shutdown cancels the handshake's context and closes the
  // connection one right after the other: the waiting hello ends with
  // whichever it notices first.
  EXPECT_THAT(host.Stderr(), testing::AnyOf("system.hello: pluginbus: connection closed\n",
                                            "system.hello: context canceled\n"));
}

// With no hello answer the plugin gives up after 30 seconds: the CANCEL it
// writes reaches the host before the process ends, every time (several at
// once, as a host starting many plugins would see it).
TEST(BusBytes, AHelloNeverAnsweredIsCancelledBeforeTheProcessEnds) {
  constexpr int kPlugins = 8;
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<std::unique_ptr<FakeHost>> hosts;
  for (int i = 0; i < kPlugins; ++i) {
    homes.push_back(std::make_unique<TempDir>());
    hosts.push_back(std::make_unique<FakeHost>());
    hosts.back()->On("system.hello", [](const Envelope&) { return HostReply::Drop(); });
    hosts.back()->Start(PluginBinary(), IsolatedEnv(*homes.back()));
  }
  for (int i = 0; i < kPlugins; ++i) {
    SCOPED_TRACE(i);
    FakeHost& host = *hosts[i];
    EXPECT_EQ(host.Wait(45s), 1);
    EXPECT_EQ(host.Stderr(), "system.hello: context deadline exceeded\n");
    ASSERT_TRUE(host.WaitUntil([](const std::vector<Envelope>& all) { return all.size() >= 2; }, 1s))
        << "the CANCEL never came";
    const auto all = host.Received();
    const std::string id = all.at(0).ID;
    EXPECT_EQ(WithoutId(host.ReceivedBodies().at(1), id),
              R"({"jsonrpc":"2.0","id":"ID","reply_to":"ID","kind":"CANCEL","flags":{},"meta":{}})");
  }
}

// A value no one reads never fails a frame: an unknown member of the
// envelope, or of the params, holding a number no double can hold (a later
// host may add one). A value that is read fails that request alone.
TEST(BusBytes, ValuesNobodyReadsFailNothing) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitHelloAnswered());
  const std::string kAnswer =
      R"(","kind":"RESPONSE","result":{"config":{}},"flags":{},"meta":{}})";
  host.SendBody(R"({"jsonrpc":"2.0","id":"j1","kind":"REQUEST","method":"lifecycle.config.get",)"
                R"("junk":1e309,"flags":{},"meta":{"later":[1e400]}})");
  auto body = host.AnswerBody("j1");
  ASSERT_TRUE(body) << "the plugin stopped reading";
  EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":"j1)" + kAnswer);
  host.SendBody(R"({"jsonrpc":"2.0","id":"j2","kind":"REQUEST","method":"lifecycle.config.get",)"
                R"("params":{"n":1e309}})");
  body = host.AnswerBody("j2");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":"j2)" + kAnswer);
  host.SendBody(R"({"jsonrpc":"2.0","id":"j3","kind":"REQUEST","method":"lifecycle.load",)"
                R"("params":{"config":{"n":1e309}}})");
  body = host.AnswerBody("j3");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":"j3","kind":"ERROR","error":{"code":"INTERNAL",)"
                   R"("message":"json: number out of range in field config.n","retryable":false},)"
                   R"("flags":{},"meta":{}})");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace dovrin::testkit
