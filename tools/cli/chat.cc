#include "cli/chat.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "cli/args.h"
#include "cli/conversation_view.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "cli/history_file.h"
#include "cli/line_editor.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::cli {

const std::vector<ChatCommand>& ChatCommands() {
  static const auto* table = new std::vector<ChatCommand>{
      {"/help", "", "this list"},
      {"/attach", "PATH", "attach a file or directory to the next message"},
      {"/detach", "[PATH]", "drop the attachments of the next message, or the one named"},
      {"/stop", "", "stop the session's chains (Ctrl-C does too while the agent works)"},
      {"/new", "", "start a new session with the next message"},
      {"/sessions", "", "the sessions, this directory's first"},
      {"/resume", "ID", "continue a session (its id, or the first characters of it)"},
      {"/model", "[ID [PURPOSE]]",
       "list the models, or use one (for brain_thinking unless a purpose is named)"},
      {"/quit", "", "leave (Ctrl-D, or Ctrl-C at an empty prompt, does too)"},
  };
  return *table;
}

namespace {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string NearestChatCommand(std::string_view typed) {
  std::string prefixed;
  int prefix_count = 0;
  std::string best;
  size_t best_distance = 3;
  for (const auto& c : ChatCommands()) {
    if (typed.size() > 1 && c.name.substr(0, typed.size()) == typed) {
      prefixed = std::string(c.name);
      ++prefix_count;
    }
    size_t d = EditDistance(typed, c.name);
    if (d < best_distance) {
      best_distance = d;
      best = std::string(c.name);
    }
  }
  if (prefix_count == 1) return prefixed;
  return best;
}

namespace {

// How long nothing may arrive before a terminal shows that the agent works.
constexpr auto kThinkingAfter = std::chrono::milliseconds(700);
constexpr auto kSpinnerTick = std::chrono::milliseconds(120);
// Two Ctrl-C within this long quit, whatever the agent does.
constexpr auto kDoubleInterrupt = std::chrono::seconds(2);
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

// SIGINT and SIGWINCH reach the poll loop through this pipe.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  char c = sig == SIGINT ? 'i' : 'w';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

// Routes SIGINT and SIGWINCH to the pipe while it lives.
class SignalPipe {
 public:
  SignalPipe() {
    if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGWINCH, &sa, &old_winch_);
    ok_ = true;
  }
  ~SignalPipe() {
    if (!ok_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  int fd() const { return ok_ ? g_signal_pipe[0] : -1; }

 private:
  bool ok_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_winch_ {};
};

class Chat {
 public:
  Chat(Client& client, const Invocation& inv, IO& io)
      : client_(client),
        inv_(inv),
        opts_(inv.chat),
        io_(io),
        view_(opts_.cwd, io.color, io.width),
        session_id_(opts_.session_id),
        attach_(opts_.attachments) {}

  int Run() {
    if (opts_.latest && session_id_.empty()) {
      if (auto end = resumeLatest()) return *end;
    }
    if (opts_.once) {
      if (auto end = send(*opts_.once)) return *end;
      if (status_ != kExitOK) return status_;
      while (awaiting_) {
        auto ev = client_.NextEvent(reply_deadline_);
        if (!ev && ev.error().Is(kDeadlineExceeded)) return noReply();
        if (!ev) return ReportTransport(ev.error(), inv_.socket, io_);
        show(*ev);
      }
      return kExitOK;
    }
    return loop();
  }

 private:
  int loop() {
    std::optional<SignalPipe> signals;
    std::optional<Result<OpenHistory>> history;  // outlives the editor, reset below
    if (io_.in_terminal) {
      signals.emplace();
      history.emplace(
          OpenHistoryFile(HistoryFile(opts_.cwd, std::getenv("XDG_STATE_HOME"), HomeDir())));
      editor_ = LineEditor::Open(io_.in_fd, stdout, *history ? (*history)->EditorPath() : "");
      if (!*history) note("history is off: " + history->error().message());
      note(fmt::format("chat in {}: type a message and press enter; /help lists the commands",
                       opts_.cwd));
      updatePrompt();
    }
    int end = poll(signals ? signals->fd() : -1);
    editor_.reset();
    return end;
  }

  int poll(int signal_fd) {
    LineSplitter input;
    bool input_done = false;
    for (;;) {
      if (auto end = drain()) return *end;
      if (awaiting_ && Clock::now() >= reply_deadline_) noReply();
      updatePrompt();
      // Piped input goes turn by turn; a person may type ahead.
      bool want_input = !input_done && (io_.in_terminal || !awaiting_);
      if (!want_input && !awaiting_) return endStatus();
      if (want_input && !editor_) {
        if (auto line = input.Next()) {
          if (auto end = handle(*line, false)) return *end;
          continue;
        }
      }
      int timeout = -1;
      if (awaiting_) {
        timeout = MillisUntil(reply_deadline_);
        if (showsThinking()) timeout = std::min(timeout, static_cast<int>(kSpinnerTick.count()));
      }
      pollfd fds[3] = {{client_.fd(), POLLIN, 0},
                       {signal_fd, POLLIN, 0},
                       {want_input ? io_.in_fd : -1, POLLIN, 0}};
      int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno != EINTR) return ReportTransport(Errorf("poll failed"), inv_.socket, io_);
      if (n <= 0) continue;
      if (fds[1].revents != 0) {
        if (auto end = onSignals(signal_fd)) return *end;
        continue;
      }
      if (fds[2].revents == 0) continue;
      if (editor_) {
        auto in = editor_->Read();
        if (!in) continue;
        if (in->eof) return quit();
        if (auto end = handle(in->line, true)) return *end;
        continue;
      }
      char buf[4096];
      ssize_t got = read(io_.in_fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        input.Feed(std::string_view(buf, static_cast<size_t>(got)));
        continue;
      }
      input_done = true;
      if (auto rest = input.Finish()) {
        if (auto end = handle(*rest, false)) return *end;
      }
    }
  }

  std::optional<int> onSignals(int fd) {
    char sigs[64];
    ssize_t n = ::read(fd, sigs, sizeof sigs);
    for (ssize_t i = 0; i < n; ++i) {
      if (sigs[i] == 'w') {
        if (editor_) editor_->Resize();
        continue;
      }
      if (auto end = interrupted()) return end;
    }
    return std::nullopt;
  }

  // Ctrl-C: stops the agent while it works; drops a typed line; quits at an
  // empty prompt or when pressed twice in a row.
  std::optional<int> interrupted() {
    auto now = Clock::now();
    bool twice = last_interrupt_ && now - *last_interrupt_ < kDoubleInterrupt;
    last_interrupt_ = now;
    if (twice) return quit();
    if (awaiting_) {
      note("interrupted: stopping the session's chains (Ctrl-C again quits)");
      stop();
      return std::nullopt;
    }
    if (editor_ && !editor_->LineEmpty()) {
      editor_->ClearLine();
      return std::nullopt;
    }
    return quit();
  }

  int quit() {
    if (editor_) editor_->Print("");
    if (io_.in_terminal) note("bye");
    return endStatus();
  }

  // One line of input; `echoed` when the terminal shows it already. Returns
  // a status when the loop must end.
  std::optional<int> handle(const std::string& line, bool echoed) {
    last_interrupt_.reset();
    std::string_view text = TrimSpace(line);
    if (text.empty()) return std::nullopt;
    if (text.substr(0, 2) == "//") return send(std::string(text.substr(1)), echoed);
    size_t word_end = text.find_first_of(" \t");
    std::string_view word = text.substr(0, word_end);
    // "/usr/lib is missing" is a message; "/foo" a command.
    if (word.size() < 2 || word[0] != '/' || word.find('/', 1) != std::string_view::npos) {
      return send(line, echoed);
    }
    std::string arg(word_end == std::string_view::npos ? "" : TrimSpace(text.substr(word_end)));
    if (word == "/quit" || word == "/exit") return quit();
    if (word == "/help") return help();
    if (word == "/attach") return attach(arg);
    if (word == "/detach") return detach(arg);
    if (word == "/stop") return stop();
    if (word == "/new") return startNew();
    if (word == "/sessions") return sessions();
    if (word == "/resume") return resume(arg);
    if (word == "/model" || word == "/models") return model(arg);
    std::string hint = NearestChatCommand(word);
    return refuse(fmt::format("unknown command {}{}; /help lists the commands (//text sends /text)",
                              word, hint.empty() ? "" : " (did you mean " + hint + "?)"));
  }

  std::optional<int> help() {
    std::string out;
    for (const auto& c : ChatCommands()) {
      std::string head = std::string(c.name) + (c.args.empty() ? "" : " ") + std::string(c.args);
      out += fmt::format("  {:<22} {}\n", head, c.help);
    }
    out += "  anything else is sent to the agent (//text sends /text)\n";
    say(io_.err, out);
    return std::nullopt;
  }

  std::optional<int> attach(const std::string& path) {
    if (path.empty()) return usage("/attach PATH");
    // The bridge takes a relative path against the chat's directory; so does the check.
    std::string full = expandUser(path);
    if (full.front() != '/') full = opts_.cwd + "/" + full;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      return refuse(fmt::format("cannot attach {}: {}", path, LowerFirst(std::strerror(errno))));
    }
    if (std::find(attach_.begin(), attach_.end(), path) != attach_.end()) {
      note(fmt::format("{} is already attached to the next message", path));
      return std::nullopt;
    }
    attach_.push_back(path);
    note(fmt::format("attached {} to the next message ({} in all)", path, attach_.size()));
    return std::nullopt;
  }

