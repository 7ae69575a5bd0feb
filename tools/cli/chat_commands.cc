// The chat's "/" commands and sending a message. Every request is answered
// later (chat_session.h): a command returns at once and shows its outcome
// when the answer comes.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cli/chat.h"
#include "cli/chat_session.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/view_records.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::cli {

// The table is built on first use and never freed, so references to it stay valid until the
// process ends. handle() also takes /exit and /models, which are not listed here and so are
// neither shown by /help nor offered as hints.
const std::vector<ChatCommand>& ChatCommands() {
  static const auto* table = new std::vector<ChatCommand>{
      {"/help", "", "this list"},
      {"/attach", "PATH...", "attach files or directories to the next message ('a b', a\\ b)"},
      {"/detach", "[PATH]", "drop the attachments of the next message, or the one named"},
      {"/stop", "", "stop the session's chains (Ctrl-C does too while the agent works)"},
      {"/new", "", "start a new session with the next message"},
      {"/sessions", "", "the sessions, this directory's first"},
      {"/resume", "ID", "continue a session (its id, or the first characters of it)"},
      {"/history", "[N]", "show the last N nodes of the conversation again (default 100)"},
      {"/model", "[ID [PURPOSE]]",
       "list the models, or use one (for brain_thinking unless a purpose is named)"},
      {"/quit", "", "leave (Ctrl-D, or Ctrl-C twice at an empty prompt, does too)"},
  };
  return *table;
}

namespace {

// How many nodes a replay reads at most to number the turns.
constexpr size_t kHistoryScan = 1000;

// About a screenful of the conversation: one node a line, room for the prompt.
size_t ScreenfulOfNodes() {
  // 24 rows are assumed when stdout is no terminal or reports no height. That gives 20 nodes; a
  // window of 8 rows still gets the minimum of 5.
  winsize ws{};
  int rows = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
  return static_cast<size_t>(std::max(5, rows - 4));
}

// Levenshtein distance in a single row of the table: inserting, deleting or replacing a character
// costs 1. Swapped letters cost two replacements, so "/hlep" is 2 away from "/help".
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is kept before it is overwritten, because it is the diagonal neighbour of
      // the next column.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Lets a strerror text follow a colon: "No such file or directory" becomes "no such file or
// directory". Only ASCII capitals change.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::vector<std::string>> ParseAttachPaths(std::string_view args) {
  std::vector<std::string> out;
  std::string word;
  // Kept apart from word.empty() so that a pair of quotes with nothing between them still counts
  // as a word.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (quote != 0) {
      // Within double quotes a backslash escapes only '"' and itself; within single quotes it is
      // an ordinary character.
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < args.size() &&
                 (args[i + 1] == '"' || args[i + 1] == '\\')) {
        word += args[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(std::move(word));
      // word was just moved from, so it is cleared to give the next path a known empty start.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < args.size()) {
      // The character after the backslash is taken as it is, be it a space, a quote or another
      // backslash. A backslash at the very end has nothing to escape and is kept.
      word += args[++i];
    } else {
      word += c;
    }
  }
  if (quote != 0) return Failf("unterminated {} quote", quote == '"' ? "double" : "single");
  if (in_word) out.push_back(std::move(word));
  return out;
}

