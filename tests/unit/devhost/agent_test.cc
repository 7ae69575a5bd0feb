#include "devhost/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dovrin::devhost {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On bad input the
// failure is recorded and an empty object is returned, so the caller carries on.
json::Object jsonObject(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object{};
}

TEST(AgentPlan, RepliesWithThinkingToolCallAndQuote) {
  struct {
    const char* name;
    const char* content;
    // The text that must follow "You said: " in the final message.
    std::string quoted;
    std::string files;  // the tool call's "files", as JSON
  } cases[] = {
      {"text part wins over the visible text",
       R"({"text":"hi\n[attached file] /w/a.go","content_parts":[{"type":"text","text":"hi"},
           {"type":"file","file_path":"/w/a.go"}],
           "raw_data":{"downloaded_files":[{"path":"/w/a.go","file_path":"/w/a.go"}]}})",
       "hi", R"(["/w/a.go"])"},
      {"downloaded files, path else file_path",
       R"({"text":"two","raw_data":{"downloaded_files":[{"path":"/w/a"},{"file_path":"/w/b"},{}]}})",
       "two", R"(["/w/a","/w/b"])"},
      {"file parts when no downloaded files",
       R"({"text":"[attached directory] /w/src","content_parts":[{"type":"directory","file_path":"/w/src"}]})",
       "[attached directory] /w/src", R"(["/w/src"])"},
      {"plain text", R"({"text":"just words"})", "just words", "[]"},
      {"nothing at all", R"({})", "", "[]"},
  };
  // The quote comes from the text part if there is one, else from the whole visible text,
  // attachment marker included. Paths come from downloaded_files first, and file parts are used
  // only without them, so "/w/a.go" is listed once in the first row although both name it. A
  // downloaded entry with neither path nor file_path is skipped.
  for (const auto& c : cases) {
    auto plan = PlanReply(jsonObject(c.content), "call-7");
    ASSERT_EQ(plan.size(), 3u) << c.name;
    EXPECT_EQ(plan[0].NodeType, "thinking") << c.name;
    EXPECT_EQ(plan[1].NodeType, "tool_call") << c.name;
    EXPECT_EQ(plan[2].NodeType, "message") << c.name;
    for (const auto& d : plan) EXPECT_EQ(d.Role, "assistant") << c.name;
    EXPECT_FALSE(json::StringAt(plan[0].Content, "text").empty()) << c.name;
    // Encode writes the members in name order, so the expected text has call_id, files, tool
    // whatever order the plan added them in.
    EXPECT_EQ(json::Encode(plan[1].Content),
              R"({"call_id":"call-7","files":)" + c.files + R"(,"tool":"list_attachments"})")
        << c.name;
    // The expected side goes through Encode too, so that escaping is the same on both sides.
    EXPECT_EQ(json::Encode(plan[2].Content),
              json::Encode(json::Object{{"text", "You said: " + c.quoted}}))
        << c.name;
  }
}

TEST(AgentPlan, PerceptionContentIsTheVisiblePayload) {
  struct {
    const char* message;
    const char* want;
  } cases[] = {
      {R"({"text":"outer","visible_payload":{"text":"inner","session_id":"s"}})",
       R"({"session_id":"s","text":"inner"})"},
      {R"({"text":"outer"})", R"({"text":"outer"})"},
      {R"({"text":"outer","visible_payload":"not an object"})", R"({"text":"outer"})"},
      {R"({})", R"({"text":""})"},
  };
  // A visible_payload counts only if it is an object; the string in the third row is passed over
  // for the outer text. With no text at all the result still has a "text" member, which is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(PerceptionContent(jsonObject(c.message))), c.want) << c.message;
  }
}

TEST(AgentPlan, EventDataRepeatsTheCallIDOfToolCalls) {
  ChainNode call;
  call.ID = "n2";
  call.ChainID = "c";
  call.Sequence = 2;
  call.NodeType = "tool_call";
  call.Role = "assistant";
  call.Content = json::Object{{"call_id", "call-1"}, {"tool", "list_attachments"}};
  json::Object data = NodeEventData(call);
  EXPECT_EQ(json::StringAt(data, "call_id"), "call-1");
  EXPECT_EQ(json::StringAt(data, "chain_id"), "c");
  EXPECT_EQ(json::StringAt(data, "node_type"), "tool_call");
  ASSERT_TRUE(data.contains("sequence"));
  EXPECT_EQ(data.at("sequence").to_number<int64_t>(), 2);

  // A copy of the tool call with another type and content, to show that call_id isn't added to the
  // event of an ordinary message.
  ChainNode msg = call;
  msg.NodeType = "message";
  msg.Content = json::Object{{"text", "x"}};
  EXPECT_FALSE(NodeEventData(msg).contains("call_id"));
}

