#include "cli/chat.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <vector>

#include "cli/args.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "support/text.h"

namespace dovrin::cli {

namespace {

constexpr const char* kHelp =
    "type a message and press enter; /attach PATH attaches a file or directory to the next "
    "message; /quit leaves\n";

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

class Chat {
 public:
  Chat(Client& client, const Invocation& inv, IO& io)
      : client_(client),
        inv_(inv),
        opts_(inv.chat),
        io_(io),
        session_id_(opts_.session_id),
        attach_(opts_.attachments) {}

  int Run() {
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
    if (io_.in_terminal) io_.err << "chat in " << opts_.cwd << ": " << kHelp << std::flush;
    LineSplitter input;
    bool input_done = false;
    for (;;) {
      if (auto end = drain()) return *end;
      if (awaiting_ && Clock::now() >= reply_deadline_) noReply();
      // Piped input goes turn by turn; a person may type ahead.
      bool want_input = !input_done && (io_.in_terminal || !awaiting_);
      if (!want_input && !awaiting_) return endStatus();
      if (want_input) {
        if (auto line = input.Next()) {
          if (auto end = handle(*line)) return *end;
          continue;
        }
      }
      pollfd fds[2] = {{client_.fd(), POLLIN, 0}, {io_.in_fd, POLLIN, 0}};
      int n = poll(fds, want_input ? 2 : 1, awaiting_ ? MillisUntil(reply_deadline_) : -1);
      if (n < 0 && errno != EINTR) return ReportTransport(Errorf("poll failed"), inv_.socket, io_);
      if (n <= 0 || !want_input || fds[1].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(io_.in_fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        input.Feed(std::string_view(buf, static_cast<size_t>(got)));
        continue;
      }
      input_done = true;
      if (auto rest = input.Finish()) {
        if (auto end = handle(*rest)) return *end;
      }
    }
  }

  // One line of input. Returns a status when the loop must end.
  std::optional<int> handle(const std::string& line) {
    std::string_view text = TrimSpace(line);
    if (text.empty()) return std::nullopt;
    if (text == "/quit") return endStatus();
    if (text == "/help") {
      io_.err << kHelp << std::flush;
      return std::nullopt;
    }
    if (text == "/attach" || text.substr(0, 8) == "/attach ") {
      std::string path(TrimSpace(text.substr(7)));
      if (path.empty()) {
        io_.err << "usage: /attach PATH\n" << std::flush;
      } else {
        io_.err << "attached " << path << " to the next message\n" << std::flush;
        attach_.push_back(std::move(path));
      }
      return std::nullopt;
    }
    return send(line);
  }

  // Sends one message. Returns a status when the chat must end.
  std::optional<int> send(const std::string& text) {
    protocol::SendMessageParams params;
    params.SessionID = session_id_;
    params.CWD = opts_.cwd;
    params.Text = text;
    for (const auto& p : attach_) params.Attachments.emplace_back().Path = p;
    auto answer =
        client_.Call(protocol::kMethodMessageSend, ParamsOf(params), Clock::now() + kAnswerWait);
    if (!answer) return ReportTransport(answer.error(), inv_.socket, io_);
    if (answer->error) {
      io_.err << FormatRPCError(*answer->error) << "\n" << std::flush;
      status_ = kExitRequestFailed;
      return std::nullopt;
    }
    attach_.clear();
    auto sent = fmtutil::Read<protocol::SendMessageResult>(answer->result)
                    .value_or(protocol::SendMessageResult{});
    const std::string& session = sent.Session_.ID;
    const std::string& session_chain = sent.Session_.ChainID;
    std::string chain = sent.ChainID.empty() ? session_chain : sent.ChainID;
    if (!session.empty() && session != session_id_) {
      io_.err << "session " << session << " on chain " << chain << "\n" << std::flush;
      session_id_ = session;
    }
    for (const auto& c : {chain, session_chain}) {
      if (!c.empty()) chains_.insert(c);
    }
    awaiting_ = true;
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
    if (inv_.json) {
      io_.out << CompactJSON(ev.data) << "\n";
    } else {
      io_.out << FormatNode(*node);
    }
    io_.out.flush();
    if (awaiting_ && node->Role == opts_.until_role &&
        (opts_.until_type.empty() || node->NodeType == opts_.until_type)) {
      awaiting_ = false;
    }
  }

  // A person saw each failure as it happened; a script needs the status.
  int endStatus() const { return io_.in_terminal ? kExitOK : status_; }

  int noReply() {
    io_.err << "dovrin-code-cli: no " << opts_.until_role
            << (opts_.until_type.empty() ? "" : " " + opts_.until_type) << " node within "
            << opts_.timeout_seconds << "s\n"
            << std::flush;
    awaiting_ = false;
    status_ = kExitTimeout;
    return status_;
  }

  Client& client_;
  const Invocation& inv_;
  const ChatOptions& opts_;
  IO& io_;
  std::string session_id_;
  std::vector<std::string> attach_;  // go with the next message
  std::set<std::string> chains_;     // whose nodes are shown
  bool awaiting_ = false;            // a final reply is still due
  Clock::time_point reply_deadline_;
  int status_ = kExitOK;
};

}  // namespace

int RunChat(Client& client, const Invocation& inv, IO& io) { return Chat(client, inv, io).Run(); }

}  // namespace dovrin::cli
