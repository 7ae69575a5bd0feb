/*
 * Drives the host side of the plugin bus without a plugin process, over an in-memory store.
 * Requests enter in two ways: Handle returns its answer or error to the caller, while Serve takes
 * a whole envelope and sends the reply through the sender, which here appends to an Outbox. Events
 * for subscribers leave through that same sender, so the order of the recorded envelopes is the
 * order a plugin would see. Work started by a perception goes on after the answer, so tests wait
 * for a number of envelopes or for the agent to be idle before they count anything.
 */
#include "devhost/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dovrin::devhost {
namespace {

using namespace std::chrono_literals;
using pluginbus::Envelope;

// Text that is not a JSON object fails the test but still yields an empty object, so the calling
// test runs on and reports its own checks as well.
json::Object obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object{};
}

// An error is reported with its code and message, and the caller then gets an empty object. A
// result that is valid but no object, such as the array from chain.nodes.list, also comes back
// empty and without a failure, so such answers must be read directly.
json::Object resultOf(const tl::expected<json::Any, ServiceError>& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().Code + " " + answer.error().Message);
  if (!answer) return {};
  json::Value v = answer->ToValue();
  return v.is_object() ? v.get_object() : json::Object{};
}

// Records what the services send to the plugin.
class Outbox {
 public:
  // The returned function holds a pointer to this Outbox, which therefore has to outlive whatever
  // the function is given to.
  HostServices::Sender Sender() {
    return [this](const Envelope& e) {
      std::lock_guard g(mu_);
      sent_.push_back(e);
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so the caller can read it while more envelopes arrive.
  // After ten seconds it returns what there is, which may be fewer than n, so callers check the
  // size before indexing. WaitFor(0) does not block and serves as a snapshot.
  std::vector<Envelope> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Envelope> sent_;
};

// Member order matters: services is built last from the store pointer and the outbox's sender, and
// is destroyed first, while both still exist. Moving it up would leave it with dangling pointers.
struct Fixture {
  Fixture() : store(open()), services(store.get(), outbox.Sender(), 1ms) {}
  static std::unique_ptr<Store> open() {
    auto s = Store::Open(":memory:");
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  Outbox outbox;
  std::unique_ptr<Store> store;
  HostServices services;
};

// A pattern may leave out the leading "agent." of the type, and an empty one or "*" matches
// everything. A trailing ".*" covers any depth below it, so "chain.*" takes
// "agent.chain.node.appended". Matching starts at the front and respects whole segments:
// "node.appended" and "chainx.*" both fail.
TEST(Services, PatternsTable) {
  struct {
    const char* pattern;
    const char* type;
    bool want;
  } cases[] = {
      {"chain.node.appended", "agent.chain.node.appended", true},
      {"agent.chain.node.appended", "agent.chain.node.appended", true},
      {"", "agent.chain.node.appended", true},
      {"*", "agent.anything", true},
      {"chain.*", "agent.chain.node.appended", true},
      {"chain.node.*", "agent.chain.node.appended", true},
      {"chain.state", "agent.chain.node.appended", false},
      {"chainx.*", "agent.chain.node.appended", false},
      {"node.appended", "agent.chain.node.appended", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatternMatches(c.pattern, c.type), c.want) << c.pattern << " / " << c.type;
  }
}

TEST(Services, RefusalsCarryTheirCode) {
  Fixture f;
  // A chain that exists but is closed is needed to tell FAILED_PRECONDITION from the NOT_FOUND of
  // an unknown id.
  auto closed = f.store->CreateChildChain("p", "rk");
  ASSERT_TRUE(closed);
  ASSERT_TRUE(f.store->SetChainStatus(closed->ID, kChainClosed));
  // An empty message means that only the code is compared; those rows have a field of the wrong
  // JSON type.
  struct {
    const char* subject;
    std::string params;
    const char* code;
    std::string message;
  } cases[] = {
      {"system.nope", "{}", "UNKNOWN_SUBJECT", "unknown subject: system.nope"},
      {"plugin.storage.get", R"({"namespace":"sessions"})", "INVALID_ARGUMENT", "key is required"},
      {"plugin.storage.list", R"({})", "INVALID_ARGUMENT", "namespace is required"},
      {"plugin.storage.put", R"({"namespace":"n","key":5})", "INVALID_ARGUMENT", ""},
      {"chain.nodes.list", R"({"chain_id":"missing"})", "NOT_FOUND", "chain \"missing\" not found"},
      {"chain.nodes.list", R"({})", "INVALID_ARGUMENT", "chain_id is required"},
      {"perception.route", R"({"message":{"text":"x"}})", "INVALID_ARGUMENT",
       "target_chain_id is required"},
      {"perception.route", R"({"message":{"text":"x"},"target_chain_id":"missing"})", "NOT_FOUND",
       "chain \"missing\" not found"},
      {"perception.route", R"({"message":{"text":"x"},"target_chain_id":")" + closed->ID + R"("})",
       "FAILED_PRECONDITION", "chain " + Quote(closed->ID) + " is closed"},
      {"perception.route", R"({"message":"text","target_chain_id":"c"})", "INVALID_ARGUMENT", ""},
  };
  for (const auto& c : cases) {
    auto answer = f.services.Handle(c.subject, obj(c.params));
    ASSERT_FALSE(answer) << c.subject << " " << c.params;
    EXPECT_EQ(answer.error().Code, c.code) << c.subject << " " << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().Message, c.message) << c.params;
    }
  }
  // A refused perception leaves no node behind.
  auto nodes = f.store->ListNodes(closed->ID, 0, 10, true);
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
}

TEST(Services, StorageThroughTheBus) {
  Fixture f;
  auto put = f.services.Handle("plugin.storage.put",
                               obj(R"({"namespace":"sessions","key":"s1","value":{"id":"s1"}})"));
  EXPECT_EQ(json::Encode(resultOf(put).at("entry").get_object().at("value")), R"({"id":"s1"})");
  ASSERT_TRUE(f.services.Handle("plugin.storage.put",
                                obj(R"({"namespace":"sessions","key":"s2","value":2})")));

  auto got = resultOf(
      f.services.Handle("plugin.storage.get", obj(R"({"namespace":"sessions","key":"s1"})")));
  EXPECT_EQ(got.at("found"), json::Value(true));
  EXPECT_EQ(json::StringAt(got.at("entry").get_object(), "key"), "s1");
  auto missing = resultOf(
      f.services.Handle("plugin.storage.get", obj(R"({"namespace":"sessions","key":"zz"})")));
  EXPECT_EQ(missing.at("found"), json::Value(false));
  EXPECT_FALSE(missing.contains("entry"));

  // With s1 and s2 stored and a limit of 1, the first page holds s1 and hands out "s1" as the
  // cursor. Passing that back gives the page after s1, and its empty cursor says that nothing
  // follows.
  auto page = resultOf(f.services.Handle("plugin.storage.list",
                                         obj(R"({"namespace":"sessions","cursor":"","limit":1})")));
  EXPECT_EQ(page.at("entries").get_array().size(), 1u);
  EXPECT_EQ(json::StringAt(page, "next_cursor"), "s1");
  auto last = resultOf(f.services.Handle(
      "plugin.storage.list", obj(R"({"namespace":"sessions","cursor":"s1","limit":1})")));
  EXPECT_EQ(json::StringAt(last, "next_cursor"), "");

  auto del = resultOf(
      f.services.Handle("plugin.storage.delete", obj(R"({"namespace":"sessions","key":"s1"})")));
  EXPECT_EQ(del.at("deleted"), json::Value(true));
}

// Serve has no return value to inspect, so the answer is read from the outbox and paired with the
// request by its ID. WaitHello is asked only after the hello was served.
TEST(Services, HelloGrantsWhatThePluginWants) {
  Fixture f;
  Envelope hello = pluginbus::NewRequest(
      "system.hello", json::Any(obj(R"({"plugin_id":"dovrin-code","protocol_version":1,
                                        "caps_want":["perception.route","system.log"]})")));
  f.services.Serve(hello);
  auto sent = f.outbox.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, pluginbus::kKindResponse);
  EXPECT_EQ(sent[0].ID, hello.ID);
  json::Object result = sent[0].Result.ToValue().get_object();
  EXPECT_EQ(json::Encode(result.at("caps_granted")), R"(["perception.route","system.log"])");
  EXPECT_EQ(result.at("protocol_version").to_number<int64_t>(), 1);
  EXPECT_TRUE(f.services.WaitHello(Context::Background()));
}

TEST(Services, ErrorsGoBackAsErrorEnvelopes) {
  Fixture f;
  Envelope req = pluginbus::NewRequest("no.such.subject", json::Any(json::Object{}));
  f.services.Serve(req);
  auto sent = f.outbox.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, pluginbus::kKindError);
  EXPECT_EQ(sent[0].ID, req.ID);
  ASSERT_TRUE(sent[0].Error.has_value());
  EXPECT_EQ(sent[0].Error->Code, "UNKNOWN_SUBJECT");
}

