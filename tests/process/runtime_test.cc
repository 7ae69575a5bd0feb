// The process entry, the handshake and the host's requests, against the real
// binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "helpers.h"
#include "kit/child_process.h"
#include "protocol/schema.h"

namespace dovrin::testkit {
namespace {

// Runs the plugin as a child process, plays its host, and checks the frames it sends, its exit
// status and its standard error. A run opens with the plugin's system.hello; once that is
// answered, the host can load it, make requests and deliver events, and closing stdin ends it with
// status 0. Closing stdin sooner counts as a failed hello, so tests that expect a normal exit get
// an answer first. Granted caps and scripted replies are set before Start.
const std::vector<std::string> kWanted = {
    "perception.route",      "chain.child.create",      "chain.state.get",    "chain.nodes.list",
    "routing.bind",          "routing.resolve",         "routing.list",       "agent.event.subscribe",
    "agent.event.unsubscribe", "plugin.storage.get",    "plugin.storage.put", "plugin.storage.delete",
    "plugin.storage.list",   "system.log",              "system.ping"};

std::vector<std::string> Strings(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v.get_array()) out.emplace_back(x.get_string().c_str());
  return out;
}

TEST(Runtime, FirstFrameIsTheHelloWithExactlyTheWantedCaps) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  ASSERT_TRUE(host.WaitCalls("system.hello", 1));
  // Index 0 among all received frames, so nothing may be sent ahead of the hello.
  Envelope hello = host.Received().at(0);
  EXPECT_EQ(hello.Kind, "REQUEST");
  EXPECT_EQ(hello.Method, "system.hello");
  EXPECT_EQ(hello.ID.size(), 36u);
  json::Object params = hello.Params.ToValue().get_object();
  EXPECT_EQ(params.size(), 4u);
  EXPECT_EQ(params.at("plugin_id"), "dovrin-code");
  EXPECT_EQ(params.at("name"), "dovrin-code");
  EXPECT_EQ(params.at("protocol_version").as_double(), 1);
  // Compared as vectors, so the order counts as well as the content.
  EXPECT_EQ(Strings(params.at("caps_want")), kWanted);
  EXPECT_EQ(hello.Meta_.PluginID, "dovrin-code");
  EXPECT_TRUE(hello.Meta_.Caps.empty());
  ASSERT_TRUE(host.Request("lifecycle.config.get", json::Any()));  // the hello was answered
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(Runtime, GrantedCapsTravelOnLaterRequests) {
  TempDir home;
  FakeHost host;
  // Must come before the start, because the plugin learns its caps from the answer to the hello.
  host.SetGrantedCaps(std::vector<std::string>{"system.log", "agent.event.subscribe"});
  StartAndLoad(host, home);
  auto subs = host.Calls("agent.event.subscribe");
  ASSERT_EQ(subs.size(), 1u);
  // The two granted caps travel, not the fifteen asked for. The subscribe is part of the load, so
  // it is on record once StartAndLoad returns.
  EXPECT_EQ(subs[0].Meta_.Caps, (std::vector<std::string>{"system.log", "agent.event.subscribe"}));
  EXPECT_EQ(subs[0].Meta_.PluginID, "dovrin-code");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(Runtime, HelloFailuresEndWithStatusOneAndTheErrorOnStderr) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> script;
    std::string want_stderr;
  } cases[] = {
      {"error answer",
       [](FakeHost& h) { h.FailNext("system.hello", "FORBIDDEN", "plugin not allowed"); },
       "system.hello: FORBIDDEN: plugin not allowed\n"},
      {"stdin closed before the answer",
       [](FakeHost& h) {
         // The reply is dropped as well, so the plugin meets the end of input while still waiting
         // for its answer.
         h.On("system.hello", [&h](const Envelope&) {
           h.CloseStdin();
           return HostReply::Drop();
         });
       },
       "system.hello: pluginbus: connection closed\n"},
      {"undecodable result",
       [](FakeHost& h) {
         h.On("system.hello", [](const Envelope&) {
           // A string stands where an array is required: the answer itself is a success, and only
           // decoding it fails.
           return HostReply::Ok(json::Object{{"caps_granted", "all of them"}});
         });
       },
       "decode hello: json: cannot unmarshal string into field caps_granted of type array\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    FakeHost host;
    c.script(host);
    host.Start(PluginBinary(), IsolatedEnv(home));
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_EQ(host.Stderr(), c.want_stderr);
  }
}

TEST(Runtime, StdinClosedAfterHelloUnloadsOnceAndExitsZero) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  // The unload closed the server (the host is gone, so its unsubscribe cannot
  // reach it) and removed the socket file.
  EXPECT_NE(::stat(socket.c_str(), &st), 0);
}

