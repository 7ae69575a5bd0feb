// What the chat shows and how a turn goes: the agent's nodes and the other
// pushed events, the spinner while a turn runs, Ctrl-C and quitting.
#include "cli/chat_session.h"
#include "cli/format.h"
#include "cli/format_util.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/view_records.h"
#include "support/paths.h"

namespace dovrin::cli {

namespace {

// The frames are drawn in order and indexed modulo the array's size, so a frame can be added or
// taken out without other changes.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// "12s", "2m05s", "1h02m".
std::string Elapsed(Clock::duration d) {
  // Fractions are dropped, not rounded: 3725 s leaves 125 s after the full hour, and 125 / 60 is
  // 2, so the text is "1h02m" and the last 5 s are lost.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

// The active chains below `top` (not `top` itself), in list order.
std::vector<std::string> ActiveBelow(const std::vector<protocol::Chain>& chains,
                                     const std::string& top) {
  // Chains of any status go into the map, so an active chain is still found when the chain between
  // it and `top` has finished. A chain without a parent gets no entry, which ends the walk below.
  std::map<std::string, std::string> parent;
  for (const auto& c : chains) {
    if (c.ParentChainID) parent[c.ID] = *c.ParentChainID;
  }
  std::vector<std::string> out;
  for (const auto& c : chains) {
    if (c.ID == top || c.Status != "active") continue;
    // Guards against parent links that form a ring: with A under B and B under A, the second visit
    // to A fails to insert and the walk ends without reaching `top`.
    std::set<std::string> seen;
    for (std::string at = c.ID; parent.count(at) > 0 && seen.insert(at).second;) {
      at = parent[at];
      if (at == top) {
        out.push_back(c.ID);
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Nodes are handled before the JSON check because they are the output in both modes. The other
// events only become notes for a person, so JSON mode drops them.
void ChatSession::onEvent(const Incoming& ev) {
  if (ev.event == protocol::kEventNodeAppended) {
    if (auto node = fmtutil::Read<protocol::Node>(ev.data)) onNode(std::move(*node));
    return;
  }
  if (inv_.json) return;
  // What another terminal did; our own requests show their answers instead.
  if (ev.event == protocol::kEventModelSelected && selecting_ == 0) {
    auto sel = fmtutil::Read<protocol::ModelSelection>(ev.data);
    if (!sel) return;
    note(fmt::format("model for {} is now {} (chosen in another terminal)", sel->Purpose,
                     fmtutil::ModelName(sel->Model)));
    return;
  }
  if (ev.event == protocol::kEventSessionUpdated && sending_ == 0) {
    auto s = fmtutil::Read<protocol::Session>(ev.data);
    // Both paths are normalized so that two spellings of one directory compare equal; sessions of
    // other directories stay silent.
    if (!s || normalizeCWD(s->CWD) != normalizeCWD(opts_.cwd)) return;
    std::string title = s->Title.empty() ? "" : " " + Quote(s->Title);
    if (s->ID == session_id_) {
      note(fmt::format("this session was updated in another terminal{}", title));
    } else {
      note(fmt::format("session {}{} was updated in another terminal (/resume {} joins it)", s->ID,
                       title, s->ID.substr(0, 8)));
    }
  }
}

// Sorts a node by its chain: followed chains are shown, delegated ones only count as activity, and
// the rest are kept while a message is on its way or else dropped.
void ChatSession::onNode(protocol::Node node) {
  if (chains_.count(node.ChainID) == 0) {
    if (children_.count(node.ChainID) > 0) {
      // The node is not shown, but it restarts the quiet time, so the spinner goes away while a
      // delegated chain makes progress.
      last_activity_ = Clock::now();
    } else if (sending_ > 0) {
      unplaced_.push_back(std::move(node));  // perhaps the chain of a new session
    }
    return;
  }
  // Remembers the chain that a tool call names, so that its nodes count as activity from now on.
  // This has to come before the node is moved into follow_ below.
  if (node.NodeType == "tool_call") {
    if (const json::Value* c = node.Content.if_contains("chain_id");
        c != nullptr && c->is_string()) {
      children_.insert(std::string(c->get_string()));
    }
  }
  for (auto& n : follow_.Live(std::move(node))) showNode(n);
}

void ChatSession::showNode(const protocol::Node& node) {
  last_activity_ = Clock::now();
  say(io_.out, inv_.json ? json::Encode(node) + "\n" : view_.Node(node));
  // The turn ends with the first shown node of the awaited role and type; an empty until_type
  // accepts any type of that role.
  if (awaiting_ && node.Role == opts_.until_role &&
      (opts_.until_type.empty() || node.NodeType == opts_.until_type)) {
    awaiting_ = false;
  }
}

bool ChatSession::working() const { return awaiting_ || sending_ > 0; }

bool ChatSession::showsSpinner() const {
  return working() && io_.out_terminal && !inv_.json && !opts_.once &&
         Clock::now() - last_activity_ >= kSpinnerAfter;
}

std::string ChatSession::spinnerText() const {
  auto now = Clock::now();
  // The frame follows the quiet time while the text shows the time of the whole turn. After 1.2 s
  // of quiet, 1200 / 120 gives tick 10, and 10 % 10 is the first frame again.
  auto ticks = (now - last_activity_) / kSpinnerTick;
  return fmt::format("{} working… {}", kSpinner[ticks % std::size(kSpinner)],
                     Elapsed(now - turn_start_));
}

void ChatSession::updatePrompt() {
  std::string status = showsSpinner() ? spinnerText() : "";
  if (editor_) {
    // The lines after the first of a message are typed after "… ".
    std::string prompt = draft_.empty() ? view_.Prompt() : view_.Status("  …") + " ";
    editor_->SetPrompt(status.empty() ? prompt : view_.Status(status) + " " + prompt);
    return;
  }
  // Without an editor the status has a line to itself, rewritten only when its text changes. An
  // empty status after a shown one passes this check and so erases the line.
  if (status == status_line_) return;
  if (io_.out_terminal) {
    io_.out << "\r\033[K" << view_.Status(status) << std::flush;
    status_line_ = status;
  }
}

std::optional<int> ChatSession::interrupted() {
  auto now = Clock::now();
  bool twice = last_interrupt_ && now - *last_interrupt_ < kDoubleInterrupt;
  // Stored after the comparison and before any return, so a press that only cleared a typed line
  // also counts as the first of two.
  last_interrupt_ = now;
  if (twice) return quit();
  // A typed line goes first: this press leaves the agent running, and only a press on an empty
  // line reaches the stop below.
  if (editor_ && !editor_->LineEmpty()) {
    editor_->ClearLine();
    return std::nullopt;
  }
  if (working()) {
    stop("interrupted: stopping the session's chains (Ctrl-C again quits)");
    return std::nullopt;
  }
  if (session_chain_.empty() || !connected_) {
    note("press Ctrl-C again to quit");
    return std::nullopt;
  }
  // Chains the agent delegated to may work on after its reply.
  request(
      protocol::kMethodChainList, ParamsOf(protocol::HelloParams{opts_.cwd}),
      [this](const json::Value& result) {
        // An answer that can't be read counts as an empty list and ends in the note about
        // quitting.
        auto list = fmtutil::Read<std::vector<protocol::Chain>>(result).value_or(
            std::vector<protocol::Chain>{});
        auto active = ActiveBelow(list, session_chain_);
        // Replaces the set instead of adding to it, so finished chains drop out and quit() no
        // longer mentions them.
        children_ = std::set<std::string>(active.begin(), active.end());
        if (active.empty()) return note("press Ctrl-C again to quit");
        stop(fmt::format("interrupted: stopping {} (Ctrl-C again quits)", fmtutil::Join(active)));
      },
      {}, /*urgent=*/true);
  return std::nullopt;
}

int ChatSession::quit() {
  if (editor_) editor_->Print("");
  // Quitting sends no stop, so a person is told what may go on working and how to end it.
  if (interactive() && !session_chain_.empty() && (working() || !children_.empty())) {
    note(fmt::format(
        "the agent keeps working{}; \"dovrin-code-cli stop {}\" (or /stop in a chat of this "
        "session) stops it",
        children_.empty() ? "" : " (with chains it delegated to)", session_chain_));
  }
  if (io_.in_terminal) note("bye");
  return endStatus();
}

// Writes whole lines to a stream, around the line being typed.
void ChatSession::say(std::ostream& stream, const std::string& text) {
  if (text.empty()) return;
  if (editor_) {
    // `stream` may be io_.err, so what io_.out still holds is written first to keep the order on
    // the terminal.
    io_.out.flush();
    editor_->Hide();
    stream << text << std::flush;
    editor_->Show();
    return;
  }
  // The spinner's line is erased before the text. Clearing status_line_ also makes updatePrompt()
  // see a difference and draw a still active status again.
  if (!status_line_.empty()) {
    io_.out << "\r\033[K" << std::flush;
    status_line_.clear();
  }
  stream << text << std::flush;
}

void ChatSession::note(const std::string& text) { say(io_.err, view_.Note(text)); }

void ChatSession::refuse(const std::string& text) {
  last_refusal_ = text;
  say(io_.err, view_.Failure(text));
  // The last failure decides: this replaces a timeout set by noReply(), and noReply() replaces
  // this one.
  status_ = kExitRequestFailed;
}

void ChatSession::usage(const std::string& text) { say(io_.err, view_.Failure("usage: " + text)); }

// A person saw each failure as it happened; a script needs the status.
int ChatSession::endStatus() const { return interactive() ? kExitOK : status_; }

void ChatSession::noReply() {
  say(io_.err, view_.Failure(fmt::format(
                   "dovrin-code-cli: no {}{} node within {}s", opts_.until_role,
                   opts_.until_type.empty() ? "" : " " + opts_.until_type, turn_limit_seconds_)));
  // Ends the wait, so working() stays true only if a message is still on its way.
  awaiting_ = false;
  status_ = kExitTimeout;
}

}  // namespace dovrin::cli