// A unique prefix wins over edit distance: "/ses" finds "/sessions" although 5 letters are
// missing. "/h" starts both "/help" and "/history" and is 3 edits from the nearer one, so it gives
// "".
std::string NearestChatCommand(std::string_view typed) {
  std::string prefixed;
  int prefix_count = 0;
  std::string best;
  // One more than the largest distance accepted. As the comparison below is strict, the earlier
  // command in the table wins a tie.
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

// Sorts a line into nothing, a message or a command. Only /quit and /exit return a value here; the
// other commands start their work and leave the loop running.
std::optional<int> ChatSession::handle(const std::string& line, bool echoed) {
  std::string_view text = TrimSpace(line);
  if (text.empty()) return std::nullopt;
  if (text.substr(0, 2) == "//") {
    // Drops one slash, so "//help" is sent as "/help".
    send(std::string(text.substr(1)), echoed);
    return std::nullopt;
  }
  size_t word_end = text.find_first_of(" \t");
  std::string_view word = text.substr(0, word_end);
  // "/usr/lib is missing" is a message; "/foo" a command.
  if (word.size() < 2 || word[0] != '/' || word.find('/', 1) != std::string_view::npos) {
    // The line goes out untrimmed here, with its leading spaces; trimming served only to recognise
    // a command.
    send(line, echoed);
    return std::nullopt;
  }
  std::string arg(word_end == std::string_view::npos ? "" : TrimSpace(text.substr(word_end)));
  if (word == "/quit" || word == "/exit") return quit();
  if (word == "/help") {
    help();
  } else if (word == "/attach") {
    attach(arg);
  } else if (word == "/detach") {
    detach(arg);
  } else if (word == "/stop") {
    stop("");
  } else if (word == "/new") {
    startNew();
  } else if (word == "/sessions") {
    sessions();
  } else if (word == "/resume") {
    resume(arg);
  } else if (word == "/history") {
    history(arg);
  } else if (word == "/model" || word == "/models") {
    model(arg);
  } else {
    std::string hint = NearestChatCommand(word);
    refuse(fmt::format("unknown command {}{}; /help lists the commands (//text sends /text)", word,
                       hint.empty() ? "" : " (did you mean " + hint + "?)"));
  }
  return std::nullopt;
}

void ChatSession::help() {
  std::string out;
  for (const auto& c : ChatCommands()) {
    std::string head = std::string(c.name) + (c.args.empty() ? "" : " ") + std::string(c.args);
    // The longest entry, "/model [ID [PURPOSE]]", has 21 characters and so fits the column of 22.
    // A longer one would push its help text out of line.
    out += fmt::format("  {:<22} {}\n", head, c.help);
  }
  out += "  anything else is sent to the agent (//text sends /text)\n";
  say(io_.err, out);
}

// A quoting mistake attaches nothing, as the paths cannot be told apart then. After that each path
// stands alone: a bad one is refused and the rest are still attached.
void ChatSession::attach(const std::string& args) {
  if (args.empty()) return usage("/attach PATH...");
  auto paths = ParseAttachPaths(args);
  if (!paths) return refuse(fmt::format("cannot attach {}: {}", args, paths.error().message()));
  for (const auto& typed : *paths) {
    // Sent as the bridge reads it: "~" is ours to expand, a relative path is
    // taken against the chat's directory there, and so it is checked here.
    std::string path = expandUser(typed);
    std::string full = path.front() == '/' ? path : opts_.cwd + "/" + path;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      refuse(fmt::format("cannot attach {}: {}", typed, LowerFirst(std::strerror(errno))));
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      refuse(fmt::format("cannot attach {}: not a regular file or directory", typed));
      continue;
    }
    // Compares spellings, not files, so "a" and "./a" count as two attachments.
    if (std::find(attach_.begin(), attach_.end(), path) != attach_.end()) {
      note(fmt::format("{} is already attached to the next message", path));
      continue;
    }
    // Stores the path with "~" expanded but a relative one still relative; the full form served
    // only for the check above.
    attach_.push_back(path);
    note(fmt::format("attached {} to the next message ({} in all)", path, attach_.size()));
  }
}

void ChatSession::detach(const std::string& path) {
  if (attach_.empty()) return refuse("nothing is attached");
  if (path.empty()) {
    note(fmt::format("detached {} attachment(s)", attach_.size()));
    attach_.clear();
    return;
  }
  // The name has to equal the stored path exactly, which is the form the note of /attach showed.
  auto it = std::find(attach_.begin(), attach_.end(), path);
  if (it == attach_.end()) {
    return refuse(fmt::format("{} is not attached (attached: {})", path, fmtutil::Join(attach_)));
  }
  attach_.erase(it);
  note(fmt::format("detached {}", path));
}