  std::optional<int> detach(const std::string& path) {
    if (attach_.empty()) return refuse("nothing is attached");
    if (path.empty()) {
      note(fmt::format("detached {} attachment(s)", attach_.size()));
      attach_.clear();
      return std::nullopt;
    }
    auto it = std::find(attach_.begin(), attach_.end(), path);
    if (it == attach_.end()) {
      return refuse(fmt::format("{} is not attached (attached: {})", path, fmtutil::Join(attach_)));
    }
    attach_.erase(it);
    note(fmt::format("detached {}", path));
    return std::nullopt;
  }

  std::optional<int> stop() {
    if (session_chain_.empty()) {
      note("nothing to stop: no session yet");
      return std::nullopt;
    }
    auto r = call<protocol::StopChainResult>(protocol::kMethodChainStop,
                                             ParamsOf(protocol::StopChainParams{session_chain_,
                                                                                opts_.cwd}));
    if (!r) return r.error();
    awaiting_ = false;
    if (r->StoppedChainIDs.empty()) {
      note("nothing was running");
    } else {
      note("stopped: " + fmtutil::Join(r->StoppedChainIDs));
    }
    return std::nullopt;
  }

  std::optional<int> startNew() {
    session_id_.clear();
    session_chain_.clear();
    chains_.clear();
    awaiting_ = false;
    note("your next message starts a new session");
    return std::nullopt;
  }