TEST(Runtime, UnloadIsAnsweredShutsDownOnceAndLaterRequestsAreAnswered) {
  TempDir home;
  FakeHost host;
  std::string socket = StartAndLoad(host, home);
  auto unload = host.Request("lifecycle.unload", json::Any());
  ASSERT_TRUE(unload);
  EXPECT_EQ(unload->Kind, "RESPONSE");
  EXPECT_EQ(json::Encode(unload->Result), "{}");
  // Here stdin is still open and the host can be reached, so the unsubscribe has to arrive.
  ASSERT_TRUE(host.WaitCalls("agent.event.unsubscribe", 1));
  struct stat st {};
  // The unload may be answered before the shutdown has finished, so the socket's removal is polled
  // for up to five seconds.
  EXPECT_TRUE(WaitFor([&] { return ::stat(socket.c_str(), &st) != 0; }, 5s));

  auto again = host.Request("lifecycle.unload", json::Any());
  ASSERT_TRUE(again);
  EXPECT_EQ(json::Encode(again->Result), "{}");
  auto cfg = host.Request("lifecycle.config.get", json::Any());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Kind, "RESPONSE");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
  // Counted after the process has ended, so a late unsubscribe from the second unload would show
  // up too.
  EXPECT_EQ(host.Calls("agent.event.unsubscribe").size(), 1u);
}

