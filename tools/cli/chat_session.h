// The chat's state and its parts, internal to the client (chat.h is the
// entry point). One thread, one poll: the terminal, the signals and every
// bridge connection are waited on together, so no request, slow host or lost
// connection ever holds the keyboard.
//
//   chat.cc           the loop: input, signals, connections, requests in flight
//   chat_commands.cc  the "/" commands
//   chat_turn.cc      what is shown: nodes and events, the turn, the spinner,
//                     Ctrl-C and quitting
//
// Requests are written at once and answered later through callbacks; a
// connection's requests run one after another on the bridge, so a request
// that must not wait behind a slow one (stopping) goes over a connection of
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/conversation_view.h"
#include "cli/follow.h"
#include "cli/line_editor.h"
#include "cli/run.h"
#include "cli/transport.h"
#include "protocol/chain.h"
#include "protocol/session_records.h"

namespace dovrin::cli {

// How long nothing may arrive before a terminal shows that the agent works.
inline constexpr auto kSpinnerAfter = std::chrono::milliseconds(700);
inline constexpr auto kSpinnerTick = std::chrono::milliseconds(120);
// Two Ctrl-C within this long quit, whatever the agent does.
inline constexpr auto kDoubleInterrupt = std::chrono::seconds(2);

class ChatSession {
 public:
  // *client, inv and io must outlive the session.
  ChatSession(Client& client, const Invocation& inv, IO& io);
  ~ChatSession();
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // Runs the chat to its end and returns the exit status (see RunChat).
  int Run();

 private:
  // ---- requests (chat.cc) ----
  using OnResult = std::function<void(const json::Value& result)>;
  using OnFailure = std::function<void()>;
  struct Pending {
    std::string method;
    Clock::time_point deadline;
    OnResult done;
    OnFailure failed;
  };
  // A connection and the requests waiting for their answers on it.
  struct Link {
    std::unique_ptr<Client> owned;
    Client* client = nullptr;
    std::map<std::string, Pending> pending;  // by request id
  };
  // Writes a request; `done` gets its result, `failed` runs after a refusal,
  // a lost connection or no answer within kAnswerWait (the failure is shown
  // first). `urgent` requests never wait behind another one.
  void request(std::string_view method, std::optional<json::Value> params, OnResult done,
               OnFailure failed = {}, bool urgent = false);
  // Reads what a link received; false when its connection ended.
  bool readLink(Link& link, bool main);
  void failPending(Link& link, const std::string& why);
  void expirePending(Link& link, Clock::time_point now);
  // The main connection ended: say so, fail its requests, plan a reconnect.
  std::optional<int> connectionLost(const Error& e);
  void reconnect();
  // Catches chain up from the last node shown, page by page.
  void catchUp(const std::string& chain, int64_t from_seq);
  bool busy() const;  // requests in flight
  Clock::time_point nextWake() const;

  // ---- the loop (chat.cc) ----
  int loop();
  std::optional<int> poll(int signal_fd);
  std::optional<int> onSignals(int fd);
  std::optional<int> onInputLine(const std::string& line, bool echoed);

  // ---- commands (chat_commands.cc) ----
  // One line of input; `echoed` when the terminal shows it already. Returns a
  // status when the chat must end.
  std::optional<int> handle(const std::string& line, bool echoed);
  void help();
  void attach(const std::string& path);
  void detach(const std::string& path);
  void stop(const std::string& why);
  void startNew();
  void sessions();
  void resume(const std::string& id);
  void resumeLatest();
  void model(const std::string& arg);
  // Shows the last `count` nodes of the session's chain as the conversation
  // they were, and numbers the next turn after them.
  void replay(size_t count);
  void history(const std::string& arg);
  void send(const std::string& text, bool echoed);
  // Takes a session (resumed or continued) as the chat's own.
  void adopt(const protocol::Session& s, const std::string& chain, std::string_view how);

  // ---- what is shown (chat_turn.cc) ----
  void onEvent(const Incoming& ev);
  void onNode(protocol::Node node);
  void showNode(const protocol::Node& node);
  bool working() const;  // a turn runs or a message is on its way
  bool showsSpinner() const;
  std::string spinnerText() const;
  void updatePrompt();
  // Ctrl-C: stops what works, drops a typed line, else asks for a second one.
  std::optional<int> interrupted();
  int quit();
  void say(std::ostream& stream, const std::string& text);
  void note(const std::string& text);
  void refuse(const std::string& text);  // a failure; scripted input ends with its status
  void usage(const std::string& text);   // how a command is used: help, not a failure
  void noReply();
  int endStatus() const;
  bool interactive() const { return io_.in_terminal && !opts_.once; }

  Link main_;
  std::vector<std::unique_ptr<Link>> side_;  // urgent requests, closed once answered
  bool connected_ = true;
  Backoff backoff_;
  Clock::time_point reconnect_at_{};
  Follow follow_;

  const Invocation& inv_;
  const ChatOptions& opts_;
  IO& io_;
  const double turn_limit_seconds_;  // 0: a turn lasts until the agent is done
  ConversationView view_;
  std::unique_ptr<LineEditor> editor_;  // on a terminal
  FILE* editor_out_ = nullptr;          // the terminal the editor draws on
  std::string draft_;                   // the lines of a message that goes on
  std::string session_id_;
  std::string session_chain_;             // the session's own chain, what /stop stops
  std::vector<std::string> attach_;       // go with the next message
  std::set<std::string> chains_;          // whose nodes are shown
  std::set<std::string> children_;        // chains the agent delegated to
  std::vector<protocol::Node> unplaced_;  // nodes that came before their message's answer
  int sending_ = 0;                       // messages on their way
  int selecting_ = 0;                     // model choices of ours on their way
  bool awaiting_ = false;                 // a final reply is still due
  bool input_done_ = false;
  bool resuming_ = false;  // the directory's latest session is being looked up
  Clock::time_point turn_start_{};
  Clock::time_point last_activity_{};  // of the agent, for the spinner
  std::string status_line_;            // shown without an editor, erased before output
  std::optional<Clock::time_point> last_interrupt_;
  int status_ = kExitOK;
  std::string last_refusal_;  // the text of the last failure shown
  std::optional<int> end_;    // set by a callback that ends the chat
};

}  // namespace dovrin::cli