// The reason, if there is one, is shown before the request goes out. Sent as urgent, so it does
// not wait behind other unanswered requests.
void ChatSession::stop(const std::string& why) {
  if (session_chain_.empty()) return note("nothing to stop: no session yet");
  if (!why.empty()) note(why);
  request(
      protocol::kMethodChainStop, ParamsOf(protocol::StopChainParams{session_chain_, opts_.cwd}),
      [this](const json::Value& result) {
        auto r = fmtutil::Read<protocol::StopChainResult>(result);
        if (!r) return refuse(fmt::format("unexpected answer to {}", protocol::kMethodChainStop));
        // The turn is given up only once the bridge has answered; if the request fails, the chat
        // goes on waiting for the reply. An empty list of stopped chains clears the wait too.
        awaiting_ = false;
        children_.clear();
        if (r->StoppedChainIDs.empty()) return note("nothing was running");
        note("stopped: " + fmtutil::Join(r->StoppedChainIDs));
      },
      {}, /*urgent=*/true);
}

// Asks nothing of the bridge: with session_id_ empty the next send() names no session, and its
// answer brings the new one. Attachments already collected stay for that message.
void ChatSession::startNew() {
  session_id_.clear();
  session_chain_.clear();
  chains_.clear();
  children_.clear();
  awaiting_ = false;
  note("your next message starts a new session");
}

void ChatSession::sessions() {
  request(protocol::kMethodSessionList, ParamsOf(protocol::HelloParams{opts_.cwd}),
          [this](const json::Value& result) {
            std::string out = FormatResult(protocol::kMethodSessionList, result, io_.width);
            if (!session_id_.empty()) out += "current: " + session_id_ + "\n";
            say(io_.out, out);
          });
}

// Takes two requests: the list turns the typed start into a full id, then the resume is sent from
// the first answer's callback. The current session stays in place until the second answer is read.
void ChatSession::resume(const std::string& id) {
  if (id.empty()) return usage("/resume ID (see /sessions)");
  request(protocol::kMethodSessionList, ParamsOf(protocol::HelloParams{opts_.cwd}),
          [this, id](const json::Value& result) {
            auto list = fmtutil::Read<std::vector<protocol::Session>>(result);
            if (!list)
              return refuse("unexpected answer to " + std::string(protocol::kMethodSessionList));
            std::vector<std::string> matches;
            for (const auto& s : *list) {
              if (s.ID == id) {
                // An exact id beats longer ones that start with it: with sessions "ab" and "abc",
                // typing "ab" picks the first and is not ambiguous.
                matches = {s.ID};
                break;
              }
              if (s.ID.compare(0, id.size(), id) == 0) matches.push_back(s.ID);
            }
            if (matches.size() > 1) {
              return refuse(
                  fmt::format("{} names {} sessions; type more of the id", id, matches.size()));
            }
            // When nothing matches, the id goes to the bridge as typed and its answer decides.
            std::string full = matches.size() == 1 ? matches[0] : id;
            request(protocol::kMethodSessionResume,
                    ParamsOf(protocol::ResumeParams{full, "", opts_.cwd}),
                    [this](const json::Value& result) {
                      auto r = fmtutil::Read<protocol::SendMessageResult>(result);
                      if (!r) {
                        return refuse("unexpected answer to " +
                                      std::string(protocol::kMethodSessionResume));
                      }
                      adopt(r->Session_, r->ChainID, "resumed");
                    });
          });
}

void ChatSession::resumeLatest() {
  // Raised before the request so that no input is read until the session is known. done lowers it
  // again on success and on failure alike, so a --once message is sent in either case.
  resuming_ = true;
  auto done = [this] {
    resuming_ = false;
    if (opts_.once) send(*opts_.once, false);
  };
  request(
      protocol::kMethodSessionList, ParamsOf(protocol::HelloParams{opts_.cwd}),
      [this, done](const json::Value& result) {
        std::string here = normalizeCWD(opts_.cwd);
        for (const auto& s : fmtutil::Read<std::vector<protocol::Session>>(result).value_or(
                 std::vector<protocol::Session>{})) {
          if (normalizeCWD(s.CWD) != here) continue;
          // The first session of this directory is taken, so which one counts as the latest rests
          // on the order of the bridge's list. If none fits, session_id_ stays as it was and the
          // next message goes out with that.
          adopt(s, "", "continuing");
          break;
        }
        done();
      },
      done);
}