  tl::expected<std::vector<protocol::Session>, std::optional<int>> listSessions() {
    return call<std::vector<protocol::Session>>(protocol::kMethodSessionList,
                                                ParamsOf(protocol::HelloParams{opts_.cwd}));
  }

  std::optional<int> sessions() {
    auto list = listSessions();
    if (!list) return list.error();
    std::string out = FormatResult(protocol::kMethodSessionList, ParamsOf(*list), io_.width);
    if (!session_id_.empty()) out += "current: " + session_id_ + "\n";
    say(io_.out, out);
    return std::nullopt;
  }

  std::optional<int> resume(const std::string& id) {
    if (id.empty()) return usage("/resume ID (see /sessions)");
    std::string full = id;
    auto list = listSessions();
    if (!list) return list.error();
    std::vector<std::string> matches;
    for (const auto& s : *list) {
      if (s.ID == id) {
        matches = {s.ID};
        break;
      }
      if (s.ID.compare(0, id.size(), id) == 0) matches.push_back(s.ID);
    }
    if (matches.size() > 1) {
      return refuse(fmt::format("{} names {} sessions; type more of the id", id, matches.size()));
    }
    if (matches.size() == 1) full = matches[0];
    auto r = call<protocol::SendMessageResult>(
        protocol::kMethodSessionResume, ParamsOf(protocol::ResumeParams{full, "", opts_.cwd}));
    if (!r) return r.error();
    adopt(r->Session_, r->ChainID, "resumed");
    return std::nullopt;
  }

  // Continues the directory's latest session, when it has one.
  std::optional<int> resumeLatest() {
    auto list = listSessions();
    if (!list) return list.error();
    std::string here = normalizeCWD(opts_.cwd);
    for (const auto& s : *list) {
      if (normalizeCWD(s.CWD) != here) continue;
      adopt(s, "", "continuing");
      break;
    }
    return std::nullopt;
  }

