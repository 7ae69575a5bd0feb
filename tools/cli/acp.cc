/*
 * Connects an editor that sends ACP requests as JSON-RPC lines to the bridge behind a local
 * socket. The calling thread reads the input and answers most requests itself, while prompts and
 * cancels run as tasks. A separate listener thread holds one connection open for events and turns
 * them into session/update notifications. No event read here says that a turn is over, so a
 * prompt's end is inferred from quiet after an assistant reply. The threads meet in the session,
 * owner and turn maps, which one mutex guards and one condition variable announces.
 */
#include "cli/acp.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "cli/acp_content.h"
#include "cli/acp_rpc.h"
#include "cli/args.h"
#include "cli/run.h"
#include "cli/transport.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/version.h"
#include "protocol/view_records.h"
#include "support/mutex.h"
#include "support/paths.h"
#include "support/tasks.h"
#include "support/time.h"

namespace dovrin::cli {

namespace {

using acp::RpcError;
template <class T>
using Answer = tl::expected<T, RpcError>;

constexpr int kProtocolVersion = 1;
// Bounds how long the listener can sit waiting for an event before it looks at stopping_ again,
// and so how soon an idle connection lets Serve join the thread.
constexpr auto kListenPoll = std::chrono::milliseconds(100);
// The pause follows a failed dial only; after a connection that worked is lost, the first new dial
// is immediate.
constexpr auto kReconnectEvery = std::chrono::milliseconds(200);
// How long a prompt waits for the listening connection before it gives up.
constexpr auto kListenWait = std::chrono::seconds(5);
// A turn that neither ends nor is cancelled fails after this long.
constexpr auto kTurnLimit = std::chrono::hours(1);
constexpr int64_t kHistoryPage = 200;
// Shared by configOptions, which puts it before the purpose to form an option id, and
// setConfigOption, which strips it again: "model." plus purpose "x" travels as "model.x". Both
// must change together.
constexpr const char* kModelOptionPrefix = "model.";

// Why a bridge call failed: the bridge refused it (its message), or it could
// not be asked (the connection's error).
struct BridgeError {
  // Callers choose the error code by this flag: findSession reads a refusal as an unknown session
  // and prompt reads it as bad parameters, while a failed connection is reported as an internal
  // error in both.
  bool refused = false;
  std::string message;
};

// One request on a connection of its own, so that no call ever waits behind
// another one (a prompt's, or a stop during it) and a bridge that restarted
// is simply dialled again.
tl::expected<json::Value, BridgeError> CallBridge(const std::string& socket,
                                                  std::string_view method, json::Value params) {
  auto c = Client::Dial(socket, kConnectTimeout);
  if (!c) return tl::unexpected(BridgeError{false, c.error().message()});
  // The deadline covers the call alone; dialling has its own timeout before it. One CallBridge can
  // therefore take kConnectTimeout plus kAnswerWait, the sum that Serve allows for when it closes
  // the tasks.
  auto a = (*c)->Call(method, std::move(params), Clock::now() + kAnswerWait);
  if (!a) {
    return tl::unexpected(BridgeError{false, fmt::format("{}: {}", method, a.error().message())});
  }
  // The call itself succeeded and the bridge answered with an error, so its message is passed on
  // bare, without the method name that the connection failure above gets.
  if (a->error) return tl::unexpected(BridgeError{true, a->error->message});
  return std::move(a->result);
}

// A refusal already explains itself, so its text goes to the editor as it is; a connection error
// gets a prefix that says which side failed.
RpcError BridgeFault(const BridgeError& e) {
  return RpcError{acp::kInternalError,
                  e.refused ? e.message : "the bridge cannot be reached: " + e.message};
}

// Decodes a bridge answer or event into T, or gives nullopt. Callers must treat nullopt as an
// unreadable answer, not as an empty one.
template <class T>
std::optional<T> ReadAs(const json::Value& v) {
  T out{};
  // Only record types are held to being an object here; others, such as the vector of sessions
  // that listSessions reads, go straight to Decode.
  if constexpr (json::Record<T>) {
    if (!v.is_object()) return std::nullopt;
  }
  if (!json::Decode(v, out)) return std::nullopt;
  return out;
}

constexpr const char* kGlobalChoice =
    "Global on the host: choosing a model changes it for every session and client.";

// text as a sentence followed by a space, or "".
std::string Sentence(const std::string& text) {
  if (text.empty()) return "";
  // "Plans work" becomes "Plans work. " and "Plans work." becomes "Plans work. ", so kGlobalChoice
  // can be appended directly in both cases.
  return text.back() == '.' ? text + " " : text + ". ";
}

// A session this editor has opened (new, load or prompt).
struct SessionState {
  std::string chain_id;  // the session chain
  std::string cwd;
  // Decides whether a child chain's node opens a new tool call or continues one: onNode passes the
  // result of the insert on to ChildChainUpdate.
  std::set<std::string> children_shown;  // child chains whose tool call was opened
  // Filled by onNode only, to drop repeated deliveries; nodes replayed by loadSession are not
  // entered.
  std::set<std::string> seen_nodes;      // ids of the nodes sent live
};

// The prompt in flight of a session.
struct Turn {
  // Fixed when the turn is taken, so waiting for the listener and sending the message count
  // towards kTurnLimit.
  Clock::time_point started;
  // Moved forward by nodes of the session's own chain and of its child chains alike, which is how
  // a working child holds back the end of the turn.
  Clock::time_point last_node;
  int64_t last_seq = 0;        // the highest sequence seen on the session chain
  bool last_is_reply = false;  // that node is an assistant message
  // Set at once on the reading thread; cancelled follows from a task after the stop call returns.
  // Between the two, the turn can no longer end by settling.
  bool cancel_requested = false;
  bool cancelled = false;  // and the chains were stopped
  // Set by the listener for each turn in flight when its connection is lost; the text becomes the
  // prompt's error message.
  std::optional<std::string> failed;
};

// Holds the state of one editor connection. mu_ is released before each bridge call, so a slow
// bridge blocks just the thread that asked. startPrompt may write while it holds mu_, which fixes
// the lock order as mu_, then out_mu_: code that holds out_mu_ must not take mu_.
class Agent {
 public:
  Agent(const AcpOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until the input ends, then shuts down in a fixed order: raise stopping_, wake the
  // waiters, join the listener, close the tasks. It is meant for one call per Agent, since
  // stopping_ is never set back to false.
  int Serve(int in_fd) {
    listener_ = std::thread([this] { listen(); });
    int status = readInput(in_fd);
    {
      MutexLock g(mu_);
      // Set under mu_ so that a waiter which has just checked its condition cannot miss the notify
      // that follows. Prompts still waiting for their turn then answer that the adapter is
      // closing.
      stopping_ = true;
    }
    cv_.notify_all();
    listener_.join();
    // A task may be inside one bridge call: wait it out, so none outlives this.
    tasks_.Close(Clock::now() + kConnectTimeout + kAnswerWait + std::chrono::seconds(1));
    return status;
  }

 private:
  // ---- the editor's side ----

  int readInput(int in_fd) {
    LineSplitter lines;
    char buf[64 * 1024];
    for (;;) {
      // A signal can interrupt the read without any input being lost, so EINTR just reads again.
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
      while (auto line = lines.Next()) handleLine(*line);
      // Checked after the complete lines of this buffer have been handled, so requests the
      // splitter has already yielded are answered before the input is given up.
      if (lines.overflowed()) {
        diag("input line longer than 8 MiB; closing");
        return kExitUsage;
      }
    }
    // The last line may lack its newline when the input closes; it is handled like the others.
    if (auto rest = lines.Finish()) handleLine(*rest);
    return kExitOK;
  }

  // Runs on the reading thread, and every request but session/prompt is finished here before the
  // next line is read. Answers to those requests therefore keep the order of the input, while a
  // prompt's answer can come much later, and a cancel can be read while a prompt runs.
  void handleLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    acp::Incoming in = acp::ReadMessage(line);
    if (in.error) {
      write(acp::ErrorLine(in.id, *in.error));
      return;
    }
    acp::Message& m = *in.message;
    if (m.method.empty()) return;  // an answer to a request of ours: there are none
    // Notifications branch off before the initialize check: they carry no id, so there is no
    // request to answer with an error.
    if (m.IsNotification()) {
      notification(m);
      return;
    }
    if (m.method != "initialize" && !initialized()) {
      write(acp::ErrorLine(m.id,
                           {acp::kInvalidRequest,
                            fmt::format("\"initialize\" must come before {}", Quote(m.method))}));
      return;
    }
    if (m.method == "session/prompt") {
      startPrompt(std::move(m));
      return;
    }
    Answer<json::Value> a = request(m);
    write(a ? acp::ResultLine(m.id, std::move(*a)) : acp::ErrorLine(m.id, a.error()));
  }