TEST(Services, ChildChainsAndTheirNodes) {
  Fixture f;
  auto main = f.store->MainChain();
  ASSERT_TRUE(main);
  auto created = resultOf(f.services.Handle(
      "chain.child.create", obj(R"({"purpose":"Dovrin Code session for /w","routing_key":"rk"})")));
  EXPECT_EQ(json::StringAt(created, "parent_chain_id"), main->ID);
  EXPECT_EQ(json::StringAt(created, "status"), "active");
  EXPECT_EQ(json::StringAt(created, "routing_key"), "rk");
  EXPECT_EQ(created.at("created"), json::Value(true));
  std::string chain(json::StringAt(created, "chain_id"));
  ASSERT_FALSE(chain.empty());

  // These nodes go straight into the store, so no agent adds its own and the chain holds exactly
  // three.
  for (int i = 0; i < 3; ++i) {
    ChainNode n;
    n.ChainID = chain;
    n.NodeType = "message";
    n.Role = "user";
    ASSERT_TRUE(f.store->AppendNode(n, true));
  }
  // from_seq is exclusive: of the sequences 1, 2 and 3, starting from 1 leaves 2 and 3, within the
  // limit of 5.
  auto listed = f.services.Handle("chain.nodes.list",
                                  obj(R"({"chain_id":")" + chain + R"(","from_seq":1,"limit":5})"));
  ASSERT_TRUE(listed);
  json::Value nodes = listed->ToValue();
  ASSERT_TRUE(nodes.is_array());
  ASSERT_EQ(nodes.get_array().size(), 2u);
  EXPECT_EQ(nodes.get_array()[0].get_object().at("sequence").to_number<int64_t>(), 2);
}