// Makes the session current and forgets the chains, children and awaited reply of the one before.
// Both chain ids may be the same or empty.
void ChatSession::adopt(const protocol::Session& s, const std::string& chain,
                        std::string_view how) {
  session_id_ = s.ID;
  session_chain_ = s.ChainID;
  chains_.clear();
  children_.clear();
  for (const auto& c : {s.ChainID, chain}) {
    if (!c.empty()) chains_.insert(c);
  }
  awaiting_ = false;
  note(fmt::format("{} session {}{}", how, s.ID, s.Title.empty() ? "" : " " + Quote(s.Title)));
  // Only an interactive chat gets the recent conversation shown again. This also marks those nodes
  // as seen in follow_.
  if (interactive() && !session_chain_.empty()) replay(ScreenfulOfNodes());
}

void ChatSession::history(const std::string& arg) {
  constexpr size_t kDefault = 100;
  if (session_chain_.empty()) return note("no conversation yet");
  size_t count = kDefault;
  if (!arg.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(arg.c_str(), &end, 10);
    // strtoull takes "-5" and wraps it to a huge number, hence the test for '-'. "5x" fails on
    // *end, and a number too large on errno.
    if (*end != '\0' || errno != 0 || n == 0 || arg[0] == '-') return usage("/history [N] (N > 0)");
    count = static_cast<size_t>(std::min<unsigned long long>(n, kHistoryScan));
  }
  replay(count);
}

// Asks for up to 1000 nodes however few are to be shown, because the user turns before them have
// to be counted to number the rest.
void ChatSession::replay(size_t count) {
  // A copy, as session_chain_ may name another chain by the time the answer comes.
  const std::string chain = session_chain_;
  request(protocol::kMethodChainNodes,
          ParamsOf(protocol::NodesParams{chain, static_cast<int64_t>(kHistoryScan), 0}),
          [this, chain, count](const json::Value& result) {
            if (chain != session_chain_) return;  // another session meanwhile
            auto nodes = fmtutil::Read<std::vector<protocol::Node>>(result).value_or(
                std::vector<protocol::Node>{});
            // Nodes with the same sequence number keep the order of the answer.
            std::stable_sort(nodes.begin(), nodes.end(),
                             [](const auto& a, const auto& b) { return a.Sequence < b.Sequence; });
            // With 150 nodes and a count of 100, first is 50. If 7 of those first 50 are user
            // turns, numbering of the shown part starts after turn 7. With fewer nodes than count,
            // all are shown and nothing is subtracted.
            size_t first = nodes.size() > count ? nodes.size() - count : 0;
            int turns_before = 0;
            for (size_t i = 0; i < first; ++i) turns_before += nodes[i].Role == "user" ? 1 : 0;
            // A separate view renders the replay, so view_ keeps its own state apart from the turn
            // number set below.
            ConversationView past(opts_.cwd, io_.color, io_.width);
            past.SetTurnsDone(turns_before);
            std::string out;
            for (size_t i = first; i < nodes.size(); ++i) {
              const auto& n = nodes[i];
              out += n.Role == "user" ? past.UserTurn(NodeContentText(n), {}, false) : past.Node(n);
              follow_.Seen(chain, n.Sequence);
            }
            if (!inv_.json) say(io_.out, out);
            // Numbering goes on after the turns of the conversation, never back.
            if (past.next_turn() > view_.next_turn()) view_.SetTurnsDone(past.next_turn() - 1);
          });
}

void ChatSession::model(const std::string& arg) {
  // "/model" lists the models, "/model 7" selects number 7 for the default purpose, and "/model 7
  // NAME" selects it for NAME.
  if (arg.empty()) {
    request(protocol::kMethodModelList, std::nullopt, [this](const json::Value& result) {
      say(io_.out, FormatResult(protocol::kMethodModelList, result, io_.width));
    });
    return;
  }
  size_t space = arg.find_first_of(" \t");
  std::string id = arg.substr(0, space);
  std::string purpose = space == std::string::npos ? protocol::kPurposeBrainThinking
                                                   : TrimSpaceCopy(arg.substr(space));
  char* end = nullptr;
  errno = 0;
  uint64_t model_id = std::strtoull(id.c_str(), &end, 10);
  // The same checks as in history(), except that 0 is let through to the bridge.
  if (id.empty() || *end != '\0' || errno != 0 || id[0] == '-') {
    return usage("/model [ID [PURPOSE]] (ID is a model's number, see /model)");
  }
  // Raised before request(), which may run the failure callback at once. Each callback lowers it,
  // so the count returns to its old value however the request ends.
  ++selecting_;
  request(
      protocol::kMethodModelSelect, ParamsOf(protocol::SelectModelParams{purpose, model_id}),
      [this](const json::Value& result) {
        --selecting_;
        say(io_.out, FormatResult(protocol::kMethodModelSelect, result, io_.width));
      },
      [this] { --selecting_; });
}