// Collects the events the agent streams.
class Events {
 public:
  // The returned function keeps a pointer to this object, so Events has to outlive the agent that
  // holds it. The tests declare Events before Agent, and locals are destroyed in reverse order.
  Agent::EventSink Sink() {
    return [this](const std::string& type, json::Object data) {
      std::lock_guard g(mu_);
      got_.emplace_back(type, std::move(data));
      cv_.notify_all();
    };
  }
  // Returns a copy made under the lock, once n events are there or ten seconds have passed. A
  // timeout isn't reported, so callers must check the size. WaitFor(0) doesn't wait and just shows
  // what has arrived so far.
  std::vector<std::pair<std::string, json::Object>> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  // Guards got_, which the agent's thread fills while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Object>> got_;
};

TEST(Agent, RecordsThePerceptionThenStreamsTheAnswer) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  Agent agent(store->get(), events.Sink(), 1ms);

  auto message = jsonObject(R"({"text":"t","visible_payload":{"text":"hello","content_parts":[
      {"type":"text","text":"hello"}],"raw_data":{"downloaded_files":[{"path":"/w/f.txt"}]}}})");
  auto job = agent.Perceive(chain->ID, message);
  ASSERT_TRUE(job) << job.error().message();
  // The perception is stored before any answer is scheduled.
  auto stored = (*store)->ListNodes(chain->ID, 0, 10, true);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().NodeType, "perception");
  EXPECT_EQ(stored->front().Role, "user");
  EXPECT_EQ(json::StringAt(stored->front().Content, "text"), "hello");
  EXPECT_EQ(stored->front().ID, job->PerceptionNodeID);

  agent.Reply(std::move(*job));
  auto got = events.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  // The perception took sequence 1, so the answer's three nodes start at 2.
  struct {
    int64_t sequence;
    const char* node_type;
  } want[] = {{2, "thinking"}, {3, "tool_call"}, {4, "message"}};
  // Starts at the perception and moves on with each event, so the loop proves one unbroken chain:
  // perception, thinking, tool call, message.
  std::string previous = stored->front().ID;
  for (size_t i = 0; i < 3; ++i) {
    const auto& [type, data] = got[i];
    EXPECT_EQ(type, kNodeAppendedEvent);
    EXPECT_EQ(data.at("sequence").to_number<int64_t>(), want[i].sequence);
    EXPECT_EQ(json::StringAt(data, "node_type"), want[i].node_type);
    EXPECT_EQ(json::StringAt(data, "chain_id"), chain->ID);
    EXPECT_EQ(json::StringAt(data, "role"), "assistant");
    EXPECT_EQ(json::StringAt(data, "parent_node_id"), previous);  // each follows the one before
    previous = std::string(json::StringAt(data, "id"));
  }
  const json::Object& call = got[1].second;
  const json::Object& content = call.at("content").get_object();
  // The call id is made by the agent here, so the test can only compare the event's copy with the
  // one inside the content.
  EXPECT_EQ(json::StringAt(call, "call_id"), json::StringAt(content, "call_id"));
  EXPECT_EQ(json::Encode(content.at("files")), R"(["/w/f.txt"])");
  EXPECT_EQ(json::StringAt(got[2].second.at("content").get_object(), "text"), "You said: hello");

  // The third event may be seen before the job has finished, so wait for idle before counting what
  // is stored: one perception and three answer nodes.
  ASSERT_TRUE(agent.WaitIdle(10s));
  auto all = (*store)->ListNodes(chain->ID, 0, 10, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

TEST(Agent, AnswersPerceptionsOneAfterAnother) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  Agent agent(store->get(), events.Sink(), 1ms);
  // Both perceptions are recorded before either answer starts: replying to the
  // first before the second is perceived would let its first step land in
  // between on a slow machine.
  std::vector<Agent::Job> jobs;
  for (const char* text : {"one", "two"}) {
    auto job = agent.Perceive(chain->ID, json::Object{{"text", text}});
    ASSERT_TRUE(job);
    jobs.push_back(std::move(*job));
  }
  for (auto& job : jobs) agent.Reply(std::move(job));
  ASSERT_TRUE(agent.WaitIdle(10s));
  auto nodes = (*store)->ListNodes(chain->ID, 0, 20, true);
  ASSERT_TRUE(nodes);
  std::vector<std::string> kinds;
  for (const auto& n : *nodes) kinds.push_back(n.NodeType);
  // The answers follow in order, one after the other.
  EXPECT_EQ(kinds, (std::vector<std::string>{"perception", "perception", "thinking", "tool_call",
                                             "message", "thinking", "tool_call", "message"}));
  // Two perceptions fill indexes 0 and 1, so the first answer's message is at 4 and the second's
  // at 7.
  EXPECT_EQ(json::StringAt(nodes->at(4).Content, "text"), "You said: one");
  EXPECT_EQ(json::StringAt(nodes->at(7).Content, "text"), "You said: two");
}