TEST(Runtime, HostRequestsTable) {
  TempDir home;
  FakeHost host;
  host.Start(PluginBinary(), IsolatedEnv(home));
  // A load without params loads the defaults: the socket under the home directory.
  auto load = host.Request("lifecycle.load", json::Any());
  ASSERT_TRUE(load);
  ASSERT_EQ(load->Kind, "RESPONSE") << (load->Error ? load->Error->Message : "");
  EXPECT_EQ(json::Encode(load->Result), R"({"platform_name":"dovrin-code"})");
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".dovrin" / "run" / "dovrin-code.sock"));

  struct Case {
    std::string method;
    json::Any params;
    std::string kind;
    std::string want;  // error message, or encoded result
  } cases[] = {
      {"system.ping", json::Object{}, "ERROR", "unknown subject: system.ping"},
      {"tool.execute", json::Object{{"name", "x"}}, "ERROR", "plugin does not implement tools"},
      {"hook.execute", json::Object{{"id", "h"}}, "ERROR", "plugin does not implement hooks"},
      {"lifecycle.config.get", json::Any(), "RESPONSE", R"({"config":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto a = host.Request(c.method, c.params);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Kind, c.kind);
    if (c.kind == "ERROR") {
      ASSERT_TRUE(a->Error);
      // The refusals share one code, and only the message tells them apart. system.ping is refused
      // although kWanted lists it: that list names what the plugin asks to call, not what it
      // serves.
      EXPECT_EQ(a->Error->Code, "INTERNAL");
      EXPECT_EQ(a->Error->Message, c.want);
      EXPECT_FALSE(a->Error->Retryable);
    } else {
      EXPECT_EQ(json::Encode(a->Result), c.want);
    }
  }

  auto send = host.Request("transmission.send",
                           json::Object{{"target", json::Object{{"platform", "dovrin-code"}}},
                                        {"message", json::Object{{"parts", json::Array{}}}}});
  ASSERT_TRUE(send);
  json::Object r = send->Result.ToValue().get_object();
  EXPECT_EQ(r.at("success"), true);
  std::string id(r.at("platform_message_id").get_string().c_str());
  EXPECT_TRUE(std::regex_match(id, std::regex("dovrin-code-[0-9]{19}"))) << id;
  EXPECT_FALSE(r.contains("error"));
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(Runtime, ACancelledLoadIsStillAnswered) {
  TempDir home;
  FakeHost host;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds back the subscribe's answer, and with it the load, until the cancel has been sent. The
  // predicate covers a release that comes before the wait, and the time limit keeps a failed test
  // from hanging.
  host.On("agent.event.subscribe", [&](const Envelope&) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
    return HostReply::Ok(json::Object{{"subscription_id", "s1"}});
  });
  host.Start(PluginBinary(), IsolatedEnv(home));
  // As a real host, answer the hello before sending anything: else the end of
  // input below could overtake the answer.
  ASSERT_TRUE(host.WaitHelloAnswered());
  std::string socket = (home.path() / "dc.sock").string();
  // Does not wait for the answer, since the load cannot finish yet; the id serves both to cancel
  // the request and to collect its answer.
  std::string id =
      host.SendRequest("lifecycle.load", json::Object{{"config", json::Object{{"socket_path", socket}}}});
  // Shows that the load is under way, so the cancel cannot overtake it.
  ASSERT_TRUE(host.WaitCalls("agent.event.subscribe", 1));
  host.Send(pluginbus::NewCancel(id));
  {
    // Changing the flag under the mutex keeps the handler from missing it between its check and
    // its sleep.
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  auto answer = host.WaitAnswer(id);
  ASSERT_TRUE(answer);
  // The cancel does not turn the answer into an error: the load completes once the subscribe is
  // released.
  EXPECT_EQ(answer->Kind, "RESPONSE");
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

TEST(Runtime, EventsForUnknownSubscriptionsAreIgnoredAndBadOnesLogged) {
  TempDir home;
  FakeHost host;
  StartAndLoad(host, home);
  // Well formed but with an id the plugin was never given; it must be dropped without a trace in
  // the log, as checked below.
  host.DeliverEvent("no-such-subscription", json::Object{{"type", "agent.chain.node.appended"}});
  Envelope bad;
  bad.JSONRPC = "2.0";
  bad.Kind = "EVENT";
  bad.Method = "event.deliver";
  bad.Params = json::Object{{"subscription_id", 42}};
  host.Send(bad);
  ASSERT_TRUE(host.WaitStderr("pluginsdk.event_decode_failed"));
  std::string err = host.Stderr();
  // Fixes the layout of the line, from timestamp to field names, but leaves the error text after
  // err= open.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN pluginsdk.event_decode_failed component=pluginsdk plugin=dovrin-code err=)")))
      << err;
  EXPECT_EQ(err.find("no-such-subscription"), std::string::npos);
  // Still serving.
  auto cfg = host.Request("lifecycle.config.get", json::Any());
  ASSERT_TRUE(cfg);
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(Runtime, HelpAndUnknownArguments) {
  TempDir home;
  {
    FakeHost host;
    host.Start(PluginBinary(), IsolatedEnv(home), {"--help"});
    EXPECT_EQ(host.Wait(), 0);
  }
  {
    FakeHost host;
    host.Start(PluginBinary(), IsolatedEnv(home), {"--bogus"});
    // Status 2 marks a bad command line, as distinct from status 1 for a failed hello.
    EXPECT_EQ(host.Wait(), 2);
    EXPECT_NE(host.Stderr().find("unknown argument --bogus"), std::string::npos);
  }
  {
    // The protocol's schema, printed without serving anything.
    Output out = testkit::Run({PluginBinary(), "--protocol-schema"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, protocol::ProtocolSchemaText());
  }
  {
    Output out = testkit::Run({PluginBinary(), "--version"});
    EXPECT_EQ(out.status, 0) << out.err;
    // Pins both version numbers, so a change to either must be made here too.
    EXPECT_EQ(out.out, "dovrin-code 1.0.0 (client protocol 4)\n");
  }
}

}  // namespace
}  // namespace dovrin::testkit