  // Dispatches the requests that are answered synchronously. The return value becomes the
  // response, but a method may write notifications first, as loadSession does with its replay.
  Answer<json::Value> request(const acp::Message& m) {
    if (m.method == "initialize") return initialize(m.params);
    if (m.method == "session/new") return newSession(m.params);
    if (m.method == "session/load") return loadSession(m.params);
    if (m.method == "session/list") return listSessions(m.params);
    if (m.method == "session/set_config_option") return setConfigOption(m.params);
    if (m.method == "authenticate") {
      return tl::unexpected(RpcError{acp::kInvalidRequest, "no authentication is needed"});
    }
    return tl::unexpected(
        RpcError{acp::kMethodNotFound, fmt::format("unknown method {}", Quote(m.method))});
  }

  void notification(const acp::Message& m) {
    if (m.method == "session/cancel") {
      acp::ParamsReader p(m.params);
      std::string id = p.String("sessionId", true);
      // A notification gets no response, so a malformed one can be reported on the error stream
      // only.
      if (p.error()) {
        diag("session/cancel ignored: " + p.error()->message);
        return;
      }
      cancel(id);
      return;
    }
    // Unknown notifications are ignored, as JSON-RPC asks.
  }

  Answer<json::Value> initialize(const json::Value& params) {
    // Must come before get_object below, which needs the value to be an object.
    if (!params.is_object()) {
      return tl::unexpected(RpcError{acp::kInvalidParams, "params must be an object"});
    }
    const json::Value* version = params.get_object().if_contains("protocolVersion");
    if (version == nullptr) {
      return tl::unexpected(RpcError{acp::kInvalidParams, "params.protocolVersion is required"});
    }
    if (!version->is_number()) {
      return tl::unexpected(
          RpcError{acp::kInvalidParams, "params.protocolVersion must be an integer"});
    }
    // Asks over a connection of its own and does not wait for the listener. initialized_ is set
    // only after this succeeds, so after a failure the other requests stay refused and the editor
    // may send initialize again.
    if (auto ping = CallBridge(options_.socket, protocol::kMethodPing, nullptr); !ping) {
      return tl::unexpected(
          RpcError{acp::kInternalError,
                   fmt::format("no dovrin-code bridge answers at {} (looked where --socket, else "
                               "$DOVRIN_CODE_SOCKET, else {} points): {}",
                               options_.socket, kDefaultSocket, ping.error().message)});
    }
    {
      MutexLock g(mu_);
      initialized_ = true;
    }
    // A client that asks for another version gets the one spoken here.
    return json::Object{
        {"protocolVersion", kProtocolVersion},
        {"agentCapabilities",
         json::Object{{"loadSession", true},
                      {"promptCapabilities",
                       json::Object{{"image", false}, {"audio", false}, {"embeddedContext", true}}},
                      {"sessionCapabilities", json::Object{{"list", json::Object{}}}}}},
        {"authMethods", json::Array{}},
        {"agentInfo", json::Object{{"name", "dovrin-code"},
                                   {"title", "Dovrin Code"},
                                   {"version", std::string(protocol::kProgramVersion)}}},
    };
  }