TEST(AgentPlan, DelegationIsAskedForByWord) {
  struct {
    const char* text;
    bool wants;
  } cases[] = {{"please delegate the tests", true},
               {"DELEGATE", true},
               {"Delegated.", true},
               {"deleg ate", false},
               {"", false},
               {"relegate", false}};
  for (const auto& c : cases) EXPECT_EQ(WantsDelegation(c.text), c.wants) << c.text;
}

TEST(Agent, DelegationSpawnsAChildOfTheTargetChain) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  Agent agent(store->get(), events.Sink(), 1ms);
  auto job = agent.Perceive(chain->ID, json::Object{{"text", "Delegate the review"}});
  ASSERT_TRUE(job);
  agent.Reply(std::move(*job));
  ASSERT_TRUE(agent.WaitIdle(10s));

  auto chains = (*store)->ListChains();
  ASSERT_TRUE(chains);
  std::vector<ChainRecord> children;
  // The list also holds chains other than the new child, at least the target itself, so children
  // are picked out by their parent.
  for (const auto& c : *chains) {
    if (c.ParentChainID == chain->ID) children.push_back(c);
  }
  ASSERT_EQ(children.size(), 1u);
  const ChainRecord& child = children[0];
  EXPECT_EQ(child.Status, kChainActive);  // it keeps working until stopped

  auto got = events.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  // The child's first node comes first, then the parent's answer naming the child.
  EXPECT_EQ(json::StringAt(got[0].second, "chain_id"), child.ID);
  EXPECT_EQ(json::StringAt(got[0].second.at("content").get_object(), "text"),
            "Working on: Delegate the review");
  std::vector<std::string> kinds;
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(json::StringAt(got[i].second, "chain_id"), chain->ID);
    kinds.emplace_back(json::StringAt(got[i].second, "node_type"));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "tool_call", "tool_call", "message"}));
  // Index 0 is the child's node and 1 the parent's thinking, so 2 is the first of the two tool
  // calls, the one that names the new chain.
  const json::Object& call = got[2].second.at("content").get_object();
  EXPECT_EQ(json::StringAt(call, "tool"), "delegate");
  EXPECT_EQ(json::StringAt(call, "chain_id"), child.ID);
}

TEST(Agent, ClosedChainsAreRefusedAndStopAnAnswer) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  // A long pause, so the chain can be closed before the first answer node.
  Agent agent(store->get(), events.Sink(), 200ms);
  auto job = agent.Perceive(chain->ID, json::Object{{"text", "x"}});
  ASSERT_TRUE(job);
  // The chain is closed after the perception was accepted, so the queued job meets a closed chain
  // and must end without adding a node or sending an event.
  ASSERT_TRUE((*store)->SetChainStatus(chain->ID, kChainClosed));
  agent.Reply(std::move(*job));
  ASSERT_TRUE(agent.WaitIdle(10s));
  EXPECT_TRUE(events.WaitFor(0).empty());

  auto refused = agent.Perceive(chain->ID, json::Object{{"text", "y"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is closed"), std::string::npos);
  auto unknown = agent.Perceive("no-such-chain", json::Object{{"text", "y"}});
  EXPECT_FALSE(unknown);
  auto nodes = (*store)->ListNodes(chain->ID, 0, 20, true);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 1u);  // only the first perception
}

TEST(Agent, StopDropsQueuedAnswers) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  // With a pause of an hour no answer node can appear by itself during the test, so what ends the
  // wait is Stop.
  Agent agent(store->get(), events.Sink(), 1h);
  auto job = agent.Perceive(chain->ID, json::Object{{"text", "x"}});
  ASSERT_TRUE(job);
  // The job is passed as a copy, because the same one is queued twice here and offered again after
  // Stop.
  agent.Reply(*job);
  agent.Reply(*job);
  agent.Stop();  // must not wait out the hour-long pause
  agent.Stop();
  agent.Reply(*job);  // ignored once stopped
  // Idle within a second means that both queued jobs were dropped, and that the Reply after Stop
  // didn't leave a new one behind.
  EXPECT_TRUE(agent.WaitIdle(1s));
  EXPECT_TRUE(events.WaitFor(0).empty());
  auto nodes = (*store)->ListNodes(chain->ID, 0, 20, true);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 1u);
}

}  // namespace
}  // namespace dovrin::devhost

