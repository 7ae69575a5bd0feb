// The development host's agent: small and deterministic, so that a terminal
// client's conversation can be followed and tested end to end.
//
// A routed perception becomes a "perception" node of its chain at once. Then,
// on the agent's own thread and a few milliseconds apart, three nodes answer
// it and are streamed as "agent.chain.node.appended" events: a thinking note,
// a "list_attachments" tool call naming the attached files, and a reply that
// quotes the user's text. A message that asks to "delegate" also spawns a
// child chain of its chain (active until it is stopped or closed) whose first
// node is streamed too, and the answer gains a "delegate" tool call naming it.
//
// A paced agent (Turn::kLong) plays a turn as a real coding agent does, one
// step apart: a thinking note, a progress message ("Working on it: ..."), the
// tool call(s), the reply. A delegated child then keeps working for three
// more steps after the parent's reply and finishes (status "completed").
//
//   Agent agent(store, [&](const std::string& type, json::Object data) { publish(type, data); });
//   auto job = agent.Perceive(chain_id, message);   // the perception node is stored
//   if (job) agent.Reply(std::move(*job));           // the answer follows on the agent thread
//
// Thread-safe. *store must outlive the agent; the sink is called on the
// agent's thread, never under the agent's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devhost/records.h"
#include "devhost/store.h"
#include "support/error.h"
#include "support/json.h"
#include "support/mutex.h"

namespace dovrin::devhost {

inline constexpr const char* kNodeAppendedEvent = "agent.chain.node.appended";
// The node type of a progress message: the agent is still at work.
inline constexpr const char* kProgressNode = "progress";
// The status of a child chain that finished its work.
inline constexpr const char* kChainCompleted = "completed";
// How many steps a delegated child of a paced agent works after the parent's reply.
inline constexpr int kChildSteps = 3;

// Short turns answer at once; long turns carry a progress message and keep a
// delegated child at work after the reply.
enum class Turn { kShort, kLong };

// A node the agent is about to append.
struct NodeDraft {
  std::string NodeType;
  std::string Role;
  json::Object Content;
};

// The content of a perception node: the message's "visible_payload" when it
// is an object, else {"text": the message's "text"}.
json::Object PerceptionContent(const json::Object& message);
// The user's own words in a perception content: the first "text" part of
// "content_parts", else the content's "text"; "" when neither is there.
std::string UserText(const json::Object& content);
// The attached paths: "raw_data.downloaded_files" (each "path", else
// "file_path"), else the "file_path" of every non-text content part.
std::vector<std::string> AttachmentPaths(const json::Object& content);
// True when the user's text asks for delegation (contains "delegate" in any
// letter case).
bool WantsDelegation(std::string_view text);
// The nodes that answer a perception with this content, in order: a thinking
// note, a progress message for a long turn, a "delegate" tool call when
// child_chain_id is set, the "list_attachments" tool call, the reply.
std::vector<NodeDraft> PlanReply(const json::Object& content, const std::string& call_id,
                                 const std::string& child_chain_id = {}, Turn turn = Turn::kShort);
// What a delegated child of a long turn appends after the parent's reply: a
// progress message per step, the last one saying it finished.
std::vector<NodeDraft> PlanChildWork(const std::string& text);
// The data of a node event: the node record, with a tool call's "call_id"
// repeated at the top level.
json::Object NodeEventData(const ChainNode& node);

class Agent {
 public:
  using EventSink = std::function<void(const std::string& type, json::Object data)>;

  // A recorded perception waiting for its answer.
  struct Job {
    std::string ChainID;
    json::Object Content;
    std::string PerceptionNodeID;
    uint64_t Stops = 0;  // the chain's stop count when perceived: a stop since ends the answer
  };

  // `step` is the pause before each appended node.
  Agent(Store* store, EventSink sink, std::chrono::milliseconds step = std::chrono::milliseconds(5),
        Turn turn = Turn::kShort);
  ~Agent();  // Stop()
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Stores the message as a "perception" node (role "user") of chain_id.
  // Fails when the chain is unknown or not active; nothing is stored then.
  Result<Job> Perceive(const std::string& chain_id, const json::Object& message);
  // Queues the answer to a recorded perception. Jobs run one after another.
  void Reply(Job job);
  // True once nothing is queued or running; false when timeout passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Ends the agent's thread: the running answer stops before its next node,
  // queued ones are dropped. Safe to call twice.
  void Stop();

 private:
  void run();
  void answer(const Job& job);
  // The child chain a delegating answer hands its task to, with its first
  // node streamed; "" when it could not be created.
  std::string delegate(const Job& job, const std::string& text);
  // A long turn's child at work after the reply, then completed.
  void finishChild(const std::string& child_chain_id, const std::string& text);
  // Appends one node and streams it; false when its chain is no longer active.
  bool append(const std::string& chain_id, NodeDraft d, std::string* parent);
  // Waits one step; false when the agent is stopping.
  bool pause();

  Store* const store_;
  const EventSink sink_;
  const std::chrono::milliseconds step_;  // pause before each appended node
  const Turn turn_;

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_ DOVRIN_GUARDED_BY(mu_);
  bool busy_ DOVRIN_GUARDED_BY(mu_) = false;
  bool stopping_ DOVRIN_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace dovrin::devhost