  Answer<json::Value> newSession(const json::Value& params) {
    acp::ParamsReader p(params);
    std::string cwd = p.String("cwd", true);
    // The value is not used; reading it lets p.error() below report a fault in it along with the
    // others.
    p.Array("mcpServers", false);
    if (p.error()) return tl::unexpected(*p.error());
    protocol::HelloParams create;
    create.CWD = cwd;
    auto r = CallBridge(options_.socket, protocol::kMethodSessionCreate, ParamsOf(create));
    if (!r) return tl::unexpected(BridgeFault(r.error()));
    auto s = ReadAs<protocol::Session>(*r);
    if (!s || s->ID.empty()) {
      return tl::unexpected(RpcError{acp::kInternalError, "the bridge answered no session"});
    }
    // The directory kept is the one the bridge returned, not the one requested. Tracking comes
    // before the answer, so the session is known here by the time the editor can use its id.
    track(s->ID, s->ChainID, s->CWD);
    json::Object out{{"sessionId", s->ID}};
    // An empty list leaves the key out altogether: a catalog that cannot be read does not fail the
    // new session.
    if (auto options = configOptions(); !options.empty()) out["configOptions"] = options;
    return out;
  }

  // The session with this id as the bridge has it, now tracked; an unknown
  // id is -32002 naming it.
  Answer<std::string> findSession(const std::string& id) {
    {
      MutexLock g(mu_);
      // A tracked session is answered from memory without asking the bridge. The lock is dropped
      // before the resume call below, so two threads may both resume the same id; each then writes
      // the same map entry through track.
      if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.chain_id;
    }
    protocol::ResumeParams resume;
    resume.SessionID = id;
    auto r = CallBridge(options_.socket, protocol::kMethodSessionResume, ParamsOf(resume));
    // Only a refusal means that the bridge does not know the id. A connection failure must stay a
    // separate error, or the editor would take an existing session for a missing one.
    if (!r && r.error().refused) {
      return tl::unexpected(
          RpcError{acp::kResourceNotFound, fmt::format("unknown session {}", Quote(id))});
    }
    if (!r) return tl::unexpected(BridgeFault(r.error()));
    auto found = ReadAs<protocol::SendMessageResult>(*r);
    // A resume that comes back with another session's id counts as not found; otherwise this id
    // would be tracked with a foreign chain.
    if (!found || found->Session_.ID != id) {
      return tl::unexpected(
          RpcError{acp::kResourceNotFound, fmt::format("unknown session {}", Quote(id))});
    }
    track(id, found->Session_.ChainID, found->Session_.CWD);
    return found->Session_.ChainID;
  }

