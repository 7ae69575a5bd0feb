/*
 * Turns a recorded perception into a scripted answer that is stored node by node and streamed as
 * events. Perceive stores the user's node on the caller's thread and returns a job; Reply queues
 * it, and the one thread in run passes it to answer, which builds the plan first and then appends
 * it a step at a time. The Plan functions only build drafts; storing and streaming happen in
 * append and delegate. New work, idleness and stopping share mu_ and a single condition variable,
 * so every change wakes all waiters and each one tests its own predicate.
 */
#include "devhost/agent.h"

#include <fmt/format.h>

#include <cctype>

#include "support/log.h"
#include "support/text.h"
#include "support/uuid.h"

namespace dovrin::devhost {

namespace {

// Null stands for a missing key and for a value of another type alike, so callers treat malformed
// input as absent. The pointer reaches into o and is valid only while o stays alive and unchanged.
const json::Object* objectAt(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

const json::Array* arrayAt(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

}  // namespace

json::Object PerceptionContent(const json::Object& message) {
  if (const json::Object* visible = objectAt(message, "visible_payload")) return *visible;
  return json::Object{{"text", json::StringAt(message, "text")}};
}

// The first part of type "text" wins whatever it holds; the content's own "text" is read only when
// there is no such part.
std::string UserText(const json::Object& content) {
  if (const json::Array* parts = arrayAt(content, "content_parts")) {
    for (const auto& p : *parts) {
      if (p.is_object() && json::StringAt(p.get_object(), "type") == "text") {
        return std::string(json::StringAt(p.get_object(), "text"));
      }
    }
  }
  return std::string(json::StringAt(content, "text"));
}

std::vector<std::string> AttachmentPaths(const json::Object& content) {
  std::vector<std::string> out;
  if (const json::Object* raw = objectAt(content, "raw_data")) {
    if (const json::Array* files = arrayAt(*raw, "downloaded_files")) {
      for (const auto& f : *files) {
        if (!f.is_object()) continue;
        std::string_view path = json::StringAt(f.get_object(), "path");
        if (path.empty()) path = json::StringAt(f.get_object(), "file_path");
        if (!path.empty()) out.emplace_back(path);
      }
      // The two sources are not merged: one usable path here hides the content parts, while a list
      // without any falls through to them.
      if (!out.empty()) return out;
    }
  }
  if (const json::Array* parts = arrayAt(content, "content_parts")) {
    for (const auto& p : *parts) {
      if (!p.is_object() || json::StringAt(p.get_object(), "type") == "text") continue;
      std::string_view path = json::StringAt(p.get_object(), "file_path");
      if (!path.empty()) out.emplace_back(path);
    }
  }
  return out;
}

bool WantsDelegation(std::string_view text) {
  static constexpr std::string_view kWord = "delegate";
  if (text.size() < kWord.size()) return false;
  // The bound keeps text[i + j] in range. The word has 8 letters, so a text of 10 characters is
  // tried at i = 0, 1 and 2. Substrings count: "Undelegated" matches at i = 2.
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t j = 0;
    // tolower is undefined for negative values other than EOF, which a byte of UTF-8 text can be
    // where char is signed; hence the cast.
    while (j < kWord.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == kWord[j])
      ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

std::vector<NodeDraft> PlanReply(const json::Object& content, const std::string& call_id,
                                 const std::string& child_chain_id, Turn turn) {
  const std::string text = UserText(content);
  const std::vector<std::string> paths = AttachmentPaths(content);
  json::Array files;
  for (const auto& p : paths) files.push_back(json::Value(p));
  std::vector<NodeDraft> plan{
      {"thinking", "assistant",
       json::Object{{"text", fmt::format("Read a message of {} characters with {} "
                                         "attachment(s); listing them before answering.",
                                         RuneCount(text), paths.size())}}},
  };
  if (turn == Turn::kLong) {
    plan.push_back({kProgressNode, "assistant",
                    json::Object{{"text", "Working on it: " + std::string(FirstRunes(text, 80))}}});
  }
  if (!child_chain_id.empty()) {
    // The suffix keeps the two tool calls of one answer apart, since both IDs come from the same
    // call_id.
    plan.push_back({"tool_call", "assistant",
                    json::Object{{"tool", "delegate"},
                                 {"call_id", call_id + "-delegate"},
                                 {"chain_id", child_chain_id}}});
  }
  plan.push_back(
      {"tool_call", "assistant",
       json::Object{{"tool", "list_attachments"}, {"call_id", call_id}, {"files", files}}});
  plan.push_back({"message", "assistant", json::Object{{"text", "You said: " + text}}});
  return plan;
}

std::vector<NodeDraft> PlanChildWork(const std::string& text) {
  std::vector<NodeDraft> plan;
  // With kChildSteps at 3 this gives "Step 1 of 3: ..." and "Step 2 of 3: ..." as progress nodes,
  // then "Finished: ..." as a message.
  for (int i = 1; i <= kChildSteps; ++i) {
    std::string note = i < kChildSteps
                           ? fmt::format("Step {} of {}: {}", i, kChildSteps, FirstRunes(text, 60))
                           : fmt::format("Finished: {}", FirstRunes(text, 60));
    plan.push_back(
        {i < kChildSteps ? kProgressNode : "message", "assistant", json::Object{{"text", note}}});
  }
  return plan;
}

json::Object NodeEventData(const ChainNode& node) {
  auto v = json::Parse(json::Encode(node));
  // A record that does not parse back to an object becomes an empty object instead of an error;
  // call_id may still be added to it below.
  json::Object data = v && v->is_object() ? std::move(v->get_object()) : json::Object{};
  if (node.NodeType == "tool_call") {
    std::string_view call_id = json::StringAt(node.Content, "call_id");
    if (!call_id.empty()) data["call_id"] = call_id;
  }
  return data;
}

// thread_ is declared last in the class, so run starts only after the queue, the flags and the
// settings it reads have been constructed.
Agent::Agent(Store* store, EventSink sink, std::chrono::milliseconds step, Turn turn)
    : store_(store), sink_(std::move(sink)), step_(step), turn_(turn), thread_([this] { run(); }) {}

Agent::~Agent() { Stop(); }

Result<Agent::Job> Agent::Perceive(const std::string& chain_id, const json::Object& message) {
  ChainNode draft;
  draft.ChainID = chain_id;
  draft.NodeType = "perception";
  draft.Role = "user";
  draft.Content = PerceptionContent(message);
  auto node = store_->AppendNode(std::move(draft), /*require_active=*/true);
  if (!node) return Fail(node.error());
  // The answer is planned from the content as stored, not from the incoming message.
  return Job{chain_id, node->Content, node->ID, store_->Stops(chain_id)};
}

void Agent::Reply(Job job) {
  {
    MutexLock g(mu_);
    // Once stopping, a job is dropped without a word to the caller, as run will take no more.
    if (stopping_) return;
    queue_.push_back(std::move(job));
  }
  cv_.notify_all();
}

bool Agent::WaitIdle(std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  return cv_.wait_for(lk.native(), timeout, [&] {
    mu_.AssertHeld();
    // An empty queue is not enough: run pops a job before answering it, so busy_ covers the time
    // in between.
    return queue_.empty() && !busy_;
  });
}

void Agent::Stop() {
  {
    MutexLock g(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Stop called from the sink only sets the flag and returns.
  // After a join joinable() is false, which lets the destructor call Stop again.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Agent::run() {
  for (;;) {
    Job job;
    {
      MutexLock lk(mu_);
      // The previous job is over: this wakes WaitIdle. The pop and busy_ = true below share one
      // hold of the lock, so no waiter can see a taken job as idle.
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lk.native(), [&] {
        mu_.AssertHeld();
        return stopping_ || !queue_.empty();
      });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // Runs without the lock, because pause takes mu_ itself and Reply and Stop must get through
    // during an answer.
    answer(job);
  }
}

bool Agent::pause() {
  MutexLock lk(mu_);
  // wait_for returns the predicate's last value, so the negation gives true when the step simply
  // ran out. A wake-up for newly queued work does not shorten the step, as the predicate is still
  // false.
  return !cv_.wait_for(lk.native(), step_, [&] {
    mu_.AssertHeld();
    return stopping_;
  });
}

std::string Agent::delegate(const Job& job, const std::string& text) {
  auto child = store_->CreateChildChain("delegated: " + std::string(FirstRunes(text, 60)),
                                        "devhost-delegate:" + job.ChainID, job.ChainID);
  if (!child) {
    Logger().Warn("devhost.delegate_failed",
                  {{"chain_id", job.ChainID}, {"err", child.error().message()}});
    return "";
  }
  ChainNode draft;
  draft.ChainID = child->ID;
  draft.NodeType = "message";
  draft.Role = "assistant";
  draft.Content = json::Object{{"text", "Working on: " + text}};
  auto node = store_->AppendNode(std::move(draft), /*require_active=*/true);
  // Only a failed creation yields "". If this first node is not stored, it is just not streamed,
  // and the parent's answer still names the child.
  if (node) sink_(kNodeAppendedEvent, NodeEventData(*node));
  return child->ID;
}

bool Agent::append(const std::string& chain_id, NodeDraft d, std::string* parent) {
  ChainNode draft;
  draft.ChainID = chain_id;
  draft.NodeType = std::move(d.NodeType);
  draft.Role = std::move(d.Role);
  draft.Content = std::move(d.Content);
  if (parent != nullptr) draft.ParentNodeID = *parent;
  // A chain closed while the agent works ends the answer, as stopping it should.
  auto node = store_->AppendNode(std::move(draft), /*require_active=*/true);
  if (!node) {
    Logger().Warn("devhost.agent_stopped",
                  {{"chain_id", chain_id}, {"err", node.error().message()}});
    return false;
  }
  // Moving *parent on links the answer into a line: each node's parent is the one stored before
  // it, starting from the perception.
  if (parent != nullptr) *parent = node->ID;
  sink_(kNodeAppendedEvent, NodeEventData(*node));
  return true;
}

void Agent::finishChild(const std::string& child_chain_id, const std::string& text) {
  for (auto& d : PlanChildWork(text)) {
    // The child was created for this job, so any stop at all ends its work; answer compares counts
    // instead, because a parent chain may have been stopped before the perception. Leaving early
    // also skips the "completed" status below.
    if (!pause() || store_->Stops(child_chain_id) != 0 ||
        !append(child_chain_id, std::move(d), nullptr)) {
      return;
    }
  }
  if (auto st = store_->SetChainStatus(child_chain_id, kChainCompleted); !st) {
    Logger().Warn("devhost.child_not_completed",
                  {{"chain_id", child_chain_id}, {"err", st.error().message()}});
  }
}

void Agent::answer(const Job& job) {
  const std::string text = UserText(job.Content);
  std::string child_chain_id;
  if (WantsDelegation(text)) {
    if (!pause()) return;
    // A failed delegation does not end the answer: the ID stays empty and PlanReply leaves out the
    // "delegate" call.
    child_chain_id = delegate(job, text);
  }
  std::string parent = job.PerceptionNodeID;
  // Stopped meanwhile (and perhaps active again for a newer message): this answer ends.
  auto stopped = [&] { return store_->Stops(job.ChainID) != job.Stops; };
  for (auto& d : PlanReply(job.Content, "call-" + NewUUID(), child_chain_id, turn_)) {
    // The pause comes first so that a stop during it is noticed before anything is stored. A job
    // perceived at 2 stops ends here once the count reads 3.
    if (!pause() || stopped() || !append(job.ChainID, std::move(d), &parent)) return;
  }
  if (turn_ == Turn::kLong && !child_chain_id.empty()) finishChild(child_chain_id, text);
}

}  // namespace dovrin::devhost
