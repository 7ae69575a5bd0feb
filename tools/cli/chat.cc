/*
 * One poll loop drives the chat: input, signals and bytes from the bridge wake it, and each pass
 * drains the connections, checks the timeouts and then takes input. Requests do not block for
 * their answers: request() files callbacks under the request's id, and readLink, failPending or
 * expirePending later runs the fitting one. Run settles which session to use and then enters
 * loop(), which sets up the terminal and calls poll(); while resuming_ is set no input is read. A
 * callback ends the chat by setting end_, which poll() checks between its steps.
 */
#include "cli/chat.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "cli/chat_session.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "cli/history_file.h"
#include "protocol/protocol.h"
#include "protocol/view_records.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::cli {

namespace {

// How long a new connection may take: the bridge is local.
constexpr auto kDialTimeout = std::chrono::seconds(2);
// How long a turn may take with --once when --timeout is not given.
constexpr double kOnceLimitSeconds = 30;

// SIGINT, SIGTSTP, SIGWINCH and SIGCONT reach the poll loop through this pipe.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it makes a single write(), which is async-signal-safe, and leaves the
// real work to onSignals.
void OnSignal(int sig) {
  // The handler can land between a failed call and its errno check, so the interrupted code must
  // find errno unchanged.
  int saved = errno;
  char c = sig == SIGINT ? 'i' : sig == SIGTSTP ? 'z' : sig == SIGCONT ? 'c' : 'w';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

// Routes the signals to the pipe while it lives.
class SignalPipe {
 public:
  SignalPipe() {
    // Neither end may block: the handler would hang on a full pipe, onSignals on an empty one. If
    // the pipe cannot be made, ok_ stays false, no handler is installed and fd() gives -1, which
    // ::poll skips.
    if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGWINCH, &sa, &old_winch_);
    ::sigaction(SIGCONT, &sa, &old_cont_);
    ::sigaction(SIGTSTP, &sa, &old_tstp_);
    ok_ = true;
  }
  ~SignalPipe() {
    // The old handlers go back before the pipe is closed; the other way round, a late signal would
    // write to a closed or reused descriptor.
    if (!ok_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    ::sigaction(SIGCONT, &old_cont_, nullptr);
    ::sigaction(SIGTSTP, &old_tstp_, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  int fd() const { return ok_ ? g_signal_pipe[0] : -1; }
  // Stops the process as Ctrl-Z would have; returns once it continues.
  static void StopHere() {
    struct sigaction dfl {
    }, ours{};
    // raise() stops the process only under the default action; OnSignal would just write another
    // 'z'. On SIGCONT the handler for that signal still runs and leaves a 'c' in the pipe.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, &ours);
    ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &ours, nullptr);
  }

 private:
  bool ok_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_winch_ {};
  struct sigaction old_cont_ {};
  struct sigaction old_tstp_ {};
};

// Where the line being typed is drawn: the terminal, also when the
// transcript goes to a pipe or a file. Null when there is no terminal.
FILE* EditorOutput(bool out_terminal) {
  if (out_terminal) return stdout;
  int fd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds. The stream returned is the caller's to
  // close, unless it is stdout.
  if (f == nullptr) ::close(fd);
  return f;
}

// A negative value means that no timeout was given; an explicit 0 stays 0 and turns the limit off.
// Without the option, --once waits 30 seconds and other chats wait without limit.
double TurnLimit(const ChatOptions& opts) {
  if (opts.timeout_seconds >= 0) return opts.timeout_seconds;
  return opts.once ? kOnceLimitSeconds : 0;
}

}  // namespace

ChatSession::ChatSession(Client& client, const Invocation& inv, IO& io)
    : inv_(inv),
      opts_(inv.chat),
      io_(io),
      turn_limit_seconds_(TurnLimit(inv.chat)),
      view_(opts_.cwd, io.color, io.width),
      session_id_(opts_.session_id),
      attach_(opts_.attachments) {
  // Borrowed from the caller, so it must outlive the session or at least the first reconnect(),
  // which is what fills main_.owned.
  main_.client = &client;
}

ChatSession::~ChatSession() = default;

int ChatSession::Run() {
  // Keeps stdin from being read; the loop then ends once the one message is settled.
  if (opts_.once) input_done_ = true;
  if (!session_id_.empty()) {
    // --session takes a start of the id too; one that names no single
    // session ends the chat rather than sending to it.
    resuming_ = true;
    // Both callbacks lower resuming_, so it is raised before the lookup. The --once message is
    // sent from the first one, when session_id_ holds the full id and not just the typed start of
    // it.
    findSession(
        session_id_, "\"dovrin-code-cli sessions\"",
        [this](const protocol::Session& s) {
          resuming_ = false;
          session_id_ = s.ID;
          if (opts_.once) send(*opts_.once, false);
        },
        [this] {
          resuming_ = false;
          end_ = kExitRequestFailed;
        });
  } else if (opts_.latest) {
    resumeLatest();  // sends --once's message once it knows the session
  } else if (opts_.once) {
    send(*opts_.once, false);
  }
  return loop();
}

// Only a terminal chat without --once gets the signal pipe and an editor. Without an editor, lines
// from a terminal take the same path through poll() as piped ones.
int ChatSession::loop() {
  std::optional<SignalPipe> signals;
  std::optional<Result<OpenHistory>> history;  // outlives the editor, reset below
  if (io_.in_terminal && !opts_.once) {
    signals.emplace();
    editor_out_ = EditorOutput(io_.out_terminal);
    if (editor_out_ != nullptr) {
      history.emplace(
          OpenHistoryFile(HistoryFile(opts_.cwd, std::getenv("XDG_STATE_HOME"), HomeDir())));
      editor_ = LineEditor::Open(io_.in_fd, editor_out_, *history ? (*history)->EditorPath() : "");
      if (!*history) note("history is off: " + history->error().message());
    }
    note(fmt::format("chat in {}: type a message and press enter; /help lists the commands",
                     opts_.cwd));
    updatePrompt();
  }
  int end = poll(signals ? signals->fd() : -1).value_or(kExitOK);
  // The editor draws on editor_out_, so it has to go before that stream is closed.
  editor_.reset();
  if (editor_out_ != nullptr && editor_out_ != stdout) std::fclose(editor_out_);
  editor_out_ = nullptr;
  return end;
}

// Links are drained at the top of each pass, not where ::poll reports them readable: a wakeup from
// a link falls through to the next pass.
std::optional<int> ChatSession::poll(int signal_fd) {
  LineSplitter input;
  for (;;) {
    if (end_) return end_;
    if (connected_ && !readLink(main_, true)) {
      if (auto end = connectionLost(Errorf("connection closed"))) return end;
    }
    for (auto& side : side_) readLink(*side, false);
    // A side link lives for its unanswered request. This also sweeps one whose Send failed or
    // whose connection broke, since nothing is pending on it then.
    std::erase_if(side_, [](const auto& l) { return l->pending.empty(); });
    if (end_) return end_;
    auto now = Clock::now();
    expirePending(main_, now);
    for (auto& side : side_) expirePending(*side, now);
    // The turn is timed from the sending of the message, and a limit of 0 never fires. Only --once
    // ends here; other chats go on with the next line.
    if (awaiting_ && turn_limit_seconds_ > 0 &&
        now - turn_start_ >= std::chrono::duration<double>(turn_limit_seconds_)) {
      noReply();
      if (opts_.once) return status_;
    }
    if (!connected_ && now >= reconnect_at_) reconnect();
    if (end_) return end_;
    updatePrompt();
    // Piped input goes turn by turn; a person may type ahead.
    bool want_input =
        !input_done_ && !resuming_ && (io_.in_terminal || (!awaiting_ && sending_ == 0));
    // Nothing is left to wait for. busy() matters for piped commands such as /sessions, whose
    // answers may still be due after the end of input.
    if (!want_input && !resuming_ && !awaiting_ && sending_ == 0 && !busy()) return endStatus();
    if (want_input && !editor_) {
      // One read can bring several lines: of "a\nb\n" the second stays in the splitter while the
      // first has its turn. It must be looked for before ::poll, which would wait for bytes
      // already read. Starting the pass again rechecks want_input, as the line may have begun a
      // turn.
      if (auto line = input.Next()) {
        if (auto end = onInputLine(*line, false)) return end;
        continue;
      }
    }
    // ::poll ignores negative descriptors, so a slot that is switched off keeps its place: 0 is
    // the main link, 1 the signals, 2 the input, and side links follow from 3.
    pollfd fds[3] = {{connected_ ? main_.client->fd() : -1, POLLIN, 0},
                     {signal_fd, POLLIN, 0},
                     {want_input ? io_.in_fd : -1, POLLIN, 0}};
    std::vector<pollfd> all(std::begin(fds), std::end(fds));
    for (auto& side : side_) all.push_back({side->client->fd(), POLLIN, 0});
    int n = ::poll(all.data(), all.size(), PollMillis(nextWake()));
    if (n < 0 && errno != EINTR) return ReportTransport(Errorf("poll failed"), inv_.socket, io_);
    // A timeout or an interrupting signal only starts another pass, which checks the deadlines
    // again.
    if (n <= 0) continue;
    if (all[1].revents != 0) {
      if (auto end = onSignals(signal_fd)) return end;
      continue;
    }
    if (all[2].revents == 0) continue;
    if (editor_) {
      for (auto& in : editor_->Read()) {
        if (in.eof) return quit();
        // A line break inside the message (Alt-Enter, a paste, or a line
        // ending in "\\") keeps the message going on the next line.
        if (draft_.empty()) draft_is_message_ = in.pasted;
        // "ab" followed by "cd" becomes "ab\ncd", or "abcd" when the first piece is glued.
        if (in.more) {
          draft_ += in.line;
          if (!in.glued) draft_ += "\n";
          continue;
        }
        std::string message = std::move(draft_) + in.line;
        draft_.clear();
        editor_->Remember(message);
        bool pasted = std::exchange(draft_is_message_, false);
        // A message that begins with pasted text is a message, never a command.
        if (pasted) {
          if (TrimSpace(message).empty()) continue;
          last_interrupt_.reset();
          send(message, true);
          if (end_) return end_;
          continue;
        }
        if (auto end = onInputLine(message, true)) return end;
      }
      continue;
    }
    char buf[4096];
    ssize_t got = read(io_.in_fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got > 0) {
      input.Feed(std::string_view(buf, static_cast<size_t>(got)));
      continue;
    }
    // Reached at end of file and on read errors other than the two above. Finish() hands over a
    // last line that had no newline, and the loop then runs on until its reply is settled.
    input_done_ = true;
    if (auto rest = input.Finish()) {
      if (auto end = onInputLine(*rest, false)) return end;
    }
  }
}

// A line entered between two Ctrl-C presses forgets the first, so they do not count as a double
// press.
std::optional<int> ChatSession::onInputLine(const std::string& line, bool echoed) {
  last_interrupt_.reset();
  if (auto end = handle(line, echoed)) return end;
  return end_;
}

std::optional<int> ChatSession::onSignals(int fd) {
  // Takes up to 64 signals in order of arrival; any beyond that leave the pipe readable for the
  // next pass. A failed read gives -1 and skips the loop.
  char sigs[64];
  ssize_t n = ::read(fd, sigs, sizeof sigs);
  for (ssize_t i = 0; i < n; ++i) {
    if (sigs[i] == 'z') {
      // Ctrl-Z: the terminal as it was while stopped, the prompt again after.
      if (editor_) editor_->Suspend();
      SignalPipe::StopHere();
      if (editor_) editor_->Resume();
      continue;
    }
    if (sigs[i] == 'w' || sigs[i] == 'c') {
      if (editor_) editor_->Resize();
      continue;
    }
    if (auto end = interrupted()) return end;
  }
  return std::nullopt;
}

// Gives ::poll the earliest of the times that poll() acts on. A new timeout has to be added here
// as well, or it is noticed only when something else wakes the loop. The maximum means that
// nothing is timed.
Clock::time_point ChatSession::nextWake() const {
  auto wake = Clock::time_point::max();
  auto earliest = [&](Clock::time_point t) { wake = std::min(wake, t); };
  for (const auto& [id, p] : main_.pending) earliest(p.deadline);
  for (const auto& side : side_) {
    for (const auto& [id, p] : side->pending) earliest(p.deadline);
  }
  if (!connected_) earliest(reconnect_at_);
  if (awaiting_ && turn_limit_seconds_ > 0) {
    earliest(turn_start_ + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(turn_limit_seconds_)));
  }
  if (working()) {
    // The spinner starts on its own and then moves.
    earliest(showsSpinner() ? Clock::now() + kSpinnerTick : last_activity_ + kSpinnerAfter);
  }
  return wake;
}

// ---- requests ----

void ChatSession::request(std::string_view method, std::optional<json::Value> params, OnResult done,
                          OnFailure failed, bool urgent) {
  // A request that cannot be sent runs failed() before request() returns. Callers therefore raise
  // their counters and flags first, as send() does with sending_.
  auto fail = [&](const std::string& why) {
    refuse(why);
    if (failed) failed();
  };
  if (!connected_)
    return fail(fmt::format("{}: not connected to the bridge (reconnecting)", method));
  Link* link = &main_;
  // An urgent request does not queue behind unanswered ones but gets a connection of its own.
  if (urgent && !main_.pending.empty()) {
    auto c = Client::Dial(inv_.socket, kDialTimeout);
    if (!c) return fail(fmt::format("{}: {}", method, c.error().message()));
    if (inv_.trace) (*c)->SetTrace(&io_.err);
    auto side = std::make_unique<Link>();
    side->client = c->get();
    side->owned = std::move(*c);
    link = side.get();
    side_.push_back(std::move(side));
  }
  // Two limits apply: kDialTimeout for sending, and kAnswerWait for the answer, which
  // expirePending enforces.
  auto id = link->client->Send(method, params, Clock::now() + kDialTimeout);
  if (!id) return fail(fmt::format("{}: {}", method, id.error().message()));
  link->pending[*id] = Pending{std::string(method), params.value_or(json::Value()),
                               Clock::now() + kAnswerWait, std::move(done), std::move(failed)};
}

bool ChatSession::readLink(Link& link, bool main) {
  for (;;) {
    auto in = link.client->PollIncoming();
    if (!in) {
      // Requests on a broken main link stay pending here, because connectionLost decides what
      // becomes of them.
      if (!main) failPending(link, in.error().message());
      return false;
    }
    if (!in->has_value()) return true;
    Incoming& got = **in;
    if (got.IsEvent()) {
      if (main) onEvent(got);
      // --once ends at its final reply: what comes after it is not shown.
      if (opts_.once && !resuming_ && !awaiting_ && sending_ == 0) return true;
      continue;
    }
    // An answer without id is how the bridge answers a line it could not read.
    auto it = got.id.empty() ? link.pending.begin() : link.pending.find(got.id);
    if (it == link.pending.end()) continue;  // given up on already
    // Taken out of the map before its callback runs, since the callback may send a request and so
    // change the map.
    Pending p = std::move(it->second);
    link.pending.erase(it);
    if (got.error) {
      // Explained as the one-shot commands explain it.
      refuse(ExplainRPCError(*got.error, p.method, p.params, inv_.verbose));
      if (p.failed) p.failed();
    } else if (p.done) {
      p.done(got.result);
    }
  }
}

void ChatSession::failPending(Link& link, const std::string& why) {
  // Emptied first, so that requests filed by the failure callbacks are not swept up in this loop.
  auto pending = std::move(link.pending);
  link.pending.clear();
  for (auto& [id, p] : pending) {
    refuse(fmt::format("{}: {}", p.method, why));
    if (p.failed) p.failed();
  }
}

void ChatSession::expirePending(Link& link, Clock::time_point now) {
  for (auto it = link.pending.begin(); it != link.pending.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    Pending p = std::move(it->second);
    // Once erased, an answer that comes late finds no entry and readLink drops it.
    it = link.pending.erase(it);
    refuse(fmt::format("no answer to {} within {}s", p.method, kAnswerWait.count()));
    if (p.failed) p.failed();
  }
}

bool ChatSession::busy() const {
  if (!main_.pending.empty()) return true;
  for (const auto& side : side_) {
    if (!side->pending.empty()) return true;
  }
  return false;
}

std::optional<int> ChatSession::connectionLost(const Error& e) {
  // A script sees the failure; a person sees the chat carry on.
  if (!interactive()) return ReportTransport(e, inv_.socket, io_);
  // Cleared before the pending requests fail, so that a request made by one of their callbacks is
  // refused instead of written to the dead connection.
  connected_ = false;
  note(fmt::format("lost the connection to the bridge ({}); reconnecting (Ctrl-C twice quits)",
                   e.message()));
  failPending(main_, "connection lost");
  backoff_.Reset();
  reconnect_at_ = Clock::now() + backoff_.Next();
  return std::nullopt;
}

// Makes one attempt per call; a failure only moves reconnect_at_ further on, and poll() calls
// again when that time comes.
void ChatSession::reconnect() {
  auto c = Client::Dial(inv_.socket, kDialTimeout);
  if (!c) {
    reconnect_at_ = Clock::now() + backoff_.Next();
    return;
  }
  if (inv_.trace) (*c)->SetTrace(&io_.err);
  main_.client = c->get();
  main_.owned = std::move(*c);
  connected_ = true;
  note("reconnected to the bridge");
  for (const auto& chain : chains_) catchUp(chain, follow_.BeginCatchUp(chain));
}

// Reads the chain in pages of up to 1000 nodes: each answer shows its page and asks for the next
// one until the page is marked done. flush runs after the last page and also on failure, so the
// nodes EndCatchUp hands over are shown either way. An unreadable answer counts as an empty page.
void ChatSession::catchUp(const std::string& chain, int64_t from_seq) {
  constexpr int64_t kPage = 1000;
  auto flush = [this, chain] {
    for (auto& n : follow_.EndCatchUp(chain)) showNode(n);
  };
  request(
      protocol::kMethodChainNodes, ParamsOf(protocol::NodesParams{chain, kPage, from_seq}),
      [this, chain, flush](const json::Value& result) {
        auto nodes = fmtutil::Read<std::vector<protocol::Node>>(result).value_or(
            std::vector<protocol::Node>{});
        auto page = follow_.CatchUpPage(chain, std::move(nodes), kPage);
        for (const auto& n : page.show) showNode(n);
        if (page.done) return flush();
        catchUp(chain, page.next_from_seq);
      },
      flush);
}

int RunChat(Client& client, const Invocation& inv, IO& io) {
  return ChatSession(client, inv, io).Run();
}

}  // namespace dovrin::cli