TEST(Services, RoutedPerceptionIsAnsweredBeforeTheAgentStreams) {
  Fixture f;
  auto chain = f.store->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  auto sub = resultOf(
      f.services.Handle("agent.event.subscribe", obj(R"({"pattern":"chain.node.appended"})")));
  std::string sub_id(json::StringAt(sub, "subscription_id"));
  ASSERT_FALSE(sub_id.empty());
  // A subscription to something else receives nothing.
  ASSERT_TRUE(f.services.Handle("agent.event.subscribe", obj(R"({"pattern":"chain.state"})")));

  Envelope route = pluginbus::NewRequest(
      "perception.route",
      json::Any(
          obj(R"({"message":{"text":"hi","visible_payload":{"text":"hi"}},"target_chain_id":")" +
              chain->ID + R"("})")));
  f.services.Serve(route);
  // Four envelopes are one response and three events. The perception is stored as a node as well
  // but raises no event for the subscriber, which is why the types start with "thinking".
  auto sent = f.outbox.WaitFor(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Kind, pluginbus::kKindResponse);
  EXPECT_EQ(sent[0].ID, route.ID);
  const char* types[] = {"thinking", "tool_call", "message"};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(sent[i].Kind, pluginbus::kKindEvent);
    EXPECT_EQ(sent[i].Method, "event.deliver");
    json::Object params = sent[i].Params.ToValue().get_object();
    EXPECT_EQ(json::StringAt(params, "subscription_id"), sub_id);
    const json::Object& event = params.at("event").get_object();
    EXPECT_EQ(json::StringAt(event, "type"), kNodeAppendedEvent);
    EXPECT_EQ(json::StringAt(event.at("data").get_object(), "node_type"), types[i - 1]);
  }

  // After unsubscribing, further answers reach nobody.
  ASSERT_TRUE(f.services.Handle("agent.event.unsubscribe",
                                obj(R"({"subscription_id":")" + sub_id + R"("})")));
  // Handle returns its answer instead of sending it, so a fifth envelope could only be an event
  // that still got out.
  ASSERT_TRUE(f.services.Handle(
      "perception.route",
      obj(R"({"message":{"text":"again"},"target_chain_id":")" + chain->ID + R"("})")));
  // Without this wait the count below could be taken before the agent had written its nodes, and
  // would prove nothing.
  ASSERT_TRUE(f.services.agent().WaitIdle(10s));
  EXPECT_EQ(f.outbox.WaitFor(0).size(), 4u);
  auto nodes = f.store->ListNodes(chain->ID, 0, 20, true);
  ASSERT_TRUE(nodes);
  // Each of the two perceptions leaves four nodes: itself, then thinking, tool_call and message.
  EXPECT_EQ(nodes->size(), 8u);
}

TEST(Services, EmittedPerceptionsGoToTheMainChain) {
  Fixture f;
  auto main = f.store->MainChain();
  ASSERT_TRUE(main);
  // No target chain is given, unlike perception.route, which refuses a request without one.
  auto answer = resultOf(f.services.Handle("perception.emit", obj(R"({"message":{"text":"x"}})")));
  EXPECT_EQ(json::StringAt(answer, "chain_id"), main->ID);
  ASSERT_TRUE(f.services.agent().WaitIdle(10s));
  auto nodes = f.store->ListNodes(main->ID, 0, 10, true);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 4u);
  EXPECT_EQ(nodes->front().NodeType, "perception");
}

}  // namespace
}  // namespace dovrin::devhost