  void adopt(const protocol::Session& s, const std::string& chain, std::string_view how) {
    session_id_ = s.ID;
    session_chain_ = s.ChainID;
    chains_.clear();
    for (const auto& c : {s.ChainID, chain}) {
      if (!c.empty()) chains_.insert(c);
    }
    awaiting_ = false;
    note(fmt::format("{} session {}{}", how, s.ID, s.Title.empty() ? "" : " " + Quote(s.Title)));
  }

  std::optional<int> model(const std::string& arg) {
    if (arg.empty()) {
      auto r = rawCall(protocol::kMethodModelList, std::nullopt);
      if (!r) return r.error();
      say(io_.out, FormatResult(protocol::kMethodModelList, *r));
      return std::nullopt;
    }
    size_t space = arg.find_first_of(" \t");
    std::string id = arg.substr(0, space);
    std::string purpose = space == std::string::npos ? protocol::kPurposeBrainThinking
                                                     : TrimSpaceCopy(arg.substr(space));
    char* end = nullptr;
    errno = 0;
    uint64_t model_id = std::strtoull(id.c_str(), &end, 10);
    if (id.empty() || *end != '\0' || errno != 0 || id[0] == '-') {
      return usage("/model [ID [PURPOSE]] (ID is a model's number, see /model)");
    }
    auto r = rawCall(protocol::kMethodModelSelect,
                     ParamsOf(protocol::SelectModelParams{purpose, model_id}));
    if (!r) return r.error();
    say(io_.out, FormatResult(protocol::kMethodModelSelect, *r));
    return std::nullopt;
  }

  // A request whose answer the chat reads. The error side: a status when the
  // chat must end, none when the failure was shown and the chat goes on.
  tl::expected<json::Value, std::optional<int>> rawCall(std::string_view method,
                                                  std::optional<json::Value> params) {
    auto answer = client_.Call(method, params, Clock::now() + kAnswerWait);
    if (!answer) return tl::unexpected(ReportTransport(answer.error(), inv_.socket, io_));
    if (answer->error) return tl::unexpected(refuse(FormatRPCError(*answer->error)));
    return std::move(answer->result);
  }

  template <class T>
  tl::expected<T, std::optional<int>> call(std::string_view method, std::optional<json::Value> params) {
    auto r = rawCall(method, std::move(params));
    if (!r) return tl::unexpected(r.error());
    auto v = fmtutil::Read<T>(*r);
    if (!v) return tl::unexpected(refuse(fmt::format("unexpected answer to {}", method)));
    return std::move(*v);
  }

  // Sends one message. Returns a status when the chat must end.
  std::optional<int> send(const std::string& text, bool echoed = false) {
    protocol::SendMessageParams params;
    params.SessionID = session_id_;
    params.CWD = opts_.cwd;
    params.Text = text;
    for (const auto& p : attach_) params.Attachments.emplace_back().Path = p;
    auto answer =
        client_.Call(protocol::kMethodMessageSend, ParamsOf(params), Clock::now() + kAnswerWait);
    if (!answer) return ReportTransport(answer.error(), inv_.socket, io_);
    if (answer->error) {
      refuse(FormatRPCError(*answer->error));
      if (!attach_.empty() && !opts_.once) {
        note(fmt::format("dropped the attachment(s) of that message: {} (attach again to retry)",
                         fmtutil::Join(attach_)));
        attach_.clear();
      }
      return std::nullopt;
    }
    if (!inv_.json) say(io_.out, view_.UserTurn(text, attach_, echoed && editor_ != nullptr));
    attach_.clear();
    auto sent = fmtutil::Read<protocol::SendMessageResult>(answer->result)
                    .value_or(protocol::SendMessageResult{});
    const std::string& session = sent.Session_.ID;
    std::string chain = sent.ChainID.empty() ? sent.Session_.ChainID : sent.ChainID;
    if (!session.empty() && session != session_id_) {
      note(fmt::format("session {} on chain {}", session, chain));
      session_id_ = session;
    }
    if (!sent.Session_.ChainID.empty()) session_chain_ = sent.Session_.ChainID;
    for (const auto& c : {chain, session_chain_}) {
      if (!c.empty()) chains_.insert(c);
    }
    awaiting_ = true;
    last_activity_ = Clock::now();
    reply_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(opts_.timeout_seconds));
    return std::nullopt;
  }