  Answer<json::Value> loadSession(const json::Value& params) {
    acp::ParamsReader p(params);
    std::string id = p.String("sessionId", true);
    p.String("cwd", false);
    p.Array("mcpServers", false);
    if (p.error()) return tl::unexpected(*p.error());
    auto chain = findSession(id);
    if (!chain) return tl::unexpected(chain.error());
    auto nodes = history(*chain);
    if (!nodes) return tl::unexpected(nodes.error());
    // The replay is written here, on the reading thread, so it is out before handleLine writes the
    // result of session/load.
    for (const auto& node : *nodes) {
      for (auto& u : acp::NodeUpdates(node)) update(id, std::move(u));
    }
    json::Object out;
    if (auto options = configOptions(); !options.empty()) out["configOptions"] = options;
    return out;
  }

  // Every node of a chain, oldest first, read back page by page.
  Answer<std::vector<protocol::Node>> history(const std::string& chain) {
    std::vector<protocol::Node> all;
    // The upper bound of the first page. Up to 2^53 a double holds every integer exactly, so the
    // number survives JSON readers that use doubles.
    int64_t before = int64_t{1} << 53;
    for (;;) {
      auto r = CallBridge(options_.socket, protocol::kMethodChainNodesPage,
                          ParamsOf(protocol::NodesPageParams{chain, before, kHistoryPage}));
      if (!r) return tl::unexpected(BridgeFault(r.error()));
      auto page = ReadAs<protocol::NodesPageResult>(*r);
      if (!page) return tl::unexpected(RpcError{acp::kInternalError, "unreadable history page"});
      auto nodes = page->Nodes.value_or(std::vector<protocol::Node>{});
      if (nodes.empty()) break;
      all.insert(all.end(), nodes.begin(), nodes.end());
      // Takes the first node of a page as its oldest and asks next for what lies before it. With
      // nodes 1 to 450 and pages of 200 ending below the bound, the pages are 251-450, 51-250 and
      // 1-50.
      int64_t first = nodes.front().Sequence;
      // The second test ends the loop when a page did not move the bound down; the same page would
      // otherwise be requested forever.
      if (page->ReachedStart || first >= before) break;
      before = first;
    }
    // Pages were appended newest first, so the whole needs sorting. It also brings equal sequence
    // numbers together, which the std::unique below relies on, since it compares neighbours only.
    std::sort(all.begin(), all.end(), [](const protocol::Node& a, const protocol::Node& b) {
      return a.Sequence < b.Sequence;
    });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const protocol::Node& a, const protocol::Node& b) {
                            return a.Sequence == b.Sequence && a.ID == b.ID;
                          }),
              all.end());
    return all;
  }

  // Params may be null, which lists every session like an empty cwd does. The cursor is read but
  // not used: all matching sessions go out in one answer.
  Answer<json::Value> listSessions(const json::Value& params) {
    std::string cwd;
    if (!params.is_null()) {
      acp::ParamsReader p(params);
      cwd = p.String("cwd", false);
      p.String("cursor", false);
      if (p.error()) return tl::unexpected(*p.error());
    }
    protocol::HelloParams list;
    list.CWD = cwd;
    auto r = CallBridge(options_.socket, protocol::kMethodSessionList, ParamsOf(list));
    if (!r) return tl::unexpected(BridgeFault(r.error()));
    auto sessions = ReadAs<std::vector<protocol::Session>>(*r);
    if (!sessions) return tl::unexpected(RpcError{acp::kInternalError, "unreadable session list"});
    // The bridge lists every session, the directory's first: only those are asked for.
    const std::string dir = cwd.empty() ? "" : normalizeCWD(cwd);
    json::Array out;
    for (const auto& s : *sessions) {
      // Both sides are normalized, so two spellings that normalize to the same directory match.
      if (!dir.empty() && normalizeCWD(s.CWD) != dir) continue;
      out.push_back(json::Object{{"sessionId", s.ID},
                                 {"cwd", s.CWD},
                                 {"title", s.Title},
                                 {"updatedAt", FormatRFC3339(s.UpdatedAt.UTC())}});
    }
    return json::Object{{"sessions", std::move(out)}};
  }

  // The purposes' models as select options, one per purpose (none when the
  // catalog cannot be read).
  json::Array configOptions() {
    auto r = CallBridge(options_.socket, protocol::kMethodModelList, nullptr);
    if (!r) return {};
    auto list = ReadAs<protocol::ModelListResult>(*r);
    if (!list) return {};
    json::Array out;
    for (const auto& purpose : list->ModelPurposes) {
      json::Array choices;
      bool current_listed = false;
      for (const auto& m : list->Models) {
        // Disabled models are not offered, nor are models without vision for a purpose that
        // requires it.
        if (!m.Enabled || (purpose.RequiresVision && !m.SupportsVision)) continue;
        current_listed = current_listed || m.ID == purpose.CurrentModelID;
        choices.push_back(
            json::Object{{"value", std::to_string(m.ID)},
                         {"name", m.DisplayName.empty() ? m.ModelID : m.DisplayName}});
      }
      // Keeps currentValue among the offered values even when the filter dropped that model or
      // none is set. A disabled current model 7 is added as value "7" named "model #7"; id 0 is
      // added as "0" named "(none)", which setConfigOption will not accept as a choice.
      if (!current_listed) {
        choices.push_back(
            json::Object{{"value", std::to_string(purpose.CurrentModelID)},
                         {"name", purpose.CurrentModelID == 0
                                      ? std::string("(none)")
                                      : fmt::format("model #{}", purpose.CurrentModelID)}});
      }
      std::string name = purpose.Label.empty() ? purpose.Purpose : purpose.Label;
      out.push_back(json::Object{
          {"id", kModelOptionPrefix + purpose.Purpose},
          {"name", "Model: " + name},
          {"description", Sentence(purpose.Description) + kGlobalChoice},
          {"category",
           purpose.Purpose == protocol::kPurposeBrainThinking ? "model" : "model_config"},
          {"type", "select"},
          {"currentValue", std::to_string(purpose.CurrentModelID)},
          {"options", std::move(choices)}});
    }
    return out;
  }

  Answer<json::Value> setConfigOption(const json::Value& params) {
    acp::ParamsReader p(params);
    std::string id = p.String("sessionId", true);
    std::string option = p.String("configId", true);
    std::string value = p.String("value", true);
    if (p.error()) return tl::unexpected(*p.error());
    // Serves only to reject an unknown session: the choice below is global and does not carry the
    // session id.
    if (auto found = findSession(id); !found) return tl::unexpected(found.error());
    // rfind with position 0 can match at the start only, so this is a prefix test.
    if (option.rfind(kModelOptionPrefix, 0) != 0) {
      return tl::unexpected(
          RpcError{acp::kInvalidParams, fmt::format("unknown configId {}", Quote(option))});
    }
    uint64_t model = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), model);
    // The whole string must be a number: "12a" stops from_chars before the end, "-1" and "" do not
    // parse as unsigned, and a value beyond 64 bits sets ec. 0 parses but stands for no model.
    if (ec != std::errc() || end != value.data() + value.size() || model == 0) {
      return tl::unexpected(RpcError{
          acp::kInvalidParams, fmt::format("params.value {} is not a model id", Quote(value))});
    }
    protocol::SelectModelParams select{option.substr(std::string_view(kModelOptionPrefix).size()),
                                       model};
    auto r = CallBridge(options_.socket, protocol::kMethodModelSelect, ParamsOf(select));
    if (!r) return tl::unexpected(BridgeFault(r.error()));
    // The options are read again after the change, so the answer shows what the bridge now reports
    // rather than what was asked for.
    return json::Object{{"configOptions", configOptions()}};
  }

  // ---- prompts ----

  // Checks the prompt and takes the session's turn here, on the reading
  // thread, so that a cancel read after it always finds the turn; the rest
  // runs as a task.
  void startPrompt(acp::Message m) {
    acp::ParamsReader p(m.params);
    std::string id = p.String("sessionId", true);
    const json::Array* blocks = p.Array("prompt", true);
    if (p.error()) {
      write(acp::ErrorLine(m.id, *p.error()));
      return;
    }
    auto msg = acp::PromptToMessage(*blocks);
    if (!msg) {
      write(acp::ErrorLine(m.id, {acp::kInvalidParams, msg.error().message()}));
      return;
    }
    {
      MutexLock g(mu_);
      // One prompt per session at a time: turns_ is keyed by session id, and a second prompt would
      // share the first one's state.
      if (turns_.count(id) > 0) {
        write(acp::ErrorLine(m.id, {acp::kInvalidRequest,
                                    fmt::format("session {} is already answering a prompt", id)}));
        return;
      }
      Turn& t = turns_[id];
      // last_node needs a start value, but it cannot end the turn yet: settling also requires
      // last_is_reply, which starts false.
      t.started = t.last_node = Clock::now();
    }
    json::Value rid = m.id;
    tasks_.Go([this, rid, id, msg = std::move(*msg)] {
      Answer<std::string> a = prompt(id, msg);
      {
        MutexLock g(mu_);
        // The turn is released before the answer is written. In the other order, an editor that
        // sends its next prompt as soon as it sees the answer could be told that the session is
        // still busy. This is the only place that erases a turn.
        turns_.erase(id);
      }
      write(a ? acp::ResultLine(rid, json::Object{{"stopReason", *a}})
              : acp::ErrorLine(rid, a.error()));
    });
  }

  // Runs as a task and returns the stop reason or the error. The session is resolved first, then
  // the listener awaited, then the message sent; sending before the listener is up could lose the
  // very nodes that show the reply.
  Answer<std::string> prompt(const std::string& id, const acp::PromptMessage& msg) {
    auto chain = findSession(id);
    if (!chain) return tl::unexpected(chain.error());
    std::string cwd;
    {
      MutexLock g(mu_);
      // Nodes are seen only on the listening connection: without it a turn
      // would never be seen to end.
      cv_.wait_until(g.native(), Clock::now() + kListenWait, [&] {
        mu_.AssertHeld();
        return listening_ || stopping_;
      });
      if (!listening_) {
        return tl::unexpected(RpcError{
            acp::kInternalError,
            fmt::format("the bridge at {} cannot be reached: {}", options_.socket, listen_error_)});
      }
      // Cancelled before anything was sent: nothing is.
      if (turns_.at(id).cancel_requested) return awaitTurnEnd(g, id);
      cwd = sessions_[id].cwd;
    }
    protocol::SendMessageParams send;
    send.SessionID = id;
    send.CWD = cwd;
    send.Text = msg.text;
    for (const auto& path : msg.attachments) send.Attachments.emplace_back().Path = path;
    auto sent = CallBridge(options_.socket, protocol::kMethodMessageSend, ParamsOf(send));
    if (!sent) {
      // The bridge was reached and turned this message down, so the fault is reported as one of
      // the parameters.
      if (sent.error().refused) {
        return tl::unexpected(RpcError{acp::kInvalidParams, sent.error().message});
      }
      return tl::unexpected(BridgeFault(sent.error()));
    }
    // Nodes may have arrived while the send was being answered. onNode has stored their effect in
    // the Turn, so the first check in awaitTurnEnd sees it without a new notification.
    MutexLock g(mu_);
    return awaitTurnEnd(g, id);
  }

  // Waits until the turn is cancelled, failed, closed, settled or too old, tested in that order,
  // so a finished cancel wins over a connection lost at the same time. mu_ is held from the checks
  // into the wait, so a change made under mu_ cannot slip in between unnoticed.
  Answer<std::string> awaitTurnEnd(MutexLock& g, const std::string& id) DOVRIN_REQUIRES(mu_) {
    for (;;) {
      const Turn& t = turns_.at(id);
      auto now = Clock::now();
      if (t.cancelled) return "cancelled";
      if (t.failed) return tl::unexpected(RpcError{acp::kInternalError, *t.failed});
      if (stopping_) return tl::unexpected(RpcError{acp::kInternalError, "the adapter is closing"});
      const bool settling = t.last_is_reply && !t.cancel_requested;
      // With a settle time of 3 s, a reply at second 10 would end the turn at 13. A child chain's
      // node at second 12 moves last_node but leaves last_is_reply true, so the end shifts to 15.
      if (settling && now - t.last_node >= options_.settle) return "end_turn";
      if (now - t.started >= kTurnLimit) {
        return tl::unexpected(RpcError{acp::kInternalError, "the turn did not end within an hour"});
      }
      auto wake = settling ? t.last_node + options_.settle : t.started + kTurnLimit;
      // A wake-up proves nothing by itself: the loop tests everything again. If a cancel arrived
      // meanwhile, settling is now false and the next wait runs to the turn limit unless a notify
      // comes first.
      cv_.wait_until(g.native(), wake);
    }
  }

  // Stops the session's chains on a connection of their own, then ends the
  // prompt as cancelled. A turn that is cancelled no longer ends by settling.
  void cancel(const std::string& id) {
    std::string chain, cwd;
    {
      MutexLock g(mu_);
      auto it = turns_.find(id);
      // Without a turn there is nothing to cancel, and a repeated cancel must not send a second
      // stop.
      if (it == turns_.end() || it->second.cancel_requested) return;
      it->second.cancel_requested = true;
      // Read under the same lock that sets cancel_requested. If prompt has already passed its
      // cancel check, findSession has tracked the session and the chain is found here; if not,
      // prompt will see the flag and send nothing.
      if (auto s = sessions_.find(id); s != sessions_.end()) {
        chain = s->second.chain_id;
        cwd = s->second.cwd;
      }
    }
    // The stop call may take as long as the bridge does, so it runs as a task and the reading
    // thread goes on with the next line.
    tasks_.Go([this, id, chain, cwd] {
      // A session not opened here yet has no chain known: its prompt sends nothing.
      if (!chain.empty()) {
        auto r = CallBridge(options_.socket, protocol::kMethodChainStop,
                            ParamsOf(protocol::StopChainParams{chain, cwd}));
        // A failed stop is reported but still ends the prompt as cancelled below, so the editor is
        // not left waiting for it.
        if (!r) diag("stopping session " + id + ": " + r.error().message);
      }
      {
        MutexLock g(mu_);
        // Looked up again because the turn may have ended, for example by a lost connection, while
        // the stop was under way.
        if (auto it = turns_.find(id); it != turns_.end()) it->second.cancelled = true;
      }
      cv_.notify_all();
    });
  }

  // ---- the bridge's side: one listening connection, dialled again when lost ----

  void listen() {
    for (;;) {
      {
        MutexLock g(mu_);
        if (stopping_) return;
      }
      auto c = Client::Dial(options_.socket, kConnectTimeout);
      if (!c) {
        {
          MutexLock g(mu_);
          listen_error_ = c.error().message();
        }
        MutexLock g(mu_);
        // Waits on cv_ rather than sleeping so that Serve can cut the pause short.
        cv_.wait_for(g.native(), kReconnectEvery, [&] {
          mu_.AssertHeld();
          return stopping_;
        });
        continue;
      }
      {
        MutexLock g(mu_);
        listening_ = true;
      }
      // Wakes prompts that are waiting in prompt for the connection to come up.
      cv_.notify_all();
      Error lost = readEvents(**c);
      {
        MutexLock g(mu_);
        listening_ = false;
        listen_error_ = lost.message();
        // On shutdown the turns are left alone: awaitTurnEnd sees stopping_ itself and reports the
        // closing instead of a lost bridge.
        if (stopping_) return;
        // Nodes appended while disconnected would not be seen here, so a turn in flight could wait
        // for a reply that has already passed. Each one fails now; a later prompt starts with a
        // fresh Turn.
        for (auto& [id, turn] : turns_) {
          turn.failed = "the bridge went away during the prompt: " + lost.message();
        }
      }
      cv_.notify_all();
      diag("lost the bridge: " + lost.message() + "; reconnecting");
    }
  }

  // Handles events one at a time on the listener thread and returns only with an error. A handler
  // may call the bridge, which uses another connection but delays the next event until it is
  // answered.
  Error readEvents(Client& c) {
    for (;;) {
      {
        MutexLock g(mu_);
        if (stopping_) return Error("closing");
      }
      auto ev = c.NextEvent(Clock::now() + kListenPoll);
      if (!ev) {
        // Running out of time just means that no event came within kListenPoll; the loop goes
        // round to check stopping_.
        if (ev.error().Is(kDeadlineExceeded)) continue;
        return ev.error();
      }
      if (ev->event == protocol::kEventNodeAppended) {
        if (auto node = ReadAs<protocol::Node>(ev->data)) onNode(*node);
      } else if (ev->event == protocol::kEventSessionUpdated) {
        if (auto session = ReadAs<protocol::Session>(ev->data)) onSessionUpdated(*session);
      } else if (ev->event == protocol::kEventModelSelected) {
        onModelSelected();
      }
    }
  }

  // The session that owns a chain, or "" (asks the bridge once per chain not
  // seen before).
  std::string ownerOf(const std::string& chain) {
    {
      MutexLock g(mu_);
      // The stored value may be "", which records that the chain was asked about and has no open
      // session, so its further nodes cost no bridge call.
      if (auto it = owner_.find(chain); it != owner_.end()) return it->second;
      // With no open session no chain can have an owner. Nothing is stored, so the question stays
      // open for when a session is tracked.
      if (sessions_.empty()) return "";
    }
    auto r =
        CallBridge(options_.socket, protocol::kMethodChainList, ParamsOf(protocol::HelloParams{}));
    auto chains = r ? ReadAs<protocol::ChainList>(*r) : std::nullopt;
    MutexLock g(mu_);
    // Unanswered, nothing is kept: the next node of the chain asks again.
    if (!chains) return "";
    for (const auto& ch : chains->value_or(std::vector<protocol::Chain>{})) {
      if (!ch.SessionID.empty() && sessions_.count(ch.SessionID) > 0) {
        // Keeps the answer for all chains of open sessions, not just the one asked about. emplace
        // leaves existing entries alone, so an owner already learned from a delegation stays.
        owner_.emplace(ch.ID, ch.SessionID);
      }
    }
    // If the loop above entered the chain, emplace changes nothing and returns its owner; if not,
    // it stores "" and returns that.
    return owner_.emplace(chain, "").first->second;
  }

  void onNode(const protocol::Node& node) {
    const std::string session = ownerOf(node.ChainID);
    if (session.empty()) return;
    std::vector<json::Object> updates;
    {
      MutexLock g(mu_);
      // Does not create a session: owner_ names only sessions already in sessions_, and those are
      // never removed.
      SessionState& s = sessions_[session];
      const bool own_chain = node.ChainID == s.chain_id;
      // The bridge may deliver a node twice, and nodes that come close
      // together out of order.
      if (!node.ID.empty() && !s.seen_nodes.insert(node.ID).second) return;
      auto turn = turns_.find(session);
      if (turn != turns_.end()) {
        Turn& t = turn->second;
        t.last_node = Clock::now();
        // If node 7, a reply, comes before node 6, a tool call, the late 6 does not clear
        // last_is_reply; it still counts as activity through last_node.
        if (own_chain && node.Sequence >= t.last_seq) {
          t.last_seq = node.Sequence;
          t.last_is_reply = acp::IsAssistantMessage(node);
        }
      }
      if (own_chain) {
        // A delegation names its child chain: its nodes belong to this session.
        if (node.NodeType == "tool_call") {
          std::string child(json::StringAt(node.Content, "chain_id"));
          // Assignment rather than emplace, because ownerOf may already have stored "" for the
          // child chain.
          if (!child.empty()) owner_[child] = session;
        }
        // The editor shows its own prompt already.
        if (!(turn != turns_.end() && node.Role == "user")) updates = acp::NodeUpdates(node);
      } else {
        bool first = s.children_shown.insert(node.ChainID).second;
        updates.push_back(acp::ChildChainUpdate(node, first));
      }
    }
    cv_.notify_all();
    // Written after mu_ is released, so an editor that reads slowly does not hold up the other
    // threads for the length of the output.
    for (auto& u : updates) update(session, std::move(u));
  }

  // A message re-titled a session: its editor shows the new title.
  void onSessionUpdated(const protocol::Session& session) {
    {
      MutexLock g(mu_);
      if (sessions_.count(session.ID) == 0) return;
    }
    update(session.ID, json::Object{{"sessionUpdate", "session_info_update"},
                                    {"title", session.Title},
                                    {"updatedAt", FormatRFC3339(session.UpdatedAt.UTC())}});
  }

  // A model choice is global: every open session sees the options change,
  // whoever chose.
  void onModelSelected() {
    // The ids are copied so that configOptions can call the bridge without mu_ held.
    std::vector<std::string> open;
    {
      MutexLock g(mu_);
      for (const auto& [id, state] : sessions_) open.push_back(id);
    }
    if (open.empty()) return;
    json::Array options = configOptions();
    // Empty also stands for a catalog that could not be read; sending it would clear the editor's
    // options.
    if (options.empty()) return;
    for (const auto& id : open) {
      update(id,
             json::Object{{"sessionUpdate", "config_option_update"}, {"configOptions", options}});
    }
  }

  // Records or refreshes a session. Calling it again for the same id replaces the chain and
  // directory but keeps the nodes and children already seen.
  void track(const std::string& id, const std::string& chain, const std::string& cwd) {
    MutexLock g(mu_);
    SessionState& s = sessions_[id];
    s.chain_id = chain;
    s.cwd = cwd;
    // Chains found unowned may belong to this session: they are asked about again.
    std::erase_if(owner_, [](const auto& entry) { return entry.second.empty(); });
    // The session's own chain is entered directly, so its nodes find their owner without a bridge
    // call.
    owner_[chain] = id;
  }

  // ---- output ----

  void update(const std::string& session, json::Object u) {
    write(acp::NotificationLine("session/update",
                                json::Object{{"sessionId", session}, {"update", std::move(u)}}));
  }

  // Called from the reading thread, the listener and the tasks. Line, newline and flush happen
  // under one lock, so messages cannot mix and the editor gets each one at once.
  void write(std::string line) {
    line += '\n';
    MutexLock g(out_mu_);
    out_ << line;
    out_.flush();
  }

  void diag(const std::string& text) {
    MutexLock g(out_mu_);
    err_ << "dovrin-code-cli acp: " << text << "\n";
    err_.flush();
  }

  bool initialized() {
    MutexLock g(mu_);
    return initialized_;
  }

  // Const, so the threads read it without a lock.
  const AcpOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  Mutex out_mu_;  // whole lines on stdout, and on stderr
  Mutex mu_;
  // Waits on mu_ through MutexLock::native(). It serves several conditions at once, so changes are
  // announced with notify_all: waking a single thread could pick one that waits for something
  // else.
  std::condition_variable cv_;  // turns, the listening connection, stopping
  bool initialized_ DOVRIN_GUARDED_BY(mu_) = false;
  bool stopping_ DOVRIN_GUARDED_BY(mu_) = false;
  bool listening_ DOVRIN_GUARDED_BY(mu_) = false;
  std::string listen_error_ DOVRIN_GUARDED_BY(mu_) = "not connected yet";
  std::map<std::string, SessionState> sessions_ DOVRIN_GUARDED_BY(mu_);
  std::map<std::string, std::string> owner_ DOVRIN_GUARDED_BY(mu_);  // chain -> session ("": none)
  std::map<std::string, Turn> turns_ DOVRIN_GUARDED_BY(mu_);
  std::thread listener_;
  WorkerPool tasks_;  // prompts and stops
};

}  // namespace

// Blocks until the input ends or a line is too long and returns the exit status. The streams are
// used by reference, also from other threads, until Serve returns; in_fd is left open for the
// caller.
int RunACP(const AcpOptions& options, int in_fd, std::ostream& out, std::ostream& err) {
  Agent agent(options, out, err);
  return agent.Serve(in_fd);
}

}  // namespace dovrin::cli