namespace dovrin::devhost {
namespace {

// A long turn: every node of the parent, then the child's steps after the
// reply, then the child completed.
TEST(Agent, LongTurnReportsProgressAndTheChildWorksOnAfterTheReply) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  Agent agent(store->get(), events.Sink(), 1ms, Turn::kLong);
  auto job = agent.Perceive(chain->ID, json::Object{{"text", "delegate the build"}});
  ASSERT_TRUE(job);
  agent.Reply(std::move(*job));
  ASSERT_TRUE(agent.WaitIdle(10s));

  auto got = events.WaitFor(9);
  std::vector<std::string> seen;
  std::string child;
  for (const auto& [type, data] : got) {
    std::string who = json::StringAt(data, "chain_id") == chain->ID ? "parent" : "child";
    if (who == "child") child = std::string(json::StringAt(data, "chain_id"));
    seen.push_back(who + " " + std::string(json::StringAt(data, "node_type")) + " " +
                   std::string(json::StringAt(data.at("content").get_object(), "text")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "child message Working on: delegate the build",
                      "parent thinking Read a message of 18 characters with 0 attachment(s); "
                      "listing them before answering.",
                      "parent progress Working on it: delegate the build",
                      "parent tool_call ",
                      "parent tool_call ",
                      "parent message You said: delegate the build",
                      "child progress Step 1 of 3: delegate the build",
                      "child progress Step 2 of 3: delegate the build",
                      "child message Finished: delegate the build",
                  }));
  auto record = (*store)->GetChain(child);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->Status, kChainCompleted);
}

// A child closed while it works (Ctrl-C in a chat) stays closed and gets no more nodes.
TEST(Agent, LongTurnChildStopsWhenClosed) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  Agent agent(store->get(), events.Sink(), 30ms, Turn::kLong);
  auto job = agent.Perceive(chain->ID, json::Object{{"text", "delegate"}});
  ASSERT_TRUE(job);
  agent.Reply(std::move(*job));
  auto got = events.WaitFor(6);  // the child's first node and the parent's five
  ASSERT_GE(got.size(), 6u);
  std::string child(json::StringAt(got[0].second, "chain_id"));
  ASSERT_TRUE((*store)->SetChainStatus(child, kChainClosed));
  ASSERT_TRUE(agent.WaitIdle(10s));
  auto record = (*store)->GetChain(child);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->Status, kChainClosed);
  auto nodes = (*store)->ListNodes(child, 0, 20, true);
  ASSERT_TRUE(nodes);
  EXPECT_LE(nodes->size(), 2u);  // at most the step that raced the close
  for (const auto& n : *nodes) EXPECT_NE(json::StringAt(n.Content, "text"), "Finished: delegate");
}

// A stop ends the answer even when a newer message made the chain active
// again before the agent's next node.
TEST(Agent, AStopEndsTheAnswerAlsoWhenTheChainIsActiveAgain) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store);
  auto chain = (*store)->CreateChildChain("p", "rk");
  ASSERT_TRUE(chain);
  Events events;
  Agent agent(store->get(), events.Sink(), 200ms, Turn::kLong);
  auto job = agent.Perceive(chain->ID, json::Object{{"text", "stopped one"}});
  ASSERT_TRUE(job);
  agent.Reply(std::move(*job));
  ASSERT_TRUE((*store)->SetChainStatus(chain->ID, kChainClosed));
  ASSERT_TRUE((*store)->SetChainStatus(chain->ID, kChainActive));
  auto next = agent.Perceive(chain->ID, json::Object{{"text", "next"}});
  ASSERT_TRUE(next);
  agent.Reply(std::move(*next));
  ASSERT_TRUE(agent.WaitIdle(20s));
  auto nodes = (*store)->ListNodes(chain->ID, 0, 50, true);
  ASSERT_TRUE(nodes);
  std::vector<std::string> texts;
  for (const auto& n : *nodes) {
    if (n.NodeType == "message") texts.emplace_back(json::StringAt(n.Content, "text"));
  }
  EXPECT_EQ(texts, std::vector<std::string>{"You said: next"});
}

}  // namespace
}  // namespace dovrin::devhost