  // Shows every event already received. Returns a status when the connection ended.
  std::optional<int> drain() {
    for (;;) {
      auto ev = client_.PollEvent();
      if (!ev) return ReportTransport(ev.error(), inv_.socket, io_);
      if (!ev->has_value()) return std::nullopt;
      show(**ev);
    }
  }

  void show(const Incoming& ev) {
    if (ev.event != protocol::kEventNodeAppended) return;
    auto node = fmtutil::Read<protocol::Node>(ev.data);
    if (!node || chains_.count(node->ChainID) == 0) return;
    last_activity_ = Clock::now();
    if (inv_.json) {
      say(io_.out, CompactJSON(ev.data) + "\n");
    } else {
      say(io_.out, view_.Node(*node));
    }
    if (awaiting_ && node->Role == opts_.until_role &&
        (opts_.until_type.empty() || node->NodeType == opts_.until_type)) {
      awaiting_ = false;
    }
  }

  // Whether a terminal shows the agent at work now.
  bool showsThinking() const {
    return awaiting_ && io_.out_terminal && !inv_.json && !opts_.once &&
           Clock::now() - last_activity_ >= kThinkingAfter;
  }

  std::string thinkingText() const {
    auto ticks = (Clock::now() - last_activity_) / kSpinnerTick;
    return std::string(kSpinner[ticks % std::size(kSpinner)]) + " thinking…";
  }

  // The prompt (with the spinner while the agent works), or the spinner on a
  // line of its own without an editor.
  void updatePrompt() {
    std::string status = showsThinking() ? thinkingText() : "";
    if (editor_) {
      editor_->SetPrompt(status.empty() ? view_.Prompt() : view_.Status(status) + " " + view_.Prompt());
      return;
    }
    if (status == status_line_) return;
    if (io_.out_terminal) {
      io_.out << "\r\033[K" << view_.Status(status) << std::flush;
      status_line_ = status;
    }
  }

  // Writes whole lines to a stream, around the line being typed.
  void say(std::ostream& stream, const std::string& text) {
    if (text.empty()) return;
    if (editor_) {
      io_.out.flush();
      editor_->Hide();
      stream << text << std::flush;
      editor_->Show();
      return;
    }
    if (!status_line_.empty()) {
      io_.out << "\r\033[K" << std::flush;
      status_line_.clear();
    }
    stream << text << std::flush;
  }

  void note(const std::string& text) { say(io_.err, view_.Note(text)); }

  // Shows a refusal; input that is not a terminal ends with a failure status.
  std::optional<int> refuse(const std::string& text) {
    say(io_.err, view_.Failure(text));
    status_ = kExitRequestFailed;
    return std::nullopt;
  }

  // How a command is used, when it was typed without what it needs: help
  // rather than a failure.
  std::optional<int> usage(const std::string& text) {
    say(io_.err, view_.Failure("usage: " + text));
    return std::nullopt;
  }

  // A person saw each failure as it happened; a script needs the status.
  int endStatus() const { return io_.in_terminal ? kExitOK : status_; }

  int noReply() {
    say(io_.err, view_.Failure(fmt::format(
                     "dovrin-code-cli: no {}{} node within {}s", opts_.until_role,
                     opts_.until_type.empty() ? "" : " " + opts_.until_type, opts_.timeout_seconds)));
    awaiting_ = false;
    status_ = kExitTimeout;
    return status_;
  }

  static std::string LowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
  }

  Client& client_;
  const Invocation& inv_;
  const ChatOptions& opts_;
  IO& io_;
  ConversationView view_;
  std::unique_ptr<LineEditor> editor_;  // on a terminal
  std::string session_id_;
  std::string session_chain_;        // the session's own chain, what /stop stops
  std::vector<std::string> attach_;  // go with the next message
  std::set<std::string> chains_;     // whose nodes are shown
  bool awaiting_ = false;            // a final reply is still due
  Clock::time_point reply_deadline_;
  Clock::time_point last_activity_;  // of the agent, for the thinking line
  std::string status_line_;          // shown without an editor, erased before output
  std::optional<Clock::time_point> last_interrupt_;
  int status_ = kExitOK;
};

}  // namespace

int RunChat(Client& client, const Invocation& inv, IO& io) { return Chat(client, inv, io).Run(); }

}  // namespace dovrin::cli