// Shows the user's turn only when the bridge has accepted the message. Until then it counts in
// sending_, which holds back the next piped line; afterwards awaiting_ takes over until the reply.
// On failure the attachments and the text are given back as far as possible.
void ChatSession::send(const std::string& text, bool echoed) {
  protocol::SendMessageParams params;
  params.SessionID = session_id_;
  params.CWD = opts_.cwd;
  params.Text = text;
  std::vector<std::string> attached = std::move(attach_);
  // The attachments belong to this message from here on, so one sent before the answer comes does
  // not carry them again.
  attach_.clear();
  for (const auto& p : attached) params.Attachments.emplace_back().Path = p;
  ++sending_;
  // The turn limit runs from here, so it covers the bridge's time to accept the message as well as
  // the agent's work.
  turn_start_ = last_activity_ = Clock::now();
  request(
      protocol::kMethodMessageSend, ParamsOf(params),
      [this, text, attached, echoed](const json::Value& result) {
        --sending_;
        if (!inv_.json)
          say(io_.out,
              view_.UserTurn(text, attached, echoed && editor_ != nullptr && io_.out_terminal));
        auto sent = fmtutil::Read<protocol::SendMessageResult>(result).value_or(
            protocol::SendMessageResult{});
        const std::string& session = sent.Session_.ID;
        std::string chain = sent.ChainID.empty() ? sent.Session_.ChainID : sent.ChainID;
        // The first message of a new session learns its id here; later messages then name it and
        // stay in that session.
        if (!session.empty() && session != session_id_) {
          note(fmt::format("session {} on chain {}", session, chain));
          session_id_ = session;
        }
        if (!sent.Session_.ChainID.empty()) session_chain_ = sent.Session_.ChainID;
        for (const auto& c : {chain, session_chain_}) {
          if (!c.empty()) chains_.insert(c);
        }
        // Set before the early nodes are handed on: if one of them is the final reply, setting it
        // afterwards would leave the chat waiting for a reply already handled.
        awaiting_ = true;
        // The agent may have answered before this answer came.
        auto early = std::move(unplaced_);
        // Emptied before the loop, so that nodes onNode may put aside again are not mixed with
        // those being replayed.
        unplaced_.clear();
        for (auto& n : early) onNode(std::move(n));
      },
      [this, text, attached] {
        --sending_;
        // While another send is still open, the nodes put aside may belong to that one, so they
        // are kept.
        if (sending_ == 0) unplaced_.clear();
        if (opts_.once) return;
        // The attachment the bridge named is dropped; the others wait for the next message.
        std::vector<std::string> kept, dropped;
        for (const auto& a : attached) {
          std::string full = a.front() == '/' ? a : opts_.cwd + "/" + a;
          // Relies on refuse() having recorded the bridge's text before this callback runs, as
          // readLink does it. With the directory "/w" and attachments "a" and "b", a refusal that
          // quotes "/w/b" drops "b" and keeps "a".
          bool named = last_refusal_.find(Quote(full)) != std::string::npos;
          (named ? dropped : kept).push_back(a);
        }
        if (dropped.empty()) std::swap(kept, dropped);  // none named: which one is unknown
        if (!dropped.empty()) {
          note(fmt::format("dropped the attachment(s) of that message: {} (attach again to retry)",
                           fmtutil::Join(dropped)));
        }
        // Appended, since /attach may have added others while the answer was on its way.
        for (auto& a : kept) attach_.push_back(std::move(a));
        if (!kept.empty()) note("still attached to the next message: " + fmtutil::Join(attach_));
        // The text returns only to an empty line, so that nothing typed meanwhile is disturbed,
        // and only when it is a single line.
        if (editor_ && editor_->LineEmpty() && text.find('\n') == std::string::npos) {
          note("the message is back on the line: edit it, or Enter sends it again");
          editor_->Insert(text);
        }
      });
}

}  // namespace dovrin::cli
